// A plain HTTP/1.1 client for tests of the web server: one request per
// connection over 127.0.0.1, headers exactly as given (a Host header is
// added only when none is), so hostile requests can be written as easily
// as ordinary ones. Every read and write gives up after a time limit, so a
// server that never answers fails the test instead of hanging it.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::testing {

struct HttpAnswer {
  int status = 0;                              // 0: no answer (closed, reset or timed out)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  boost::json::value json() const;  // null when the body is not JSON
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const Headers& headers = {}, const std::string& body = "");

inline HttpAnswer http_get(unsigned short port, const std::string& target,
                           const Headers& headers = {}) {
  return http_request(port, "GET", target, headers);
}

// Sends `bytes` as they are and reads until the server closes the
// connection or `limit` passes, or, with `until`, until that text has come
// (then this side closes); what came back, and whether the server closed.
// With `read_after`, nothing is read until that long after the request went.
std::pair<std::string, bool> send_raw(unsigned short port, const std::string& bytes,
                                      std::chrono::milliseconds limit,
                                      std::string_view until = {},
                                      std::chrono::milliseconds read_after = {});

// A port on 127.0.0.1 that nothing listened on a moment ago.
unsigned short free_port();

}  // namespace halvora::testing
