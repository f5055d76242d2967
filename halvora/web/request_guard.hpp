// What every request must show before any route sees it. A browser page on
// any site can send requests to 127.0.0.1, so the server trusts neither the
// network position nor the browser: the Host header must name the loopback
// interface (a DNS-rebound name would not), an Origin, when sent, must be the
// server's own (cross-site pages always send one; the native app sends
// none), and with a token set, the request must carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora {

struct GuardSettings {
  unsigned short port = 0;
  std::string token;  // empty: no token asked for
};

// The request's headers that the guard looks at; nullopt when absent.
struct GuardedHeaders {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
};

struct Rejection {
  int status;  // 401 or 403
  std::string detail;
};

// nullopt when the request may go on. Hosts accepted: "localhost",
// "127.0.0.1" and "[::1]", each alone or with ":<port>" of this server;
// origins: "http://" and one of them with the port.
std::optional<Rejection> check_request(const GuardedHeaders& headers,
                                       const GuardSettings& settings);

}  // namespace halvora
