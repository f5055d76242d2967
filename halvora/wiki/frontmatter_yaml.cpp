#include "halvora/wiki/frontmatter_yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>

namespace halvora {
namespace {

// A "---" line, trailing blanks (and a carriage return) allowed.
bool is_fence(std::string_view line) {
  if (line.substr(0, 3) != "---") return false;
  return std::all_of(line.begin() + 3, line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

std::optional<Frontmatter> split_frontmatter(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos || !is_fence(text.substr(0, first_end))) {
    return std::nullopt;
  }
  const std::size_t yaml_start = first_end + 1;
  const std::size_t yaml_first_end = text.find('\n', yaml_start);
  if (yaml_first_end == std::string_view::npos) return std::nullopt;
  std::size_t line_start = yaml_first_end + 1;
  while (line_start < text.size()) {
    const std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) break;
    if (is_fence(text.substr(line_start, line_end - line_start))) {
      return Frontmatter{text.substr(yaml_start, line_start - yaml_start),
                         text.substr(line_end + 1)};
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

YAML::Node frontmatter_value(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // Not Node::operator=: assigning to a bound node rewrites the node it is
  // bound to.
  std::optional<YAML::Node> found;
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) found.emplace(entry.second);
  }
  return found.value_or(YAML::Node(YAML::NodeType::Undefined));
}

}  // namespace halvora
