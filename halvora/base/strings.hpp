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

// Python's str.title() for display names made from slugs: each word's first
// letter upper case, the rest lower case; any character that is not a
// letter starts a new word. Only ASCII letters change case; other
// characters keep theirs and continue the word they stand in.
std::string title_case(std::string_view text);

// Python's repr() of a str, for log messages that quote outside values:
// single quotes unless the text holds a single quote and no double quote.
std::string py_repr(std::string_view text);

}  // namespace halvora
