#include "halvora/wiki/link_sweep.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/base/yaml_value.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/frontmatter_yaml.hpp"
#include "halvora/wiki/markdown_spans.hpp"
#include "halvora/wiki/pages.hpp"
#include "halvora/wiki/phrase_automaton.hpp"

namespace halvora {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.wiki.links"); }

constexpr std::string_view kEntityCategories[] = {"people", "projects"};

char32_t fold_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0xC0 || c > 0x42F) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  const bool even = c % 2 == 0;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return even ? c + 1 : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return even ? c : c + 1;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410) return c + 0x20;
  return c;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_hidden_name(std::string_view name) {
  return !name.empty() && (name.front() == '.' || name.front() == '_');
}

// The `*.md` files directly in a folder, in ascending name order. Symbolic
// links are left out: a page written back through one could land outside
// the wiki.
std::vector<fs::path> page_files(const fs::path& folder, bool with_hidden) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_symlink(ec) || !it->is_regular_file(ec) || it->path().extension() != ".md") continue;
    if (with_hidden || !is_hidden_name(name)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

// A people or projects page as read once per sweep.
struct EntityPage {
  std::string category;
  std::string slug;
  fs::path path;
  bool hidden = false;
  std::optional<std::string> text;  // nullopt when unreadable
};

std::vector<EntityPage> read_entity_pages(const fs::path& wiki_dir) {
  std::vector<EntityPage> pages;
  for (std::string_view category : kEntityCategories) {
    for (const fs::path& file : page_files(wiki_dir / category, true)) {
      const std::string slug = file.stem().string();
      pages.push_back({std::string(category), slug, file, is_hidden_name(slug), read_file(file)});
    }
  }
  return pages;
}

std::string_view body_of(std::string_view text) {
  const std::optional<Frontmatter> frontmatter = split_frontmatter(text);
  return frontmatter ? frontmatter->body : text;
}

// The text after "# " on the first line that, trimmed, starts with it.
std::optional<std::string> heading_title(std::string_view body) {
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('\n'), body.size());
    const std::string_view line = trim(body.substr(0, end));
    if (line.substr(0, 2) == "# ") return std::string(trim(line.substr(2)));
    body.remove_prefix(std::min(end + 1, body.size()));
  }
  return std::nullopt;
}

std::string slug_words(std::string_view slug) { return replace_all(slug, "-", " "); }

std::optional<Entity> entity_of(const EntityPage& page, std::string_view user_slug) {
  const std::string text = sanitize_utf8(*page.text);
  YAML::Node fields;
  if (const std::optional<Frontmatter> frontmatter = split_frontmatter(text)) {
    if (std::optional<YAML::Node> yaml = parse_yaml(frontmatter->yaml)) fields = *yaml;
  }
  if (yaml_bool(frontmatter_value(fields, "self")).value_or(false)) return std::nullopt;
  if (page.category == "people" && page.slug == user_slug) return std::nullopt;

  Entity entity{page.slug, page.category,
                heading_title(body_of(text)).value_or(title_case(slug_words(page.slug))), {}};
  std::vector<std::string> candidates;
  if (!entity.title.empty()) candidates.push_back(entity.title);
  const std::string words(trim(slug_words(page.slug)));
  if (!words.empty() && fold_case(words) != fold_case(entity.title)) candidates.push_back(words);
  if (const YAML::Node aliases = frontmatter_value(fields, "aliases"); aliases.IsSequence()) {
    for (const YAML::Node& alias : aliases) {
      const std::optional<std::string> value = yaml_string(alias);
      if (value && !trim(*value).empty()) candidates.emplace_back(trim(*value));
    }
  }
  std::unordered_set<std::string> seen;
  for (std::string& phrase : candidates) {
    if (count_code_points(phrase) < kMinPhraseLength) continue;
    if (seen.insert(fold_case(phrase)).second) entity.phrases.push_back(std::move(phrase));
  }
  if (entity.phrases.empty()) return std::nullopt;
  return entity;
}

std::vector<Entity> catalog_of(const std::vector<EntityPage>& pages, std::string_view user_slug) {
  std::vector<Entity> catalog;
  for (const EntityPage& page : pages) {
    if (page.hidden || !page.text) continue;
    if (std::optional<Entity> entity = entity_of(page, user_slug)) {
      catalog.push_back(std::move(*entity));
    }
  }
  return catalog;
}

