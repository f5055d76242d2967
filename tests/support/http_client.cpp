#include "tests/support/http_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <functional>
#include <vector>

#include "halvora/base/json.hpp"

namespace halvora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::chrono::seconds kIoLimit{30};

tcp::endpoint loopback(unsigned short port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

}  // namespace

boost::json::value HttpAnswer::json() const {
  return parse_json(body).value_or(boost::json::value(nullptr));
}

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const Headers& headers, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpAnswer answer;
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    request.insert(name, value);
    has_host = has_host || name == "Host";
  }
  if (!has_host) request.set(http::field::host, "localhost:" + std::to_string(port));
  request.set(http::field::connection, "close");
  request.body() = body;
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool answered = false;
  stream.expires_after(kIoLimit);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    // A refused body may cut the write short; the answer is read anyway.
    http::async_write(stream, request, [](beast::error_code, std::size_t) {});
    http::async_read(stream, buffer, response, [&](beast::error_code read_ec, std::size_t) {
      answered = !read_ec;
      beast::error_code ignored;
      stream.socket().close(ignored);
    });
  });
  io.run();
  if (!answered) return answer;
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

std::pair<std::string, bool> send_raw(unsigned short port, const std::string& bytes,
                                      std::chrono::milliseconds limit, std::string_view until,
                                      std::chrono::milliseconds read_after) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  asio::steady_timer pause(io);
  std::string got;
  bool closed = false;
  std::vector<char> chunk(4096);
  std::function<void()> read_more = [&] {
    stream.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      got.append(chunk.data(), n);
      if (!ec && !until.empty() && got.find(until) != std::string::npos) {
        stream.expires_never();
        stream.close();
        return;
      }
      if (!ec) return read_more();
      closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
  };
  stream.expires_after(limit);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    asio::async_write(stream, asio::buffer(bytes), [](beast::error_code, std::size_t) {});
    pause.expires_after(read_after);
    pause.async_wait([&](beast::error_code) { read_more(); });
  });
  io.run();
  return {got, closed};
}

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace halvora::testing
