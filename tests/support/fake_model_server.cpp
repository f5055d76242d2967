#include "tests/support/fake_model_server.hpp"

#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace halvora::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  return ec ? boost::json::value() : value;
}

namespace {

// The part shared between the test thread and the server thread.
struct Script {
  mutable std::mutex mutex;
  std::deque<ScriptedReply> replies;
  std::vector<RecordedRequest> recorded;
  FakeModelServer::Responder responder;

  ScriptedReply next_reply(RecordedRequest request) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(request));
    if (responder) {
      if (std::optional<ScriptedReply> reply = responder(recorded.back())) return std::move(*reply);
    }
    if (replies.empty()) {
      return FakeModelServer::error_reply(500, "INTERNAL",
                                          "fake model server: no scripted reply left");
    }
    ScriptedReply reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
};

RecordedRequest record(const http::request<http::string_body>& request) {
  RecordedRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = request.body();
  return out;
}

// One client connection: read a request, answer it (after the scripted
// delay), and go on while the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket socket, Script& script)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), script_(script) {}

  void read() {
    // Beast's default body limit (1 MiB) is below what an inline audio
    // chunk weighs; the service takes far more.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return;
                       self->request_ = self->parser_->release();
                       self->on_request();
                     });
  }

 private:
  void on_request() {
    reply_ = script_.next_reply(record(request_));
    if (reply_.delay.count() <= 0) return answer();
    timer_.expires_after(reply_.delay);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->answer();
    });
  }

  void answer() {
    boost::system::error_code ignored;
    if (reply_.drop_connection) {
      socket_.shutdown(Tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
      return;
    }
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply_.status));
    response_.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : reply_.headers) response_.set(name, value);
    response_.body() = reply_.body;
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->response_.keep_alive()) return self->read();
                        boost::system::error_code ignore;
                        self->socket_.shutdown(Tcp::socket::shutdown_both, ignore);
                      });
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  Script& script_;
  boost::beast::flat_buffer buffer_;
  static constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  ScriptedReply reply_;
};

}  // namespace

// Sessions refer to `script`, so it outlives `io`; the rest belongs to the
// background thread once it runs.
struct FakeModelServer::Impl {
  Script script;
  asio::io_context io;
  Tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), script)->read();
      accept();
    });
  }
};

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
  Tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(Tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping the loop abandons pending reads, writes and delays at once;
// destroying `io` afterwards closes every socket they held.
FakeModelServer::~FakeModelServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeModelServer::push(ScriptedReply reply) {
  std::lock_guard lock(impl_->script.mutex);
  impl_->script.replies.push_back(std::move(reply));
}

void FakeModelServer::respond_with(Responder responder) {
  std::lock_guard lock(impl_->script.mutex);
  impl_->script.responder = std::move(responder);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->script.mutex);
  return impl_->script.recorded;
}

ScriptedReply FakeModelServer::text_reply(std::string text, std::string finish_reason) {
  boost::json::object part{{"text", std::move(text)}};
  boost::json::object content{{"role", "model"}, {"parts", boost::json::array{part}}};
  boost::json::object candidate{{"content", std::move(content)},
                                {"finishReason", std::move(finish_reason)}};
  boost::json::object body{{"candidates", boost::json::array{candidate}}};
  ScriptedReply reply;
  reply.body = boost::json::serialize(body);
  return reply;
}

ScriptedReply FakeModelServer::parts_reply(boost::json::array parts) {
  boost::json::object content{{"role", "model"}, {"parts", std::move(parts)}};
  boost::json::object candidate{{"content", std::move(content)}};
  ScriptedReply reply;
  reply.body = boost::json::serialize(
      boost::json::object{{"candidates", boost::json::array{std::move(candidate)}}});
  return reply;
}

boost::json::object FakeModelServer::call_part(std::string_view name, boost::json::object args) {
  return boost::json::object{
      {"functionCall", boost::json::object{{"name", name}, {"args", std::move(args)}}}};
}

ScriptedReply FakeModelServer::error_reply(int status, std::string status_text, std::string message,
                                           boost::json::array details) {
  boost::json::object error{{"code", status},
                            {"message", std::move(message)},
                            {"status", std::move(status_text)},
                            {"details", std::move(details)}};
  boost::json::object body{{"error", std::move(error)}};
  ScriptedReply reply;
  reply.status = status;
  reply.body = boost::json::serialize(body);
  return reply;
}

}  // namespace halvora::testing