std::vector<std::pair<std::string, std::string>> broken_refs_of(
    const std::vector<EntityPage>& pages, const std::vector<Entity>& catalog) {
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> keys;
  const auto know = [&](std::string_view name) {
    names.emplace(name);
    // A name without a letter or digit of a-z, 0-9 has no key; an empty
    // key would make every such link count as known.
    if (std::string key = link_key(name); !key.empty()) keys.insert(std::move(key));
  };
  for (const Entity& entity : catalog) {
    know(entity.slug);
    know(slug_words(entity.slug));
    for (const std::string& phrase : entity.phrases) know(phrase);
  }
  std::vector<std::string> bodies(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    know(pages[i].slug);
    if (!pages[i].text) continue;
    bodies[i] = std::string(body_of(sanitize_utf8(*pages[i].text)));
    if (const std::optional<std::string> title = heading_title(bodies[i])) know(*title);
  }

  std::vector<std::pair<std::string, std::string>> broken;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hidden) continue;
    for (std::string_view target : wiki_link_targets(bodies[i])) {
      target = trim(target);
      if (names.count(std::string(target)) > 0 || keys.count(link_key(target)) > 0) continue;
      broken.emplace_back(pages[i].category + "/" + pages[i].slug, std::string(target));
    }
  }
  std::sort(broken.begin(), broken.end());
  return broken;
}

// What of a body no link may be written into, kept up to date as links go
// in. Fenced code, inline code and Markdown links are decided by backticks,
// brackets, parentheses and line feeds alone, and a link put where none of
// them was only adds its own brackets, which close no Markdown link (the
// "]" is followed by another "]"): when its slug and text hold none of
// those characters, their spans only move. Wiki links are scanned again
// from the end of the last one before the new link, since a "[[" left open
// there may now be closed, until the scan meets a link it found before.
class ProtectedSpans {
 public:
  explicit ProtectedSpans(std::string_view text)
      : fixed_(code_and_markdown_spans(text)), links_(wiki_link_spans(text)) {}

  bool contains(std::size_t pos) const { return in_spans(fixed_, pos) || in_spans(links_, pos); }

  // After [start, start + old_length) of `text` became `inserted`, whose
  // slug and shown text are given.
  void replaced(std::string_view text, std::size_t start, std::size_t old_length,
                std::size_t inserted, std::string_view slug, std::string_view shown) {
    constexpr std::string_view kShapeChars = "`[]()|\n";
    if (slug.find_first_of(kShapeChars) == std::string_view::npos &&
        shown.find_first_of(kShapeChars) == std::string_view::npos) {
      for (Span& span : fixed_) {
        if (span.first > start) {
          span.first = span.first - old_length + inserted;
          span.second = span.second - old_length + inserted;
        }
      }
    } else {
      fixed_ = code_and_markdown_spans(text);
    }
    const auto before = std::partition_point(links_.begin(), links_.end(),
                                             [&](const Span& span) { return span.second <= start; });
    std::vector<Span> links(links_.begin(), before);
    const std::size_t resume = links.empty() ? 0 : links.back().second;
    auto old = before;
    scan_wiki_links(text, resume, [&](Span span) {
      if (span.first >= start + inserted) {
        const Span was{span.first - inserted + old_length, span.second - inserted + old_length};
        while (old != links_.end() && old->first < was.first) ++old;
        if (old != links_.end() && *old == was) {
          for (; old != links_.end(); ++old) {
            links.emplace_back(old->first - old_length + inserted, old->second - old_length + inserted);
          }
          return false;
        }
      }
      links.push_back(span);
      return true;
    });
    links_ = std::move(links);
  }

 private:
  std::vector<Span> fixed_;
  std::vector<Span> links_;
};

// A catalog made ready for linking many bodies: the (phrase, entity) pairs
// in the order they are tried and one automaton over their folded phrases.
//
// The order of the pairs decides which entity wins a shared stretch of
// text, and a link inserted for one pair changes the text the later pairs
// see (it is protected, and the characters around it change). So the result
// is defined pair by pair on the current text; the automaton finds every
// mention of every phrase once, and each inserted link updates the mentions
// around it. A body is therefore read about once instead of once per pair.
class CatalogLinker {
 public:
  explicit CatalogLinker(const std::vector<Entity>& catalog)
      : catalog_(catalog), automaton_(prepare()) {}

  std::pair<std::string, std::map<std::string, int>> link(std::string_view body,
                                                          std::string_view self_slug) const;

