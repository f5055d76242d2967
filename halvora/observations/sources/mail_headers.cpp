#include "halvora/observations/sources/mail_headers.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"

namespace halvora {
namespace {

// ---- Encoded words (RFC 2047) ----------------------------------------------

enum class Charset { kUnknown, kUtf8, kLatin1, kAscii };

Charset charset_of(std::string_view name) {
  // "UTF-8*en": RFC 2231 lets a language follow the charset.
  const std::string lower = to_lower_ascii(name.substr(0, name.find('*')));
  if (lower == "utf-8" || lower == "utf8") return Charset::kUtf8;
  if (lower == "iso-8859-1" || lower == "iso8859-1" || lower == "iso_8859-1" || lower == "latin1" ||
      lower == "latin-1" || lower == "l1") {
    return Charset::kLatin1;
  }
  if (lower == "us-ascii" || lower == "ascii") return Charset::kAscii;
  return Charset::kUnknown;
}

std::optional<std::string> decode_q(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      bytes += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Missing padding is accepted, as every common reader does.
std::optional<std::string> decode_b(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return bytes;
}

std::string to_utf8(Charset charset, std::string_view bytes) {
  switch (charset) {
    case Charset::kUtf8:
      return sanitize_utf8(bytes);
    case Charset::kLatin1: {
      std::string out;
      for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
      return out;
    }
    case Charset::kAscii: {
      std::string out;
      for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
        } else {
          append_utf8(out, U'\uFFFD');
        }
      }
      return out;
    }
    case Charset::kUnknown:
      break;
  }
  return std::string(bytes);
}

struct EncodedWord {
  Charset charset;
  std::string bytes;   // decoded, still in the charset
  std::size_t length;  // of the word as written
};

// The encoded word at the start of `text`, when there is a well-formed one
// in a charset we know.
std::optional<EncodedWord> read_encoded_word(std::string_view text) {
  if (text.substr(0, 2) != "=?") return std::nullopt;
  const std::size_t charset_end = text.find('?', 2);
  if (charset_end == std::string_view::npos || charset_end == 2) return std::nullopt;
  const std::string_view charset_name = text.substr(2, charset_end - 2);
  if (charset_end + 2 >= text.size() || text[charset_end + 2] != '?') return std::nullopt;
  const char encoding = text[charset_end + 1];
  const std::size_t text_start = charset_end + 3;
  const std::size_t text_end = text.find('?', text_start);
  if (text_end == std::string_view::npos || text_end + 1 >= text.size() ||
      text[text_end + 1] != '=') {
    return std::nullopt;
  }
  const std::string_view encoded = text.substr(text_start, text_end - text_start);
  const auto has_space = [](std::string_view part) {
    return std::any_of(part.begin(), part.end(), [](char c) { return is_space(c); });
  };
  if (has_space(charset_name) || has_space(encoded)) return std::nullopt;
  const Charset charset = charset_of(charset_name);
  if (charset == Charset::kUnknown) return std::nullopt;

  std::optional<std::string> bytes;
  if (encoding == 'Q' || encoding == 'q') {
    bytes = decode_q(encoded);
  } else if (encoding == 'B' || encoding == 'b') {
    bytes = decode_b(encoded);
  }
  if (!bytes) return std::nullopt;
  return EncodedWord{charset, std::move(*bytes), text_end + 2};
}

// Undoes RFC 5322 folding: a line break before a space or tab goes.
std::string unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::size_t next = i;
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') next = i + 1;
    if ((value[next] == '\n' || value[next] == '\r') && next + 1 < value.size() &&
        (value[next + 1] == ' ' || value[next + 1] == '\t')) {
      i = next;
      continue;
    }
    out += value[i];
  }
  return out;
}

bool only_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_space(c); });
}

// ---- Dates (RFC 5322, section 3.3 and its obsolete forms) -----------------

// The text with every comment, nested ones included, turned into a space;
// nullopt when a comment is never closed.
std::optional<std::string> without_comments(std::string_view text) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) out += ' ';
      }
      continue;
    }
    if (c == '(') {
      ++depth;
    } else {
      out += c;
    }
  }
  if (depth > 0) return std::nullopt;
  return out;
}

