#include "halvora/upkeep/email_addresses.hpp"

#include <cstddef>

namespace halvora {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_local_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

// The end of the longest domain at `start`: some domain characters, a dot,
// two or more letters; npos when there is none.
std::size_t domain_end(std::string_view text, std::size_t start) {
  std::size_t run = start;
  while (run < text.size() && is_domain_char(text[run])) ++run;
  // The last dot that leaves a non-empty head and at least two letters.
  for (std::size_t dot = run; dot-- > start + 1;) {
    if (text[dot] != '.') continue;
    std::size_t letters = dot + 1;
    while (letters < run && is_alpha(text[letters])) ++letters;
    if (letters - dot - 1 >= 2) return letters;
  }
  return std::string_view::npos;
}

// The next address at or after `from`: (start, end), or npos.
std::pair<std::size_t, std::size_t> next_address(std::string_view text, std::size_t from) {
  std::size_t at = text.find('@', from);
  while (at != std::string_view::npos) {
    std::size_t start = at;
    while (start > from && is_local_char(text[start - 1])) --start;
    if (start < at) {
      const std::size_t end = domain_end(text, at + 1);
      if (end != std::string_view::npos) return {start, end};
    }
    at = text.find('@', at + 1);
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::optional<std::string> first_email_address(std::string_view text) {
  const auto [start, end] = next_address(text, 0);
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::vector<std::string> email_addresses(std::string_view text) {
  std::vector<std::string> found;
  std::size_t from = 0;
  for (;;) {
    const auto [start, end] = next_address(text, from);
    if (start == std::string_view::npos) return found;
    found.emplace_back(text.substr(start, end - start));
    from = end;
  }
}

}  // namespace halvora
