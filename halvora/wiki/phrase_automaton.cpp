#include "halvora/wiki/phrase_automaton.hpp"

#include <algorithm>
#include <deque>

namespace halvora {

PhraseAutomaton::PhraseAutomaton(const std::vector<std::string_view>& phrases) : nodes_(1) {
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