 private:
  struct PhrasePair {
    std::size_t entity;
    std::size_t slug;  // the entity's slug number
    std::size_t pattern;
    std::size_t chars;  // the phrase's length in characters
    std::string folded;
  };
  struct Mention {
    std::size_t pattern;
    std::size_t start;
    bool operator<(const Mention& other) const {
      return pattern != other.pattern ? pattern < other.pattern : start < other.start;
    }
  };

  std::vector<std::string_view> prepare();
  // Per slug number: whether a link to it is on the body. Slugs are
  // numbered because a people page and a project page may share one.
  std::vector<char> already_linked(std::string_view body) const;
  // Adds the mentions in folded[from, to) that touch the span (start and
  // end inclusive).
  void add_mentions(std::string_view folded, std::size_t from, std::size_t to, Span touching,
                    std::vector<Mention>& found) const;
  // After [start, old end) of the text was replaced by [start, new end):
  // the mentions that touched the old stretch go, those after it move, and
  // the stretch and its surroundings are searched again. Only the changed
  // part is read, so a body costs one search plus a little per link.
  void replace_mentions(std::string_view folded, Span old_span, std::size_t new_end,
                        std::vector<Mention>& found) const;
  std::optional<std::size_t> first_free(const std::vector<Mention>& found, std::size_t pattern,
                                        const ProtectedSpans& spans) const;

  const std::vector<Entity>& catalog_;
  std::vector<PhrasePair> pairs_;                        // in the order they are tried
  std::vector<std::string> patterns_;                    // distinct folded phrases
  // The pairs of pattern p are pairs_[pattern_pairs_[p], pattern_pairs_[p + 1]):
  // pairs with one folded phrase are next to each other in the order.
  std::vector<std::size_t> pattern_pairs_;
  std::unordered_map<std::string, std::size_t> entity_by_key_;
  std::unordered_map<std::string_view, std::size_t> slug_number_;
  std::vector<std::size_t> entity_slug_;  // entity -> its slug's number
  std::size_t longest_ = 0;  // bytes of the longest phrase
  PhraseAutomaton automaton_;
};

std::vector<std::string_view> CatalogLinker::prepare() {
  for (std::size_t e = 0; e < catalog_.size(); ++e) {
    const Entity& entity = catalog_[e];
    entity_slug_.push_back(slug_number_.try_emplace(entity.slug, slug_number_.size()).first->second);
    for (const std::string& phrase : entity.phrases) {
      const std::size_t chars = count_code_points(phrase);
      // A phrase that is not UTF-8 could match across the edge of a
      // character, where a link inserted beside it would change the text.
      if (chars < kMinPhraseLength || !is_valid_utf8(phrase)) continue;
      pairs_.push_back({e, entity_slug_.back(), 0, chars, fold_case(phrase)});
      longest_ = std::max(longest_, phrase.size());
    }
    // Later entities overwrite earlier ones under the same key.
    const auto key = [&](std::string text) {
      if (!text.empty()) entity_by_key_[std::move(text)] = e;
    };
    key(fold_case(entity.slug));
    key(link_key(entity.slug));
    for (const std::string& phrase : entity.phrases) {
      key(fold_case(phrase));
      key(link_key(phrase));
    }
  }
  // Longer phrases first, so a name wins over the shorter names inside it.
  std::stable_sort(pairs_.begin(), pairs_.end(), [](const PhrasePair& a, const PhrasePair& b) {
    return a.chars != b.chars ? a.chars > b.chars : a.folded < b.folded;
  });
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (patterns_.empty() || pairs_[i].folded != patterns_.back()) {
      patterns_.push_back(pairs_[i].folded);
      pattern_pairs_.push_back(i);
    }
    pairs_[i].pattern = patterns_.size() - 1;
  }
  pattern_pairs_.push_back(pairs_.size());
  return {patterns_.begin(), patterns_.end()};
}

std::vector<char> CatalogLinker::already_linked(std::string_view body) const {
  std::vector<char> linked(slug_number_.size(), 0);
  for (std::string_view target : wiki_link_targets(body)) {
    target = trim(target);
    auto it = entity_by_key_.find(fold_case(target));
    if (it == entity_by_key_.end()) it = entity_by_key_.find(link_key(target));
    if (it != entity_by_key_.end()) linked[entity_slug_[it->second]] = 1;
  }
  return linked;
}

