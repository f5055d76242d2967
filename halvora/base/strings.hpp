// Small text helpers shared by every unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvora {

// ASCII white space, as C's isspace counts it.
bool is_space(char c);

std::string_view trim(std::string_view text);

// Splits on runs of white space (line breaks included) and joins the pieces
// with single spaces: "a \n\t b" -> "a b".
std::string collapse_whitespace(std::string_view text);

std::vector<std::string> split_whitespace(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);

// Every byte other than ASCII letters, digits, "-._~" and those in
// `also_plain` written as "%XX" (upper-case hex), as URLs want.
std::string percent_encode(std::string_view text, std::string_view also_plain = "");

// Every occurrence of `from` replaced by `to`, left to right in one pass: a
// replacement is never searched again, so `to` may contain `from`. An empty
// `from` leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Title case for display names made from slugs: each word's first
// letter upper case, the rest lower case; any character that is not a
// letter starts a new word. Only ASCII letters change case; other
// characters keep theirs and continue the word they stand in.
std::string title_case(std::string_view text);

// An outside value quoted for a log message: in single quotes, or in double
// quotes when the text holds a single quote and no double quote; backslash,
// the chosen quote and control characters escaped, so the value reads as one
// unambiguous token.
std::string quote_for_log(std::string_view text);

// Text as one log line shows it, with every character that would change how
// the line reads escaped: C0 controls and DEL as "\n", "\r", "\t", else
// "\x1b"; C1 controls (U+0080 to U+009F) and the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which make a
// terminal or an editor show the text in another order, as "\u0085",
// "\u202e"; a byte 0x80 to 0x9f outside valid UTF-8 (a C1 control in an
// 8-bit encoding) as "\x9b". Everything else, other invalid UTF-8 included,
// stays as it was.
std::string escape_for_log(std::string_view text);

}  // namespace halvora
