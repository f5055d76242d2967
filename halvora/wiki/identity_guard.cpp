#include "halvora/wiki/identity_guard.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

#include "halvora/base/yaml_value.hpp"
#include "halvora/wiki/frontmatter_yaml.hpp"

namespace halvora {
namespace {

using Keys = std::span<const std::string_view>;

// Aliases can make a small document enormous; a comparison that would visit
// more nodes than this counts as a difference, which only ever leads to the
// old values being kept.
constexpr std::size_t kCompareBudget = 10000;

// The frontmatter's YAML as the identity reader parses it; a null node when
// there is none or it is not YAML.
YAML::Node fields_of(std::string_view text) {
  const std::optional<Frontmatter> block = split_frontmatter(text);
  if (!block) return YAML::Node();
  return parse_yaml(block->yaml).value_or(YAML::Node());
}

// Equal as YAML: node types, scalar text and tags (so `true` differs from
// "true"), element by element.
bool same_value(const YAML::Node& a, const YAML::Node& b, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return true;
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (!same_value(*x, *y, budget)) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (!same_value(x->first, y->first, budget) || !same_value(x->second, y->second, budget)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

bool same_key(const YAML::Node& a, const YAML::Node& b, std::string_view key,
              std::size_t& budget) {
  return same_value(frontmatter_value(a, key), frontmatter_value(b, key), budget);
}

bool is_guarded(Keys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::vector<std::string_view> lines_of(std::string_view yaml) {
  std::vector<std::string_view> lines;
  while (!yaml.empty()) {
    const std::size_t end = std::min(yaml.find('\n'), yaml.size() - 1);
    lines.push_back(yaml.substr(0, end + 1));
    yaml.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The key of a line that opens a top-level entry written the usual way
// (`key: value`, `"key": value`); nullopt for every other line. Rarer forms
// (complex keys, anchored keys, flow mappings) are left to the check after
// the edit.
std::optional<std::string_view> entry_key(std::string_view line) {
  line = without_line_end(line);
  if (line.empty()) return std::nullopt;
  const char first = line.front();
  if (first == '"' || first == '\'') {
    const std::size_t close = line.find(first, 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::size_t colon = line.find_first_not_of(" \t", close + 1);
    if (colon == std::string_view::npos || line[colon] != ':') return std::nullopt;
    return line.substr(1, close - 1);
  }
  if (std::string_view(" \t#-?:[{&*!|>%@`,").find(first) != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t')) {
      std::string_view key = line.substr(0, i);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      return key;
    }
  }
  return std::nullopt;
}

// Lines that belong to the entry above them: indented ones and the items of
// a list written flush left.
bool continues_entry(std::string_view line) {
  line = without_line_end(line);
  if (line.empty()) return false;
  if (line.front() == ' ' || line.front() == '\t') return true;
  return line.front() == '-' && (line.size() == 1 || line[1] == ' ' || line[1] == '\t');
}

bool is_blank(std::string_view line) {
  return without_line_end(line).find_first_not_of(" \t") == std::string_view::npos;
}

struct Entry {
  std::size_t first;  // line index of `key:`
  std::size_t end;    // one past its last line
  std::string_view key;
};

// The top-level entries whose keys are guarded. Blank lines inside an entry
// (a block text with an empty line) belong to it; those after it do not.
std::vector<Entry> guarded_entries(const std::vector<std::string_view>& lines, Keys keys) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::optional<std::string_view> key = entry_key(lines[i]);
    if (!key) continue;
    std::size_t end = i + 1;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (continues_entry(lines[j])) {
        end = j + 1;
      } else if (!is_blank(lines[j])) {
        break;
      }
    }
    if (is_guarded(keys, *key)) entries.push_back(Entry{i, end, *key});
    i = end - 1;
  }
  return entries;
}

// The new YAML with its guarded entries taken out and the old page's guarded
// entries (those the old YAML gives a value) put where the first one stood.
std::string with_old_entries(std::string_view new_yaml, std::string_view old_yaml,
                             const YAML::Node& old_fields, Keys keys) {
  std::string old_part;
  const std::vector<std::string_view> old_lines = lines_of(old_yaml);
  for (const Entry& entry : guarded_entries(old_lines, keys)) {
    if (!frontmatter_value(old_fields, entry.key).IsDefined()) continue;
    for (std::size_t i = entry.first; i < entry.end; ++i) old_part += old_lines[i];
  }
  const std::vector<std::string_view> new_lines = lines_of(new_yaml);
  const std::vector<Entry> dropped = guarded_entries(new_lines, keys);
  const std::size_t insert_at = dropped.empty() ? 0 : dropped.front().first;
  std::string yaml;
  auto next_dropped = dropped.begin();
  for (std::size_t i = 0; i < new_lines.size(); ++i) {
    if (i == insert_at) yaml += old_part;
    if (next_dropped != dropped.end() && i >= next_dropped->first) {
      if (i + 1 == next_dropped->end) ++next_dropped;
      continue;
    }
    yaml += new_lines[i];
  }
  return yaml;
}

// The text's frontmatter gives every guarded key the old value.
bool keeps_identity(std::string_view text, const YAML::Node& old_fields, Keys keys) {
  const YAML::Node fields = fields_of(text);
  std::size_t budget = kCompareBudget;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return same_key(old_fields, fields, key, budget); });
}

// ... and every other key the value the model wrote.
bool keeps_the_rest(std::string_view text, const YAML::Node& new_fields, Keys keys) {
  if (!new_fields.IsMap()) return true;
  const YAML::Node fields = fields_of(text);
  std::size_t budget = kCompareBudget;
  for (const auto& entry : new_fields) {
    if (!entry.first.IsScalar()) return false;
    const std::string& key = entry.first.Scalar();
    if (!is_guarded(keys, key) && !same_key(new_fields, fields, key, budget)) return false;
  }
  return true;
}

// The old page's block with the blank lines after it, then the new text
// without its leading line breaks: what write_page grafts when a rewrite
// left the frontmatter out.
std::string with_old_block(std::string_view new_text, std::string_view old_text,
                           const Frontmatter& old_block) {
  auto end = static_cast<std::size_t>(old_block.body.data() - old_text.data());
  for (std::size_t i = end; i < old_text.size(); ++i) {
    if (old_text[i] == '\n') {
      end = i + 1;
    } else if (std::string_view(" \t\r\f\v").find(old_text[i]) == std::string_view::npos) {
      break;
    }
  }
  const std::size_t body = new_text.find_first_not_of("\r\n");
  return std::string(old_text.substr(0, end)) +
         std::string(body == std::string_view::npos ? "" : new_text.substr(body));
}

std::string guarded_text(std::string_view new_text, const Frontmatter& new_block,
                         std::string_view old_text, const YAML::Node& old_fields,
                         const YAML::Node& new_fields, Keys keys) {
  const std::optional<Frontmatter> old_block = split_frontmatter(old_text);
  const std::string yaml = with_old_entries(
      new_block.yaml, old_block ? old_block->yaml : std::string_view(), old_fields, keys);
  std::string edited;
  if (yaml.empty()) {
    // Nothing left between the fences, and a bare pair of fences is no
    // frontmatter: the block goes.
    edited = new_block.body;
  } else {
    const auto yaml_at = static_cast<std::size_t>(new_block.yaml.data() - new_text.data());
    edited = std::string(new_text.substr(0, yaml_at)) + yaml +
             std::string(new_text.substr(yaml_at + new_block.yaml.size()));
  }
  if (keeps_identity(edited, old_fields, keys) && keeps_the_rest(edited, new_fields, keys)) {
    return edited;
  }
  if (old_block) {
    // The old block whole: as the text's first block, it is the one the
    // identity reader sees.
    const auto block_size = static_cast<std::size_t>(old_block->body.data() - old_text.data());
    return std::string(old_text.substr(0, block_size)) + std::string(new_block.body);
  }
  // No old block to fall back on: drop new ones until the reader sees none
  // that sets a guarded key (the body may open with another block).
  std::string text(new_block.body);
  while (const std::optional<Frontmatter> block = split_frontmatter(text)) {
    if (keeps_identity(text, old_fields, keys)) break;
    text = std::string(block->body);
  }
  return text;
}

}  // namespace

GuardedText guard_identity(std::string_view new_text, std::string_view old_text, bool self_page) {
  const Keys keys = self_page ? Keys(kIdentityKeys) : Keys(kIdentityKeys).first(1);
  const YAML::Node old_fields = fields_of(old_text);
  const std::optional<Frontmatter> new_block = split_frontmatter(new_text);
  if (!new_block) {
    // Leaving the frontmatter out is how a model usually answers, not an
    // attempt to change it: the old block comes back as write_page would
    // graft it, and nothing is reported.
    const std::optional<Frontmatter> old_block = split_frontmatter(old_text);
    const bool old_gives_a_key = std::any_of(keys.begin(), keys.end(), [&](std::string_view key) {
      return frontmatter_value(old_fields, key).IsDefined();
    });
    if (!old_block || !old_gives_a_key) return GuardedText{std::string(new_text), {}};
    return GuardedText{with_old_block(new_text, old_text, *old_block), {}};
  }
  const YAML::Node new_fields = fields_of(new_text);
  GuardedText result;
  std::size_t budget = kCompareBudget;
  for (std::string_view key : keys) {
    if (!same_key(old_fields, new_fields, key, budget)) result.restored.emplace_back(key);
  }
  result.text = result.restored.empty()
                    ? std::string(new_text)
                    : guarded_text(new_text, *new_block, old_text, old_fields, new_fields, keys);
  return result;
}

}  // namespace halvora
