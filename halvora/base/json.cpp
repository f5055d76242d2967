#include "halvora/base/json.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include "halvora/base/utf8.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

// Far deeper than any file the system writes, yet shallow enough that the
// recursive parser, writer and destructor never exhaust a small thread stack.
constexpr std::size_t kMaxDepth = 512;

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string_view view(json::string_view text) { return {text.data(), text.size()}; }

void append_unit_escape(std::string& out, char32_t unit) {
  const std::array<char, 6> escape = {'\\',
                                      'u',
                                      kHexDigits[(unit >> 12U) & 0xFU],
                                      kHexDigits[(unit >> 8U) & 0xFU],
                                      kHexDigits[(unit >> 4U) & 0xFU],
                                      kHexDigits[unit & 0xFU]};
  out.append(escape.data(), escape.size());
}

std::string_view short_escape(char32_t code_point) {
  switch (code_point) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return {};
  }
}

bool is_plain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Everything outside printable ASCII becomes an escape, and characters
// beyond the BMP become a UTF-16 surrogate pair.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain_end = i;
    while (plain_end < text.size() && is_plain(text[plain_end])) {
      ++plain_end;
    }
    out.append(text.substr(i, plain_end - i));
    i = plain_end;
    if (i == text.size()) {
      break;
    }
    const Utf8Char c = decode_utf8(text.substr(i));
    i += c.length;
    if (const std::string_view escape = short_escape(c.code_point); !escape.empty()) {
      out.append(escape);
    } else if (c.code_point > 0xFFFF) {
      const char32_t offset = c.code_point - 0x10000;
      append_unit_escape(out, 0xD800 + (offset >> 10U));
      append_unit_escape(out, 0xDC00 + (offset & 0x3FFU));
    } else {
      append_unit_escape(out, c.code_point);
    }
  }
  out.push_back('"');
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  out.append(buffer.data(), result.ptr);
}

// The shortest digits that read back as the same double, positional when the
// decimal exponent is in [-4, 16), scientific otherwise.
void append_double(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(number)) {
    out.append(number < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // Shortest scientific form, e.g. "-1.2345e+20": sign, one digit, optional
  // fraction, signed exponent of at least two digits, which is the written
  // scientific form already.
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(),
                                    static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e_pos = scientific.find('e');
  std::string_view exponent_text = scientific.substr(e_pos + 1);
  if (exponent_text.front() == '+') {
    exponent_text.remove_prefix(1);
  }
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (exponent < -4 || exponent >= 16) {
    out.append(scientific);
    return;
  }
  std::string_view mantissa = scientific.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  const char lead = mantissa.front();
  const std::string_view fraction = mantissa.size() > 2 ? mantissa.substr(2) : std::string_view();
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.push_back(lead);
    out.append(fraction);
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent);
  out.push_back(lead);
  out.append(fraction.substr(0, whole));
  if (fraction.size() < whole) {
    out.append(whole - fraction.size(), '0');
  }
  out.push_back('.');
  out.append(fraction.size() > whole ? fraction.substr(whole) : "0");
}

class Writer {
 public:
  // indent 0 writes one line with ", " between items; otherwise each item
  // gets its own line, indented by `indent` spaces per level.
  explicit Writer(std::size_t indent) : indent_(indent) {}

  std::string take() && { return std::move(out_); }

  void write(const json::value& value, std::size_t depth) {
    switch (value.kind()) {
      case json::kind::null:
        out_.append("null");
        break;
      case json::kind::bool_:
        out_.append(value.get_bool() ? "true" : "false");
        break;
      case json::kind::int64:
        append_integer(out_, value.get_int64());
        break;
      case json::kind::uint64:
        append_integer(out_, value.get_uint64());
        break;
      case json::kind::double_:
        append_double(out_, value.get_double());
        break;
      case json::kind::string:
        append_string(out_, view(value.get_string()));
        break;
      case json::kind::array:
        write_array(value.get_array(), depth);
        break;
      case json::kind::object:
        write_object(value.get_object(), depth);
        break;
    }
  }

 private:
  void write_array(const json::array& array, std::size_t depth) {
    if (array.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const json::value& item : array) {
      start_item(first, depth + 1);
      write(item, depth + 1);
      first = false;
    }
    line_break(depth);
    out_.push_back(']');
  }

  void write_object(const json::object& object, std::size_t depth) {
    if (object.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const json::key_value_pair& member : object) {
      start_item(first, depth + 1);
      append_string(out_, view(member.key()));
      out_.append(": ");
      write(member.value(), depth + 1);
      first = false;
    }
    line_break(depth);
    out_.push_back('}');
  }

  void start_item(bool first, std::size_t depth) {
    if (!first) {
      out_.append(indent_ == 0 ? ", " : ",");
    }
    line_break(depth);
  }

  void line_break(std::size_t depth) {
    if (indent_ == 0) {
      return;
    }
    out_.push_back('\n');
    out_.append(depth * indent_, ' ');
  }

  std::size_t indent_;
  std::string out_;
};

std::string dump_with_indent(const json::value& value, std::size_t indent) {
  Writer writer(indent);
  writer.write(value, 0);
  return std::move(writer).take();
}

}  // namespace

std::string dump_json(const json::value& value) { return dump_with_indent(value, 0); }

std::string dump_json_indented(const json::value& value) { return dump_with_indent(value, 2); }

// Boost.JSON rejects \u escapes of lone surrogates ("\ud800"), so such text
// gives nullopt; a lone surrogate has no UTF-8 form to keep anyway. It also
// rejects NaN and Infinity, which the writer emits for non-finite doubles.
std::optional<json::value> parse_json(std::string_view text) {
  std::string sanitized;
  if (!is_valid_utf8(text)) {
    sanitized = sanitize_utf8(text);
    text = sanitized;
  }
  json::parse_options options;
  options.max_depth = kMaxDepth;
  try {
    json::error_code error;
    json::value value = json::parse(json::string_view(text.data(), text.size()), error,
                                    json::storage_ptr(), options);
    if (error) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    // Even the error_code overload throws when a string or container exceeds
    // the parser's size limits or memory runs out; to a caller that is just
    // text it cannot read.
    return std::nullopt;
  }
}

std::optional<json::object> parse_json_object(std::string_view text) {
  std::optional<json::value> value = parse_json(text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return std::move(value->get_object());
}

std::optional<std::string_view> string_field(const boost::json::object& object,
                                             std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

std::string text_field(const boost::json::object& object, std::string_view key,
                       std::string_view fallback) {
  return std::string(string_field(object, key).value_or(fallback));
}

}  // namespace halvora
