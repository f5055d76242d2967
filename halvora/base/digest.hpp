// Message digests for naming things, never for security.
#pragma once

#include <string>
#include <string_view>

namespace halvora {

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace halvora
