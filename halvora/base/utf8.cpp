#include "halvora/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace halvora {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Most text the system reads is ASCII; skipping it eight bytes at a time keeps
// a million-line log cheap to check.
std::size_t ascii_run(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof(word));
    if ((word & kHighBits) != 0) {
      break;
    }
    i += sizeof(word);
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
  }
  return i;
}

// Byte offset of the first invalid subsequence, or npos.
std::size_t first_invalid(std::string_view bytes) {
  std::size_t i = 0;
  while (true) {
    i += ascii_run(bytes.substr(i));
    if (i == bytes.size()) {
      return std::string_view::npos;
    }
    const Utf8Char c = decode_utf8(bytes.substr(i));
    if (!c.valid) {
      return i;
    }
    i += c.length;
  }
}

}  // namespace

Utf8Char decode_utf8(std::string_view bytes) {
  if (bytes.empty()) {
    return {0, 0, false};
  }
  const auto byte = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // The second byte's range is what rules out overlong forms, surrogates and
  // values above U+10FFFF; later continuation bytes are always 80..BF.
  std::size_t continuations = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    code_point = lead & 0x0FU;
    if (lead == 0xE0) {
      second_low = 0xA0;
    } else if (lead == 0xED) {
      second_high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    code_point = lead & 0x07U;
    if (lead == 0xF0) {
      second_low = 0x90;
    } else if (lead == 0xF4) {
      second_high = 0x8F;
    }
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
      return {kReplacement, i, false};
    }
    code_point = (code_point << 6U) | (byte(i) & 0x3FU);
  }
  return {code_point, continuations + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid(bytes) == std::string_view::npos;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == std::string_view::npos) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + 2 * kReplacementUtf8.size());
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const std::size_t ascii = ascii_run(bytes.substr(i));
    out.append(bytes.substr(i, ascii));
    i += ascii;
    if (i == bytes.size()) {
      break;
    }
    const Utf8Char c = decode_utf8(bytes.substr(i));
    out.append(c.valid ? bytes.substr(i, c.length) : kReplacementUtf8);
    i += c.length;
  }
  return out;
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t ascii = ascii_run(utf8.substr(i));
    count += ascii;
    i += ascii;
    if (i < utf8.size()) {
      i += decode_utf8(utf8.substr(i)).length;
      ++count;
    }
  }
  return count;
}

std::string truncate_code_points(std::string_view utf8, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  bool valid = true;
  while (i < utf8.size() && chars < max_chars) {
    const std::size_t ascii = ascii_run(utf8.substr(i, max_chars - chars));
    chars += ascii;
    i += ascii;
    if (i < utf8.size() && chars < max_chars) {
      const Utf8Char c = decode_utf8(utf8.substr(i));
      valid = valid && c.valid;
      i += c.length;
      ++chars;
    }
  }
  // A character decodes from its own bytes only and the cut falls between
  // characters, so the kept prefix sanitises to exactly the ones counted.
  const std::string_view kept = utf8.substr(0, i);
  return valid ? std::string(kept) : sanitize_utf8(kept);
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = kReplacement;
  }
  const auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0U | (code_point >> 6U));
    put(0x80U | (code_point & 0x3FU));
  } else if (code_point < 0x10000) {
    put(0xE0U | (code_point >> 12U));
    put(0x80U | ((code_point >> 6U) & 0x3FU));
    put(0x80U | (code_point & 0x3FU));
  } else {
    put(0xF0U | (code_point >> 18U));
    put(0x80U | ((code_point >> 12U) & 0x3FU));
    put(0x80U | ((code_point >> 6U) & 0x3FU));
    put(0x80U | (code_point & 0x3FU));
  }
}

}  // namespace halvora