// Words, with "," and ":" as tokens of their own.
std::vector<std::string> date_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (const char c : text) {
    if (is_space(c)) {
      flush();
    } else if (c == ',' || c == ':') {
      flush();
      tokens.emplace_back(1, c);
    } else {
      current += c;
    }
  }
  flush();
  return tokens;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int to_int(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

int index_of(std::string_view lower, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == lower) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// The zone's offset east of UTC in minutes.
std::optional<int> zone_offset(std::string_view token) {
  if (token.size() == 5 && (token[0] == '+' || token[0] == '-') && all_digits(token.substr(1))) {
    const int hours = to_int(token.substr(1, 2));
    const int minutes = to_int(token.substr(3, 2));
    if (hours > 23 || minutes > 59) return std::nullopt;
    const int offset = hours * 60 + minutes;
    return token[0] == '-' ? -offset : offset;
  }
  const std::string lower = to_lower_ascii(token);
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 10> kNamed = {{{"ut", 0},
                                                    {"gmt", 0},
                                                    {"est", -5},
                                                    {"edt", -4},
                                                    {"cst", -6},
                                                    {"cdt", -5},
                                                    {"mst", -7},
                                                    {"mdt", -6},
                                                    {"pst", -8},
                                                    {"pdt", -7}}};
  for (const Named& named : kNamed) {
    if (named.name == lower) return named.hours * 60;
  }
  // Military letters were defined with their signs reversed in RFC 822, so
  // RFC 5322 says to read them all as -0000.
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z' && lower[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::string decode_header_value(std::string_view value) {
  const std::string text = unfold(value);
  if (text.find("=?") == std::string::npos) return text;

  // Pieces of the value in order: plain text, or a run of adjacent encoded
  // words of one charset whose bytes are decoded together.
  struct Piece {
    std::string text;  // plain text, or the run's bytes
    std::optional<Charset> charset;
  };
  std::vector<Piece> pieces;
  std::size_t plain_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t found = text.find("=?", i);
    if (found == std::string::npos) break;
    std::optional<EncodedWord> word = read_encoded_word(std::string_view(text).substr(found));
    if (!word) {
      i = found + 1;
      continue;
    }
    const std::string_view between(text.data() + plain_start, found - plain_start);
    // White space between two encoded words is not part of the text.
    const bool after_word = !pieces.empty() && pieces.back().charset && only_blank(between);
    if (!after_word && !between.empty()) pieces.push_back({std::string(between), std::nullopt});
    if (after_word && *pieces.back().charset == word->charset) {
      pieces.back().text += word->bytes;
    } else {
      pieces.push_back({std::move(word->bytes), word->charset});
    }
    i = found + word->length;
    plain_start = i;
  }
  pieces.push_back({text.substr(plain_start), std::nullopt});

  std::string out;
  out.reserve(text.size());
  for (const Piece& piece : pieces) {
    out += piece.charset ? to_utf8(*piece.charset, piece.text) : piece.text;
  }
  return out;
}

std::optional<Instant> parse_mail_date(std::string_view text) {
  const std::optional<std::string> plain = without_comments(text);
  if (!plain) return std::nullopt;
  const std::vector<std::string> tokens = date_tokens(*plain);
  std::size_t at = 0;
  const auto next = [&]() -> std::string_view {
    return at < tokens.size() ? std::string_view(tokens[at++]) : std::string_view();
  };

  if (!tokens.empty() && index_of(to_lower_ascii(tokens[0]), kDays) >= 0) {
    at = 1;
    if (next() != ",") return std::nullopt;
  }
  const std::string_view day = next();
  const int month = index_of(to_lower_ascii(next()), kMonths);
  const std::string_view year_text = next();
  const std::string_view hour = next();
  if (next() != ":") return std::nullopt;
  const std::string_view minute = next();
  std::string_view second = "00";
  std::string_view zone = next();
  if (zone == ":") {
    second = next();
    zone = next();
  }
  if (at != tokens.size()) return std::nullopt;

  if (!all_digits(day) || day.size() > 2 || month < 0 || !all_digits(year_text) ||
      year_text.size() < 2 || year_text.size() > 4 || !all_digits(hour) || hour.size() > 2 ||
      !all_digits(minute) || minute.size() != 2 || !all_digits(second) || second.size() != 2) {
    return std::nullopt;
  }
  int year = to_int(year_text);
  if (year_text.size() == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_text.size() == 3) {
    year += 1900;
  } else if (year < 1900) {
    return std::nullopt;
  }
  const std::optional<int> offset = zone_offset(zone);
  if (!offset) return std::nullopt;
  const int hours = to_int(hour);
  const int minutes = to_int(minute);
  const int seconds = to_int(second);
  // 60 is a leap second; it rolls into the next minute.
  if (hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month + 1)),
                                         std::chrono::day(static_cast<unsigned>(to_int(day)))};
  if (!date.ok()) return std::nullopt;
  const auto wall = std::chrono::sys_days(date) + std::chrono::hours(hours) +
                    std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
  return std::chrono::time_point_cast<Micros>(wall - std::chrono::minutes(*offset));
}

}  // namespace halvora
