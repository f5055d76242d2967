// UTF-8 helpers. Text from outside (logs, pages, databases, model replies)
// may hold invalid bytes; the system never throws on them, it replaces them.
// "Characters" below are Unicode code points, as a person counting letters
// would count them, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvora {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid subsequence by U+FFFD (the Unicode
// standard's "maximal subpart" practice). Valid input is returned unchanged.
std::string sanitize_utf8(std::string_view bytes);

// Number of code points in (sanitised) UTF-8 text; each invalid subsequence
// counts as the one U+FFFD it would become.
std::size_t count_code_points(std::string_view utf8);

// The first max_chars code points of the text; never splits a character.
// Invalid bytes in the kept part come back as U+FFFD.
std::string truncate_code_points(std::string_view utf8, std::size_t max_chars);

// Appends the UTF-8 encoding of one code point (U+FFFD for invalid ones).
void append_utf8(std::string& out, char32_t code_point);

// One step through UTF-8 text: the character at the start of `bytes` and how
// many bytes it takes. A maximal invalid subsequence reads as U+FFFD with
// valid == false and its own length, so stepping through text this way sees
// exactly the characters sanitize_utf8 would produce. Only empty input gives
// length 0.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8(std::string_view bytes);

}  // namespace halvora
