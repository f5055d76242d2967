#include "halvora/web/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <utility>

#include "halvora/core/logging.hpp"
#include "halvora/runtime/worker_pool.hpp"
#include "halvora/web/api_routes.hpp"
#include "halvora/web/chat_route.hpp"
#include "halvora/web/conversation_store.hpp"
#include "halvora/web/recording_routes.hpp"
#include "halvora/web/session.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kLoggerName = "halvora.web.server";
// After a failed accept (too many open files), a pause before the next try
// instead of a busy loop.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often a stop looks whether the streams in flight have ended.
constexpr std::chrono::milliseconds kDrainPoll{20};

tcp::acceptor listen_on_loopback(asio::io_context& io, unsigned short port) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

}  // namespace

struct WebServer::Impl {
  Impl(ProcessServices& services, const WebOptions& chosen)
      : options(chosen),
        acceptor(listen_on_loopback(io, chosen.port)),
        conversation(services.config().CONVERSATION_PATH),
        settings{GuardSettings{acceptor.local_endpoint().port(), services.config().WEB_TOKEN},
                 chosen.timeout, chosen.max_body_bytes},
        pool(chosen.workers),
        stream_pool(chosen.stream_workers) {
    add_api_routes(routes, services, conversation);
    add_chat_route(routes, services, conversation, cancelled);
    add_recording_routes(routes, services, conversation);
  }

  ~Impl() {
    // Jobs still on the workers refer to sessions' frames, which go with
    // the event loop: they must end first.
    io.stop();
    pool.join();
    stream_pool.join();
  }

  // On the event loop: no new connections; the streams in flight finish,
  // or are cut short once the grace has passed, then the loop ends.
  void begin_stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    asio::co_spawn(io, drain_streams(), asio::detached);
  }

  asio::awaitable<void> drain_streams() {
    const auto log = get_logger(kLoggerName);
    const auto grace_ends = std::chrono::steady_clock::now() + options.stop_grace;
    asio::steady_timer tick(io);
    while (streams_sending > 0 || !stream_pool.wait_idle(std::chrono::seconds(0))) {
      if (!cancelled.cancelled() && std::chrono::steady_clock::now() >= grace_ends) {
        log->info("Stopping: cancelling the model calls of the chats still running");
        cancelled.cancel();
      }
      tick.expires_after(kDrainPoll);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    io.stop();
  }

  asio::awaitable<void> accept_loop() {
    const auto log = get_logger(kLoggerName);
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        log->warn("Failed to accept a connection: {}", ec.message());
        pause.expires_after(kAcceptRetry);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(io,
                     serve_session(std::move(socket), settings, routes,
                                   SessionWorkers{pool, stream_pool, streams_sending}),
                     [log](const std::exception_ptr& failure) {
                       if (!failure) return;
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         log->error("A connection ended by an error: {}", e.what());
                       }
                     });
    }
  }

  WebOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  ConversationStore conversation;
  RouteTable routes;
  SessionSettings settings;
  WorkerPool pool;
  WorkerPool stream_pool;
  std::size_t streams_sending = 0;  // on the event loop
  bool stopping = false;            // on the event loop
  CancelToken cancelled;
};

WebServer::WebServer(ProcessServices& services, WebOptions options)
    : impl_(std::make_unique<Impl>(services, options)) {}

WebServer::~WebServer() = default;

unsigned short WebServer::port() const { return impl_->settings.guard.port; }

RouteTable& WebServer::routes() { return impl_->routes; }

void WebServer::run() {
  Impl& impl = *impl_;
  asio::signal_set signals(impl.io);
  if (impl.options.stop_on_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.async_wait([&impl, &signals](const boost::system::error_code& ec, int) {
      if (ec) return;
      impl.begin_stop();
      signals.async_wait([&impl](const boost::system::error_code& again, int) {
        if (!again) impl.io.stop();
      });
    });
  }
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.io.run();
}

void WebServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

const CancelToken& WebServer::cancelled() const { return impl_->cancelled; }

int run_web(ProcessServices& services, unsigned short port, std::ostream& out) {
  register_secret(services.config().WEB_TOKEN);
  WebServer server(services, WebOptions{.port = port, .stop_on_signals = true});
  out << "Halvora: http://localhost:" << server.port() << std::endl;
  server.run();
  return 0;
}

}  // namespace halvora
