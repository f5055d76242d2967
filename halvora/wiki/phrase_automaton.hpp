// Every occurrence of many phrases in a text in one pass (Aho-Corasick).
// Built once for a set of phrases and then run over any number of texts;
// the cost of a run is the text's length plus the occurrences it reports,
// whatever the number of phrases.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora {

class PhraseAutomaton {
 public:
  // Phrase i is reported as i. Empty phrases are never reported; repeated
  // ones are reported under each of their numbers.
  // The move table is built when it holds at most `max_moves` entries.
  explicit PhraseAutomaton(const std::vector<std::string_view>& phrases,
                           std::size_t max_moves = std::size_t{1} << 24);

  // Calls `found(phrase, start)` for every occurrence, overlapping ones
  // included, in the order of their ends (ties: longer phrase first).
  template <typename Found>
  void find_all(std::string_view text, Found&& found) const {
    std::size_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (moves_.empty()) {
        state = next(state, byte);
      } else {
        const std::uint32_t move = moves_[state * classes_ + class_of_[byte]];
        state = move & ~kEndsPhrase;
        if ((move & kEndsPhrase) == 0) continue;
      }
      for (std::size_t node = output_[state]; node != kNone;
           node = nodes_[node].dictionary_link) {
        for (std::size_t phrase : nodes_[node].phrases) found(phrase, i + 1 - nodes_[node].depth);
      }
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Set on a move to a node where a phrase ends, so the search looks at the
  // node's outputs only then.
  static constexpr std::uint32_t kEndsPhrase = std::uint32_t{1} << 31;

  struct Node {
    std::vector<std::pair<unsigned char, std::size_t>> children;  // sorted by byte
    std::size_t failure = 0;
    std::size_t output_node = kNone;      // this node or the nearest suffix node ending a phrase
    std::size_t dictionary_link = kNone;  // the nearest proper suffix node ending a phrase
    std::size_t depth = 0;
    std::vector<std::size_t> phrases;
  };

  std::size_t child(std::size_t node, unsigned char byte) const;
  std::size_t next(std::size_t state, unsigned char byte) const;
  void number_breadth_first();
  void build_moves(std::size_t max_moves);

  std::vector<Node> nodes_;
  std::array<std::size_t, 256> root_next_{};  // the root's moves, the most frequent ones
  // Every node's move for every byte at once, bytes that no phrase holds
  // sharing class 0; left empty (moves found through the failure links)
  // when the phrases are too many and too varied for the table to be small.
  std::array<std::uint32_t, 256> class_of_{};
  std::size_t classes_ = 0;
  std::vector<std::uint32_t> moves_;
  std::vector<std::size_t> output_;  // each node's output_node, packed for the search
};

}  // namespace halvora
