#include "halvora/web/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/none.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLoggerName = "halvora.web.server";
// Far above what any client of this server sends; a bigger header is hostile.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A refused body is read and dropped up to this much before the connection
// closes, so the client sees the answer instead of a reset.
constexpr std::size_t kDrainLimit = std::size_t{64} << 20;

using Parser = http::request_parser<http::string_body>;

std::optional<std::string_view> field(const Parser::value_type& header, http::field name) {
  const auto found = header.find(name);
  if (found == header.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

HttpRequest to_request(const Parser::value_type& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  auto [path, query] =
      split_target(std::string_view(message.target().data(), message.target().size()));
  request.path = std::move(path);
  request.query = std::move(query);
  request.content_type = std::string(field(message, http::field::content_type).value_or(""));
  request.body = message.body();
  return request;
}

// What to answer, and whether the connection stays open after it.
struct Answer {
  HttpReply reply;
  bool keep_alive = false;
};

asio::awaitable<std::optional<Answer>> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              Parser& parser, const SessionSettings& settings,
                                              const RouteTable& routes, WorkerPool& pool) {
  const Parser::value_type& header = parser.get();
  const GuardedHeaders guarded{field(header, http::field::host), field(header, http::field::origin),
                               field(header, http::field::authorization)};
  if (std::optional<Rejection> rejected = check_request(guarded, settings.guard)) {
    co_return Answer{error_reply(rejected->status, rejected->detail), false};
  }
  if (const auto length = parser.content_length(); length && *length > settings.max_body_bytes) {
    co_return Answer{error_reply(413, "Request body too large"), false};
  }
  parser.body_limit(settings.max_body_bytes);
  if (!parser.is_done() &&
      beast::iequals(field(header, http::field::expect).value_or(""), "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, header.version()};
    if (auto [ec, sent] = co_await http::async_write(stream, go_on, kUseTuple); ec) {
      co_return std::nullopt;
    }
  }
  if (auto [ec, read] = co_await http::async_read(stream, buffer, parser, kUseTuple); ec) {
    if (ec == http::error::body_limit) {
      co_return Answer{error_reply(413, "Request body too large"), false};
    }
    co_return std::nullopt;  // the client went away or timed out mid-body
  }
  // Captured by reference: a lambda that owns strings, made inside a
  // co_await expression, is destroyed twice by GCC 12.
  const HttpRequest request = to_request(parser.get());
  const RouteTable* table = &routes;
  const HttpRequest* asked = &request;
  HttpReply reply = co_await on_pool(pool, [table, asked] { return table->dispatch(*asked); });
  co_return Answer{std::move(reply), parser.get().keep_alive()};
}

// Writes the answer; whether it went out.
asio::awaitable<bool> send(beast::tcp_stream& stream, const HttpReply& reply, unsigned version,
                           bool keep_alive, std::chrono::milliseconds timeout) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::content_type, reply.content_type);
  if (reply.status == 401) response.set(http::field::www_authenticate, "Bearer");
  response.keep_alive(keep_alive);
  response.body() = reply.body;
  response.prepare_payload();
  stream.expires_after(timeout);
  auto [ec, sent] = co_await http::async_write(stream, response, kUseTuple);
  co_return !ec;
}

// Half-closes and reads what the client still sends, within the time limit,
// so an answer sent before its body was read is not lost to a reset.
asio::awaitable<void> close_gently(beast::tcp_stream& stream, std::chrono::milliseconds timeout) {
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(timeout);
  std::vector<char> sink(64 * 1024);
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
    drained += got;
  }
  stream.socket().close(ignored);
}

// The pieces of a streamed body, handed from the worker that makes them to
// the event loop that writes them.
struct StreamPipe {
  std::mutex mutex;
  std::deque<std::string> pieces;
  bool finished = false;
};

// Starts the producer on a worker; each piece it writes, and its end, wake
// `waker` on the event loop. The producer holds the pipe but not the
// timer, so it may outlive the connection and finish its work alone.
void start_producer(WorkerPool& pool, const StreamProducer& producer,
                    const std::shared_ptr<StreamPipe>& pipe, const asio::any_io_executor& loop,
                    const std::weak_ptr<asio::steady_timer>& waker) {
  const auto wake = [loop, waker] {
    asio::post(loop, [waker] {
      if (const std::shared_ptr<asio::steady_timer> timer = waker.lock()) timer->cancel();
    });
  };
  asio::post(pool.executor(), [count = std::make_shared<WorkerPool::JobCount>(pool), producer, pipe,
                               wake] {
    const StreamWriter write = [&pipe, &wake](std::string piece) {
      {
        const std::lock_guard lock(pipe->mutex);
        pipe->pieces.push_back(std::move(piece));
      }
      wake();
    };
    try {
      producer(write);
    } catch (const std::exception& e) {
      get_logger(kLoggerName)->error("A streamed answer ended by an error: {}", e.what());
    }
    {
      const std::lock_guard lock(pipe->mutex);
      pipe->finished = true;
    }
    wake();
  });
}

