// Every occurrence of many phrases in a text in one pass (Aho-Corasick).
// Built once for a set of phrases and then run over any number of texts;
// the cost of a run is the text's length plus the occurrences it reports,
// whatever the number of phrases.
#pragma once

#include <algorithm>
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
    if (moves_.empty()) {
      std::size_t state = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        state = next(state, static_cast<unsigned char>(text[i]));
        report(state, i, found);
      }
      return;
    }
    const std::size_t chunk = (text.size() + kStreams - 1) / kStreams;
    if (text.size() < kMinInterleaved || chunk <= depth_) {
      run_table(text, 0, 0, text.size(), found);
      return;
    }
    find_interleaved(text, chunk, found);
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

  // Each table lookup waits on the one before it, and a large table mostly
  // misses the cache; searching a few stretches of a long text side by side
  // lets their misses overlap. Each stretch is entered `depth_` bytes early,
  // which puts its state where a search from the start would have it.
  static constexpr std::size_t kStreams = 4;
  static constexpr std::size_t kMinInterleaved = 256;

  template <typename Found>
  void report(std::size_t state, std::size_t i, Found& found) const {
    for (std::size_t node = output_[state]; node != kNone; node = nodes_[node].dictionary_link) {
      for (std::size_t phrase : nodes_[node].phrases) found(phrase, i + 1 - nodes_[node].depth);
    }
  }

  std::uint32_t move(std::size_t state, char c) const {
    return moves_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
  }

  // Reads text[from, to) from `state`, reporting the occurrences that end at
  // or after `own`; answers the state reached.
  template <typename Found>
  std::size_t run_table(std::string_view text, std::size_t state, std::size_t from,
                        std::size_t to, Found& found, std::size_t own = 0) const {
    for (std::size_t i = from; i < to; ++i) {
      const std::uint32_t m = move(state, text[i]);
      state = m & ~kEndsPhrase;
      if ((m & kEndsPhrase) != 0 && i >= own) report(state, i, found);
    }
    return state;
  }

  template <typename Found>
  void find_interleaved(std::string_view text, std::size_t chunk, Found& found) const {
    // The first stretch reports at once; the others keep their finds until
    // the stretches before them have reported, so the order holds.
    std::array<std::vector<std::pair<std::size_t, std::size_t>>, kStreams> later;
    std::array<std::size_t, kStreams> pos{}, own{}, end{};
    for (std::size_t s = 0; s < kStreams; ++s) {
      own[s] = std::min(text.size(), s * chunk);
      pos[s] = own[s] > depth_ ? own[s] - depth_ : 0;
      end[s] = std::min(text.size(), own[s] + chunk);
    }
    const auto keep = [&](std::size_t s) {
      return [&later, s](std::size_t phrase, std::size_t start) {
        later[s].emplace_back(phrase, start);
      };
    };
    std::size_t steps = text.size();
    for (std::size_t s = 0; s < kStreams; ++s) steps = std::min(steps, end[s] - pos[s]);
    static_assert(kStreams == 4, "the loop below reads four streams");
    // The states stay in registers: kept in an array, each would make a
    // round trip through memory on every byte.
    const char* const t0 = text.data() + pos[0];
    const char* const t1 = text.data() + pos[1];
    const char* const t2 = text.data() + pos[2];
    const char* const t3 = text.data() + pos[3];
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t step = 0; step < steps; ++step) {
      const std::uint32_t m0 = move(s0, t0[step]);
      const std::uint32_t m1 = move(s1, t1[step]);
      const std::uint32_t m2 = move(s2, t2[step]);
      const std::uint32_t m3 = move(s3, t3[step]);
      s0 = m0 & ~kEndsPhrase;
      s1 = m1 & ~kEndsPhrase;
      s2 = m2 & ~kEndsPhrase;
      s3 = m3 & ~kEndsPhrase;
      if ((((m0 | m1 | m2 | m3) & kEndsPhrase) != 0)) [[unlikely]] {
        auto keep1 = keep(1);
        auto keep2 = keep(2);
        auto keep3 = keep(3);
        if ((m0 & kEndsPhrase) != 0) report(s0, pos[0] + step, found);
        if ((m1 & kEndsPhrase) != 0 && pos[1] + step >= own[1]) report(s1, pos[1] + step, keep1);
        if ((m2 & kEndsPhrase) != 0 && pos[2] + step >= own[2]) report(s2, pos[2] + step, keep2);
        if ((m3 & kEndsPhrase) != 0 && pos[3] + step >= own[3]) report(s3, pos[3] + step, keep3);
      }
    }
    const std::array<std::size_t, kStreams> state{s0, s1, s2, s3};
    for (std::size_t& p : pos) p += steps;
    run_table(text, state[0], pos[0], end[0], found);
    for (std::size_t s = 1; s < kStreams; ++s) {
      auto keep_s = keep(s);
      run_table(text, state[s], pos[s], end[s], keep_s, own[s]);
      for (const auto& [phrase, start] : later[s]) found(phrase, start);
    }
  }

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
  std::size_t depth_ = 0;            // the longest phrase's length
};

}  // namespace halvora