void CatalogLinker::add_mentions(std::string_view folded, std::size_t from, std::size_t to,
                                 Span touching, std::vector<Mention>& found) const {
  automaton_.find_all(folded.substr(from, to - from), [&](std::size_t pattern, std::size_t at) {
    const std::size_t start = from + at;
    const std::size_t end = start + patterns_[pattern].size();
    if (start > touching.second || end < touching.first) return;
    if (start > 0 && is_word_byte(folded[start - 1])) return;
    if (end < folded.size() && is_word_byte(folded[end])) return;
    found.push_back({pattern, start});
  });
}

void CatalogLinker::replace_mentions(std::string_view folded, Span old_span, std::size_t new_end,
                                     std::vector<Mention>& found) const {
  const std::size_t start = old_span.first;
  const std::size_t old_end = old_span.second;
  // A mention is judged by its characters and the one on either side.
  const auto touches = [&](const Mention& m, std::size_t end) {
    return m.start <= end && m.start + patterns_[m.pattern].size() >= start;
  };
  std::vector<Mention> kept;
  kept.reserve(found.size());
  for (Mention m : found) {
    if (touches(m, old_end)) continue;
    if (m.start > old_end) m.start = m.start - old_end + new_end;
    kept.push_back(m);
  }
  const std::size_t from = start > longest_ ? start - longest_ : 0;
  add_mentions(folded, from, std::min(folded.size(), new_end + longest_), {start, new_end}, kept);
  std::sort(kept.begin(), kept.end());
  found = std::move(kept);
}

// The first mention a left-to-right search for the phrase meets outside the
// protected spans. The search resumes after each mention it passes, so an
// overlapping one behind it is never met.
std::optional<std::size_t> CatalogLinker::first_free(const std::vector<Mention>& found,
                                                     std::size_t pattern,
                                                     const ProtectedSpans& spans) const {
  auto it = std::lower_bound(found.begin(), found.end(), Mention{pattern, 0});
  std::size_t resume = 0;
  for (; it != found.end() && it->pattern == pattern; ++it) {
    if (it->start < resume) continue;
    if (!spans.contains(it->start)) return it->start;
    resume = it->start + patterns_[pattern].size();
  }
  return std::nullopt;
}

std::pair<std::string, std::map<std::string, int>> CatalogLinker::link(
    std::string_view body, std::string_view self_slug) const {
  std::string text(body);
  std::string folded = fold_case(text);
  std::map<std::string, int> counts;
  std::vector<char> linked = already_linked(text);
  const auto self = slug_number_.find(self_slug);
  if (self != slug_number_.end()) linked[self->second] = 1;
  std::vector<Mention> found;
  add_mentions(folded, 0, folded.size(), {0, folded.size()}, found);
  std::sort(found.begin(), found.end());
  ProtectedSpans spans(text);
  // Tries the pair; answers whether it made a link.
  const auto try_pair = [&](std::size_t pair) {
    const PhrasePair& phrase = pairs_[pair];
    if (linked[phrase.slug] != 0) return false;
    const std::optional<std::size_t> start = first_free(found, phrase.pattern, spans);
    if (!start) return false;
    const std::string& slug = catalog_[phrase.entity].slug;
    const std::size_t length = patterns_[phrase.pattern].size();
    const std::string matched = text.substr(*start, length);
    const std::string replacement =
        matched == slug ? "[[" + slug + "]]" : "[[" + slug + "|" + matched + "]]";
    text.replace(*start, length, replacement);
    // The edges of a link are ASCII, so it folds the same in its place
    // as on its own.
    folded.replace(*start, length, fold_case(replacement));
    replace_mentions(folded, {*start, *start + length}, *start + replacement.size(), found);
    spans.replaced(text, *start, length, replacement.size(), slug, matched);
    linked[phrase.slug] = 1;
    ++counts[slug];
    return true;
  };
  // Patterns are numbered in the order of their pairs, so going through the
  // mentions, which are sorted by pattern, meets the pairs in order. A link
  // changes the mentions, so the walk starts again after the pair that made
  // it.
  std::size_t next_pair = 0;
  bool linked_one = true;
  while (linked_one && next_pair < pairs_.size()) {
    linked_one = false;
    auto it = std::lower_bound(found.begin(), found.end(), Mention{pairs_[next_pair].pattern, 0});
    while (!linked_one && it != found.end()) {
      const std::size_t pattern = it->pattern;
      for (std::size_t pair = std::max(next_pair, pattern_pairs_[pattern]);
           pair < pattern_pairs_[pattern + 1]; ++pair) {
        if (try_pair(pair)) {
          next_pair = pair + 1;
          linked_one = true;
          break;
        }
      }
      // `found` has changed after a link; the walk starts again anyway.
      if (!linked_one) {
        it = std::lower_bound(it, found.end(), Mention{pattern + 1, 0});
      }
    }
  }
  return {std::move(text), std::move(counts)};
}

}  // namespace

