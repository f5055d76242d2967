// The one-pass linker against a straightforward one: every (phrase, entity)
// pair in turn, the protected spans found afresh by regular expressions of
// their shapes for each pair, and each phrase searched over the whole body.
// Both must give the same bytes on generated pages full of overlapping
// names, code, links written well and badly, and names made of symbols.
#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/wiki/link_sweep.hpp"

namespace halvora {
namespace {

struct Match {
  std::size_t start;
  std::size_t end;
  std::string group;  // the first group, empty when there is none
};

// A compiled pattern searched left to right, each search resuming where the
// last match ended.
class Pattern {
 public:
  explicit Pattern(const std::string& source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), 0, &error,
                          &offset, nullptr);
    if (code_ == nullptr) throw std::invalid_argument("bad pattern " + source);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  std::vector<Match> find_all(std::string_view text) const {
    std::vector<Match> found;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    std::size_t from = 0;
    while (from <= text.size() &&
           pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                       data, nullptr) > 0) {
      const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data);
      Match match{at[0], at[1], ""};
      if (pcre2_get_ovector_count(data) > 1 && at[2] != PCRE2_UNSET) {
        match.group = std::string(text.substr(at[2], at[3] - at[2]));
      }
      found.push_back(match);
      from = std::max(at[1], at[0] + 1);
    }
    pcre2_match_data_free(data);
    return found;
  }

 private:
  pcre2_code* code_ = nullptr;
};

std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(c));
  return out;
}

class ReferenceLinker {
 public:
  std::pair<std::string, std::map<std::string, int>> link(std::string_view body,
                                                          const std::vector<Entity>& catalog,
                                                          std::string_view self_slug) {
    std::map<std::string, std::string> slug_by_key;
    const auto key = [&](const std::string& text, const std::string& slug) {
      if (!text.empty()) slug_by_key[text] = slug;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Entity& entity : catalog) {
      key(fold_case(entity.slug), entity.slug);
      key(link_key(entity.slug), entity.slug);
      for (const std::string& phrase : entity.phrases) {
        key(fold_case(phrase), entity.slug);
        key(link_key(phrase), entity.slug);
        if (entity.slug != self_slug && count_code_points(phrase) >= kMinPhraseLength) {
          pairs.emplace_back(phrase, entity.slug);
        }
      }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      const std::size_t la = count_code_points(a.first), lb = count_code_points(b.first);
      return la != lb ? la > lb : fold_case(a.first) < fold_case(b.first);
    });

    std::unordered_set<std::string> linked;
    for (const Match& link : wiki_link_.find_all(body)) {
      const std::string target(trim(link.group));
      auto it = slug_by_key.find(fold_case(target));
      if (it == slug_by_key.end()) it = slug_by_key.find(link_key(target));
      if (it != slug_by_key.end()) linked.insert(it->second);
    }

    std::string text(body);
    std::map<std::string, int> counts;
    for (const auto& [phrase, slug] : pairs) {
      if (linked.count(slug) > 0) continue;
      std::vector<Match> spans;
      for (const Pattern* shape : {&fenced_, &inline_code_, &wiki_link_, &markdown_link_}) {
        for (const Match& span : shape->find_all(text)) spans.push_back(span);
      }
      for (const Match& mention : mention(phrase).find_all(fold_case(text))) {
        const bool inside = std::any_of(spans.begin(), spans.end(), [&](const Match& span) {
          return span.start <= mention.start && mention.start < span.end;
        });
        if (inside) continue;
        const std::string matched = text.substr(mention.start, mention.end - mention.start);
        text.replace(mention.start, matched.size(),
                     matched == slug ? "[[" + slug + "]]" : "[[" + slug + "|" + matched + "]]");
        linked.insert(slug);
        ++counts[slug];
        break;
      }
    }
    return {text, counts};
  }

 private:
  const Pattern& mention(const std::string& phrase) {
    std::unique_ptr<Pattern>& pattern = mentions_[phrase];
    if (!pattern) {
      pattern = std::make_unique<Pattern>("(?<![A-Za-z0-9_])" + literal(fold_case(phrase)) +
                                          "(?![A-Za-z0-9_])");
    }
    return *pattern;
  }

  Pattern fenced_{"```[\\s\\S]*?```"};
  Pattern inline_code_{"`[^`\\n]+?`"};
  Pattern wiki_link_{"\\[\\[([^\\]|\\n]+?)(?:\\|[^\\]\\n]*)?\\]\\]"};
  Pattern markdown_link_{"\\[[^\\]\\n]+?\\]\\([^)\\n]+?\\)"};
  std::unordered_map<std::string, std::unique_ptr<Pattern>> mentions_;
};

