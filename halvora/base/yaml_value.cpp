#include "halvora/base/yaml_value.hpp"

#include <cstdlib>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "halvora/base/utf8.hpp"

namespace halvora {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
  for (std::string_view t : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Digits of the given base with YAML 1.1's "_" separators; overflow fails.
std::optional<std::int64_t> digits(std::string_view s, int base, bool negative) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    const auto ubase = static_cast<std::uint64_t>(base);
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / ubase) {
      return std::nullopt;
    }
    value = value * ubase + static_cast<std::uint64_t>(d);
    any = true;
  }
  if (!any) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value > limit + (negative ? 1u : 0u)) return std::nullopt;
  if (negative) return value == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> int_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '_') return std::nullopt;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return digits(s.substr(2), 16, negative);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') return digits(s.substr(2), 2, negative);
  if (s.size() > 1 && s[0] == '0') return digits(s.substr(1), 8, negative);
  return digits(s, 10, negative);
}

std::optional<double> float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // YAML 1.1 floats need a '.', and an exponent needs its sign: "1e3" is text.
  std::string cleaned;
  std::size_t i = 0;
  bool mantissa_digit = false;
  while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_')) {
    if (body[i] != '_') {
      cleaned += body[i];
      mantissa_digit = true;
    }
    ++i;
  }
  if (i >= body.size() || body[i] != '.') return std::nullopt;
  cleaned += body[i++];
  while (i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_')) {
    if (body[i] != '_') {
      cleaned += body[i];
      mantissa_digit = true;
    }
    ++i;
  }
  if (!mantissa_digit) return std::nullopt;
  if (i < body.size()) {
    // An exponent is "e", a sign and at least one digit.
    if ((body[i] != 'e' && body[i] != 'E') || i + 2 >= body.size() ||
        (body[i + 1] != '+' && body[i + 1] != '-')) {
      return std::nullopt;
    }
    cleaned += 'e';
    cleaned += body[i + 1];
    i += 2;
    for (; i < body.size(); ++i) {
      if (body[i] < '0' || body[i] > '9') return std::nullopt;
      cleaned += body[i];
    }
  }
  const double value = std::strtod(cleaned.c_str(), nullptr);
  return negative ? -value : value;
}

void brief(const YAML::Node& node, std::string& out, std::size_t budget, int depth) {
  if (out.size() >= budget) return;
  if (depth > 8) {
    out += "...";
    return;
  }
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out += "null";
      return;
    case YAML::NodeType::Scalar:
      out += node.Scalar();
      return;
    case YAML::NodeType::Sequence: {
      out += '[';
      bool first = true;
      for (const YAML::Node& item : node) {
        if (out.size() >= budget) break;
        if (!first) out += ", ";
        first = false;
        brief(item, out, budget, depth + 1);
      }
      out += ']';
      return;
    }
    case YAML::NodeType::Map: {
      out += '{';
      bool first = true;
      for (const auto& item : node) {
        if (out.size() >= budget) break;
        if (!first) out += ", ";
        first = false;
        brief(item.first, out, budget, depth + 1);
        out += ": ";
        brief(item.second, out, budget, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

YamlKind yaml_kind(const YAML::Node& node) {
  if (!node.IsDefined()) return YamlKind::kUndefined;
  switch (node.Type()) {
    case YAML::NodeType::Undefined: return YamlKind::kUndefined;
    case YAML::NodeType::Null: return YamlKind::kNull;
    case YAML::NodeType::Sequence: return YamlKind::kSequence;
    case YAML::NodeType::Map: return YamlKind::kMap;
    case YAML::NodeType::Scalar: break;
  }
  // "?" marks a plain scalar; quoted ones carry "!", explicit tags their name.
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "!" || tag == kStrTag) return YamlKind::kString;
  if (tag != "?" && !tag.empty()) {
    if (tag == "tag:yaml.org,2002:int" && int_text(text)) return YamlKind::kInt;
    if (tag == "tag:yaml.org,2002:float" && float_text(text)) return YamlKind::kFloat;
    if (tag == "tag:yaml.org,2002:bool" && bool_text(text)) return YamlKind::kBool;
    if (tag == "tag:yaml.org,2002:null") return YamlKind::kNull;
    return YamlKind::kString;
  }
  if (is_null_text(text)) return YamlKind::kNull;
  if (bool_text(text)) return YamlKind::kBool;
  if (int_text(text)) return YamlKind::kInt;
  if (float_text(text)) return YamlKind::kFloat;
  return YamlKind::kString;
}

const char* yaml_kind_name(YamlKind kind) {
  switch (kind) {
    case YamlKind::kUndefined: return "undefined";
    case YamlKind::kNull: return "null";
    case YamlKind::kBool: return "boolean";
    case YamlKind::kInt: return "integer";
    case YamlKind::kFloat: return "number";
    case YamlKind::kString: return "text";
    case YamlKind::kSequence: return "list";
    case YamlKind::kMap: return "mapping";
  }
  return "unknown";
}

std::optional<bool> yaml_bool(const YAML::Node& node) {
  if (yaml_kind(node) != YamlKind::kBool) return std::nullopt;
  return bool_text(node.Scalar());
}

std::optional<std::int64_t> yaml_int(const YAML::Node& node) {
  if (yaml_kind(node) != YamlKind::kInt) return std::nullopt;
  return int_text(node.Scalar());
}

std::optional<double> yaml_float(const YAML::Node& node) {
  const YamlKind kind = yaml_kind(node);
  if (kind == YamlKind::kInt) return static_cast<double>(*int_text(node.Scalar()));
  if (kind == YamlKind::kFloat) return float_text(node.Scalar());
  return std::nullopt;
}

std::optional<std::string> yaml_string(const YAML::Node& node) {
  if (yaml_kind(node) != YamlKind::kString) return std::nullopt;
  return node.Scalar();
}

std::optional<YAML::Node> parse_yaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception&) {
    // Malformed YAML, or nesting past yaml-cpp's depth guard.
    return std::nullopt;
  }
}

std::string yaml_brief(const YAML::Node& node, std::size_t max_chars) {
  std::string out;
  brief(node, out, max_chars, 0);
  if (count_code_points(out) > max_chars) out = truncate_code_points(out, max_chars) + "...";
  return out;
}

}  // namespace halvora
