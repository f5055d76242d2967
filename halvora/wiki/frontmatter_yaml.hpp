// A page's frontmatter as the identity reader sees it: the YAML between a
// leading pair of "---" lines, and the top-level values in it. The identity
// reader and the guard that keeps model replies off the identity fields use
// these same two functions, so the guard judges exactly what the reader will
// later read.
#pragma once

#include <optional>
#include <string_view>

#include <yaml-cpp/node/node.h>

namespace halvora {

struct Frontmatter {
  std::string_view yaml;  // between the fence lines, each line ending in "\n"
  std::string_view body;  // everything after the closing fence line
};

// The text must open with a fence line ("---", trailing blanks and a
// carriage return allowed) and hold a later fence line that is itself ended
// by a line break, with at least one line between the two (the shape the
// wiki store recognises too). Both views point into `text`.
std::optional<Frontmatter> split_frontmatter(std::string_view text);

// The value of a top-level key, or an undefined node when the document is
// not a mapping or has no such key. Only the mapping's own entries are
// visited: a document whose aliases would expand enormously is never
// walked. A repeated key counts with its last value.
YAML::Node frontmatter_value(const YAML::Node& map, std::string_view key);

}  // namespace halvora
