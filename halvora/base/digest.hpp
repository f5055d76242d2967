// Message digests for naming things, never for security, and the Base64
// encodings of RFC 4648.
#pragma once

#include <string>
#include <string_view>

namespace halvora {

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Base64 with padding: the standard alphabet (section 4), and the URL-safe
// one ("-" and "_" for "+" and "/", section 5).
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace halvora
