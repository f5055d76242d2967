// The phrase automaton against a plain search for each phrase, with and
// without its move table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "halvora/wiki/phrase_automaton.hpp"

namespace halvora {
namespace {

using Found = std::vector<std::pair<std::size_t, std::size_t>>;  // (phrase, start)

Found plain_search(const std::vector<std::string_view>& phrases, std::string_view text) {
  Found found;
  for (std::size_t p = 0; p < phrases.size(); ++p) {
    if (phrases[p].empty()) continue;
    for (std::size_t at = text.find(phrases[p]); at != std::string_view::npos;
         at = text.find(phrases[p], at + 1)) {
      found.emplace_back(p, at);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

Found automaton_search(const PhraseAutomaton& automaton, std::string_view text) {
  Found found;
  automaton.find_all(text, [&](std::size_t p, std::size_t at) { found.emplace_back(p, at); });
  std::sort(found.begin(), found.end());
  return found;
}

TEST(PhraseAutomaton, FindsEveryOccurrenceOfEveryPhraseOverlapsIncluded) {
  const std::vector<std::string_view> phrases = {
      "he", "she", "his", "hers", "", "aaa", "aa", "a", "he", "\xc3\xa9t\xc3\xa9", "\xff"};
  const PhraseAutomaton with_table(phrases);
  const PhraseAutomaton without_table(phrases, 0);
  std::mt19937 random(7);
  const std::string alphabet = "ahers \xc3\xa9t\xff";
  // The long texts are searched in several stretches side by side.
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const std::size_t length = round < 500 ? random() % 60 : 200 + random() % 2000;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    const Found expected = plain_search(phrases, text);
    EXPECT_EQ(expected, automaton_search(with_table, text)) << text;
    EXPECT_EQ(expected, automaton_search(without_table, text)) << text;
  }
  EXPECT_EQ((Found{{0, 1}, {1, 0}, {3, 1}, {8, 1}}), automaton_search(with_table, "shers"));
}

}  // namespace
}  // namespace halvora