// Counts one stream as sending while it lives.
class SendingCount {
 public:
  explicit SendingCount(std::size_t& count) : count_(count) { ++count_; }
  ~SendingCount() { --count_; }
  SendingCount(const SendingCount&) = delete;
  SendingCount& operator=(const SendingCount&) = delete;

 private:
  std::size_t& count_;
};

// Sends the header, then every piece as it comes, until the producer ends
// or the client goes away; the producer runs to its end either way.
asio::awaitable<void> send_stream(beast::tcp_stream& stream, const HttpReply& reply,
                                  unsigned version, const SessionWorkers& workers,
                                  std::chrono::milliseconds timeout) {
  const auto loop = co_await asio::this_coro::executor;
  auto waker = std::make_shared<asio::steady_timer>(loop);
  auto pipe = std::make_shared<StreamPipe>();
  std::optional<SendingCount> sending(std::in_place, workers.streams_sending);
  start_producer(workers.streams, reply.stream, pipe, loop, waker);

  http::response<http::empty_body> head{static_cast<http::status>(reply.status), version};
  head.set(http::field::content_type, reply.content_type);
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  stream.expires_after(timeout);
  auto [head_ec, head_sent] = co_await http::async_write_header(stream, serializer, kUseTuple);
  if (head_ec) co_return;
  for (;;) {
    std::deque<std::string> ready;
    bool finished = false;
    {
      const std::lock_guard lock(pipe->mutex);
      ready.swap(pipe->pieces);
      finished = pipe->finished;
    }
    if (ready.empty() && !finished) {
      // Nothing is waiting, and nothing yields between this look and the
      // wait, so a wake-up can only come after the wait has begun (a wake-up
      // that came during a write is seen by the look instead).
      // Between pieces the model may think for minutes; only writes are timed.
      stream.expires_never();
      waker->expires_at(asio::steady_timer::time_point::max());
      co_await waker->async_wait(kUseTuple);
      continue;
    }
    for (const std::string& piece : ready) {
      stream.expires_after(timeout);
      if (auto [ec, sent] = co_await asio::async_write(stream, asio::buffer(piece), kUseTuple);
          ec) {
        co_return;
      }
    }
    if (finished) break;
  }
  sending.reset();
  co_await close_gently(stream, timeout);
}

}  // namespace

asio::awaitable<void> serve_session(asio::ip::tcp::socket socket, const SessionSettings& settings,
                                    const RouteTable& routes, SessionWorkers workers) {
  const auto log = get_logger(kLoggerName);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The size is judged after the guard, so a refused request learns
    // only that it was refused.
    parser.body_limit(boost::none);
    stream.expires_after(settings.timeout);
    if (auto [ec, read] = co_await http::async_read_header(stream, buffer, parser, kUseTuple); ec) {
      if (ec == http::error::header_limit) {
        log->info("Refused a request header over {} bytes", kHeaderLimit);
        if (co_await send(stream, error_reply(431, "Request header too large"), 11, false,
                          settings.timeout)) {
          co_await close_gently(stream, settings.timeout);
        }
        co_return;
      }
      break;  // closed, timed out, or not HTTP: nothing to answer
    }
    const std::string method(parser.get().method_string());
    const std::string target(parser.get().target());
    std::optional<Answer> answered =
        co_await answer(stream, buffer, parser, settings, routes, workers.handlers);
    if (!answered) break;
    const auto& [reply, keep_alive] = *answered;
    log->info("{} {} {}", method, target.substr(0, target.find('?')), reply.status);
    if (reply.stream) {
      co_await send_stream(stream, reply, parser.get().version(), workers, settings.timeout);
      co_return;
    }

    if (!co_await send(stream, reply, parser.get().version(), keep_alive, settings.timeout)) break;
    if (!keep_alive) {
      co_await close_gently(stream, settings.timeout);
      co_return;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace halvora
