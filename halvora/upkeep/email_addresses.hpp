// E-mail addresses in free text (mail headers, message bodies), found the
// way people write them: "Ada <ada@example.com>" or a bare address. The
// shape is local part of [A-Za-z0-9._%+-], "@", a domain of [A-Za-z0-9.-]
// ending in "." and two or more letters. A linear scan, so a hostile text
// cannot make it slow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

// The leftmost address in the text, as written.
std::optional<std::string> first_email_address(std::string_view text);

// Every address in the text, left to right, as written.
std::vector<std::string> email_addresses(std::string_view text);

}  // namespace halvora
