// `halvora web`: the local HTTP API for the menu-bar app, on the loopback
// interface only. One event-loop thread reads and answers requests; every
// handler that blocks runs on a worker pool, so a slow request never stalls
// another. The HTTP library stays in the sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>

#include "halvora/app/process_services.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/web/route_table.hpp"

namespace halvora {

inline constexpr unsigned short kDefaultWebPort = 5055;

struct WebOptions {
  unsigned short port = kDefaultWebPort;  // 0: any free port
  // The longest a request may take to arrive and an idle connection may
  // stay open.
  std::chrono::milliseconds timeout{15000};
  std::size_t max_body_bytes = std::size_t{1} << 20;
  // Workers for the handlers that answer at once (status, search, history).
  std::size_t workers = 4;
  // Workers for streamed answers: a chat holds one for its whole length,
  // mostly waiting on the model. Beyond this many at once, chats wait.
  std::size_t stream_workers = 32;
  // How long a stop waits for the chats in flight to end by themselves
  // before their model calls are cancelled; their bookkeeping still runs.
  std::chrono::milliseconds stop_grace{10000};
  // Stop on SIGINT and SIGTERM (a second one ends run() at once).
  bool stop_on_signals = false;
};

class WebServer {
 public:
  // Listens on 127.0.0.1 at the port with the routes of this build (status,
  // contact search, chat history). Throws std::system_error when the port
  // cannot be taken. `services` must outlive the server.
  WebServer(ProcessServices& services, WebOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The port listened on (the chosen one for port 0).
  unsigned short port() const;

  // The route table; add routes only before run().
  RouteTable& routes();

  // Serves on the calling thread until stop() or a signal (see WebOptions).
  void run();

  // Stops taking connections, lets the streams in flight finish (their
  // model calls cancelled after the stop grace) and then ends run();
  // callable from any thread, also before run().
  void stop();

  // Set once a stop has waited out its grace; long work of a stream
  // (model calls) ends early when it is.
  const CancelToken& cancelled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Prints "Halvora: http://localhost:<port>" to `out` and serves until
// SIGINT or SIGTERM. Registers the web token as a secret first, so no log
// line ever shows it.
int run_web(ProcessServices& services, unsigned short port, std::ostream& out);

}  // namespace halvora
