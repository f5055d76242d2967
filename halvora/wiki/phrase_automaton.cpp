#include "halvora/wiki/phrase_automaton.hpp"

#include <algorithm>
#include <deque>

namespace halvora {

PhraseAutomaton::PhraseAutomaton(const std::vector<std::string_view>& phrases,
                                 std::size_t max_moves)
    : nodes_(1) {
  for (std::size_t id = 0; id < phrases.size(); ++id) {
    if (phrases[id].empty()) continue;
    std::size_t node = 0;
    for (char c : phrases[id]) {
      const auto byte = static_cast<unsigned char>(c);
      std::size_t found = child(node, byte);
      if (found == kNone) {
        found = nodes_.size();
        nodes_.emplace_back();
        nodes_.back().depth = nodes_[node].depth + 1;
        auto& children = nodes_[node].children;
        children.insert(std::lower_bound(children.begin(), children.end(),
                                         std::pair<unsigned char, std::size_t>(byte, 0)),
                        {byte, found});
      }
      node = found;
    }
    nodes_[node].phrases.push_back(id);
  }

  number_breadth_first();
  root_next_.fill(0);
  for (const auto& [byte, node] : nodes_[0].children) root_next_[byte] = node;
  // Breadth first, so every node's failure target is finished before it.
  std::deque<std::size_t> queue;
  for (const auto& [byte, node] : nodes_[0].children) queue.push_back(node);
  while (!queue.empty()) {
    const std::size_t node = queue.front();
    queue.pop_front();
    Node& current = nodes_[node];
    const Node& failure = nodes_[current.failure];
    current.dictionary_link = failure.output_node;
    current.output_node = current.phrases.empty() ? current.dictionary_link : node;
    for (const auto& [byte, next_node] : current.children) {
      nodes_[next_node].failure = next(current.failure, byte);
      queue.push_back(next_node);
    }
  }
  output_.resize(nodes_.size());
  for (std::size_t node = 0; node < nodes_.size(); ++node) {
    output_[node] = nodes_[node].output_node;
    depth_ = std::max(depth_, nodes_[node].depth);
  }
  build_moves(max_moves);
}

// Texts mostly keep the automaton near its root, so the shallow nodes are
// given the low numbers: their rows of the move table share cache lines.
void PhraseAutomaton::number_breadth_first() {
  std::vector<std::size_t> order{0};
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& [byte, node] : nodes_[order[i]].children) order.push_back(node);
  }
  std::vector<std::size_t> number(nodes_.size());
  for (std::size_t i = 0; i < order.size(); ++i) number[order[i]] = i;
  std::vector<Node> numbered(nodes_.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    numbered[i] = std::move(nodes_[order[i]]);
    for (auto& child : numbered[i].children) child.second = number[child.second];
  }
  nodes_ = std::move(numbered);
}

void PhraseAutomaton::build_moves(std::size_t max_moves) {
  class_of_.fill(0);
  classes_ = 1;
  for (const Node& node : nodes_) {
    for (const auto& [byte, next_node] : node.children) {
      if (class_of_[byte] == 0) class_of_[byte] = static_cast<std::uint32_t>(classes_++);
    }
  }
  if (nodes_.size() * classes_ > max_moves || nodes_.size() >= kEndsPhrase) return;
  const auto move_to = [&](std::size_t node) {
    return static_cast<std::uint32_t>(node) | (output_[node] == kNone ? 0 : kEndsPhrase);
  };
  std::vector<unsigned char> byte_of(classes_, 0);
  for (std::size_t byte = 0; byte < 256; ++byte) {
    if (class_of_[byte] != 0) byte_of[class_of_[byte]] = static_cast<unsigned char>(byte);
  }
  moves_.assign(nodes_.size() * classes_, 0);
  for (std::size_t c = 1; c < classes_; ++c) {
    moves_[c] = move_to(root_next_[byte_of[c]]);
  }
  // Breadth first again: a node's row starts as a copy of its failure
  // target's, which is shallower and so already filled.
  std::deque<std::size_t> queue;
  for (const auto& [byte, node] : nodes_[0].children) queue.push_back(node);
  while (!queue.empty()) {
    const std::size_t node = queue.front();
    queue.pop_front();
    std::copy_n(moves_.begin() + static_cast<std::ptrdiff_t>(nodes_[node].failure * classes_),
                classes_, moves_.begin() + static_cast<std::ptrdiff_t>(node * classes_));
    for (const auto& [byte, next_node] : nodes_[node].children) {
      moves_[node * classes_ + class_of_[byte]] = move_to(next_node);
      queue.push_back(next_node);
    }
  }
}

std::size_t PhraseAutomaton::child(std::size_t node, unsigned char byte) const {
  const auto& children = nodes_[node].children;
  const auto it = std::lower_bound(children.begin(), children.end(),
                                   std::pair<unsigned char, std::size_t>(byte, 0));
  return it != children.end() && it->first == byte ? it->second : kNone;
}

std::size_t PhraseAutomaton::next(std::size_t state, unsigned char byte) const {
  while (state != 0) {
    if (const std::size_t found = child(state, byte); found != kNone) return found;
    state = nodes_[state].failure;
  }
  return root_next_[byte];
}

}  // namespace halvora