Entity entity(std::string slug, std::vector<std::string> phrases) {
  return Entity{std::move(slug), "people", phrases.front(), std::move(phrases)};
}

const std::vector<Entity>& generated_catalog() {
  static const std::vector<Entity> catalog = {
      entity("acme", {"Acme", "ACME Corp"}),
      entity("acme-robotics", {"Acme Robotics"}),
      entity("robotics-lab", {"Robotics Lab", "RoboLab"}),
      entity("ada-park", {"Ada Park", "Ada"}),
      entity("ada-lovelace", {"Ada Lovelace", "Ada"}),
      entity("park", {"Park Lane", "Park"}),
      entity("cpp", {"C++", "C++ Guild"}),
      entity("ab", {"a.b", "a.b.c"}),
      entity("x-team", {"(x)", "(x) team"}),
      entity("zoe", {"Zoë", "ZOË Ørsted"}),
      entity("sam", {"Sam", "Sam Doe", "Samuel"}),
      entity("Bolt", {"Bolt"}),
      entity("odd", {"x]y", "a|b", "a`b", "[[q"}),
      entity("dr-no", {"Dr. No", "No"}),
      entity("overlap", {"x)x", "y`y"}),
  };
  return catalog;
}

std::string generated_page(std::mt19937& random, unsigned max_tokens) {
  static const std::vector<std::string> filler = {
      " ", " ", " ", "the", "and", "x", "s", "2", "_", ".", ",", "'", "(", ")", "[", "]",
      "[[", "]]", "|", "`", "```", "\n", "](", "](http://e)", "[[acme]]", "[[Ada Park]]",
      "[[sam|Sam]]", "[[ ZOË ]]", "[x](y)", "é", "Ø", "Lab", "Robotics",
      // A name that overlaps itself across the end of a link or of code.
      "[q](x)x)x", "`q y`y`y"};
  std::vector<std::string> names;
  for (const Entity& e : generated_catalog()) {
    for (const std::string& phrase : e.phrases) {
      names.push_back(phrase);
      names.push_back(to_lower_ascii(phrase));
      names.push_back(fold_case(phrase));
    }
  }
  std::string page;
  const int tokens = static_cast<int>(random() % max_tokens);
  for (int i = 0; i < tokens; ++i) {
    const bool name = random() % 3 == 0;
    page += name ? names[random() % names.size()] : filler[random() % filler.size()];
    if (random() % 2 == 0) page += ' ';
  }
  return page;
}

TEST(LinkSweepEquivalence, OnePassLinkerMatchesThePairByPairMethod) {
  std::mt19937 random(20261219);
  ReferenceLinker reference;
  const std::vector<Entity>& catalog = generated_catalog();
  int changed = 0;
  // The last pages are long enough to be searched in several stretches.
  for (int i = 0; i < 3300; ++i) {
    const std::string page = generated_page(random, i < 3000 ? 40U : 400U);
    const std::string self = random() % 4 == 0 ? catalog[random() % catalog.size()].slug : "";
    const auto expected = reference.link(page, catalog, self);
    const auto actual = linkify_body(page, catalog, self);
    ASSERT_EQ(expected.first, actual.first) << "page " << i << ": " << page;
    ASSERT_EQ(expected.second, actual.second) << "page " << i << ": " << page;
    if (!actual.second.empty()) ++changed;
  }
  // The pages must exercise the linking, not only the copying.
  EXPECT_GT(changed, 1000);
}

}  // namespace
}  // namespace halvora