std::string fold_case(std::string_view text) {
  // Folding keeps every character's byte length, so the text is folded in
  // place in a copy; most of it is ASCII and takes the short path.
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    const char byte = out[i];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (byte >= 'A' && byte <= 'Z') out[i] = static_cast<char>(byte - 'A' + 'a');
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(text.substr(i));
    if (c.valid && c.length == 2) {
      // Two-byte characters fold to two-byte characters.
      const char32_t folded = fold_code_point(c.code_point);
      out[i] = static_cast<char>(0xC0 | (folded >> 6));
      out[i + 1] = static_cast<char>(0x80 | (folded & 0x3F));
    }
    i += c.length;
  }
  return out;
}

std::string link_key(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

std::string LinkifyReport::brief() const {
  if (pages_changed == 0 && broken_refs.empty()) {
    return fmt::format("linkify: {} pages scanned, no changes", pages_scanned);
  }
  std::string line = "linkify: ";
  if (pages_changed > 0) {
    line += fmt::format("added {} link(s) across {} page(s)", links_added, pages_changed);
  }
  if (!broken_refs.empty()) {
    line += fmt::format("{}{} broken ref(s)", pages_changed > 0 ? ", " : "", broken_refs.size());
  }
  return line;
}

std::vector<Entity> build_catalog(const fs::path& wiki_dir, std::string_view user_slug) {
  return catalog_of(read_entity_pages(wiki_dir), user_slug);
}

std::pair<std::string, std::map<std::string, int>> linkify_body(
    std::string_view body, const std::vector<Entity>& catalog, std::string_view self_slug) {
  return CatalogLinker(catalog).link(body, self_slug);
}

std::vector<std::pair<std::string, std::string>> find_broken_refs(
    const fs::path& wiki_dir, const std::vector<Entity>& catalog) {
  return broken_refs_of(read_entity_pages(wiki_dir), catalog);
}

LinkifyReport linkify_wiki(const fs::path& wiki_dir, bool dry_run, std::string_view user_slug) {
  const std::vector<EntityPage> entity_pages = read_entity_pages(wiki_dir);
  const std::vector<Entity> catalog = catalog_of(entity_pages, user_slug);
  const CatalogLinker linker(catalog);
  LinkifyReport report;

  const auto sweep = [&](const fs::path& path, std::optional<std::string> text) {
    ++report.pages_scanned;
    const std::string shown = path.lexically_relative(wiki_dir).generic_string();
    if (!text) {
      logger()->warn("linkify: skipped {}: cannot be read", escape_for_log(shown));
      return;
    }
    // Written back, a page must come out as it went in but for the links.
    if (!is_valid_utf8(*text)) {
      logger()->warn("linkify: skipped {}: not UTF-8", escape_for_log(shown));
      return;
    }
    const auto [frontmatter, body] = extract_frontmatter(*text);
    auto [new_body, counts] = linker.link(body, path.stem().string());
    if (counts.empty()) return;
    ++report.pages_changed;
    for (const auto& [slug, count] : counts) {
      report.links_added += count;
      report.links_by_slug[slug] += count;
    }
    if (dry_run) return;
    if (const Status written = write_file_atomic(path, frontmatter + new_body); !written) {
      logger()->warn("linkify: failed to write {}: {}", escape_for_log(shown), written.message());
    }
  };

  for (const EntityPage& page : entity_pages) {
    if (page.hidden) continue;
    // Read again right before the write: the sweep may run for a while
    // beside other writers, and their change must not be overwritten with
    // the text read at its start.
    sweep(page.path, dry_run ? page.text : read_file(page.path));
  }
  for (const fs::path& file : page_files(wiki_dir, false)) {
    const std::string name = to_lower_ascii(file.filename().string());
    if (name == "log.md" || name == "index.md" || name == "claude.md") continue;
    sweep(file, read_file(file));
  }
  std::vector<fs::path> event_folders;
  std::error_code ec;
  for (fs::directory_iterator it(wiki_dir / "events", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) event_folders.push_back(it->path());
  }
  std::sort(event_folders.begin(), event_folders.end());
  for (const fs::path& folder : event_folders) {
    for (const fs::path& file : page_files(folder, false)) sweep(file, read_file(file));
  }
  report.broken_refs = broken_refs_of(entity_pages, catalog);
  return report;
}

}  // namespace halvora
