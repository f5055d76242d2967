// Reading YAML values the way the settings and frontmatter were meant.
//
// yaml-cpp leaves scalars untyped. People write these files by hand and
// expect YAML 1.1 typing (what other tools reading the same vault apply):
// unquoted `yes`, `on`, `true` are booleans, unquoted `42` is a number,
// unquoted `~` or nothing is null, and anything quoted is text. These helpers
// resolve a node's kind once so callers can tell `self: true` from
// `self: "true"`, or a phone number typed as a bare number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/node/node.h>

namespace halvora {

enum class YamlKind { kUndefined, kNull, kBool, kInt, kFloat, kString, kSequence, kMap };

YamlKind yaml_kind(const YAML::Node& node);
const char* yaml_kind_name(YamlKind kind);

// Each gives a value only when the node is of that kind.
std::optional<bool> yaml_bool(const YAML::Node& node);
std::optional<std::int64_t> yaml_int(const YAML::Node& node);
std::optional<double> yaml_float(const YAML::Node& node);  // ints count too
std::optional<std::string> yaml_string(const YAML::Node& node);

// Parses a whole document; nullopt when it is not YAML. Never throws.
std::optional<YAML::Node> parse_yaml(std::string_view text);

// A short flow-style rendering for messages, at most max_chars characters.
// Bounded in time even for documents whose aliases would expand hugely.
std::string yaml_brief(const YAML::Node& node, std::size_t max_chars = 80);

}  // namespace halvora
