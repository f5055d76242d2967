#include "halvora/web/request_guard.hpp"

#include <array>
#include <string>

namespace halvora {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool is_loopback_host(std::string_view host, unsigned short port) {
  const std::string with_port = ":" + std::to_string(port);
  for (std::string_view name : kLoopbackNames) {
    if (host == name) return true;
    if (host.size() == name.size() + with_port.size() && host.starts_with(name) &&
        host.ends_with(with_port)) {
      return true;
    }
  }
  return false;
}

bool is_own_origin(std::string_view origin, unsigned short port) {
  for (std::string_view name : kLoopbackNames) {
    if (origin == "http://" + std::string(name) + ":" + std::to_string(port)) return true;
  }
  return false;
}

// Whether the texts are equal, in time that depends only on the length of
// `a` (the token), so the token cannot be guessed a character at a time.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  // Always walks the whole of `a`, whatever `b` holds.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char other = b.empty() ? '\0' : b[i % b.size()];
    difference |= static_cast<unsigned char>(a[i] ^ other);
  }
  return difference == 0;
}

}  // namespace

std::optional<Rejection> check_request(const GuardedHeaders& headers,
                                       const GuardSettings& settings) {
  if (!headers.host || !is_loopback_host(*headers.host, settings.port)) {
    return Rejection{403, "Host not allowed"};
  }
  if (headers.origin && !is_own_origin(*headers.origin, settings.port)) {
    return Rejection{403, "Origin not allowed"};
  }
  if (!settings.token.empty()) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view given = headers.authorization.value_or("");
    if (!given.starts_with(kScheme) ||
        !equal_in_constant_time(settings.token, given.substr(kScheme.size()))) {
      return Rejection{401, "Not authenticated"};
    }
  }
  return std::nullopt;
}

}  // namespace halvora
