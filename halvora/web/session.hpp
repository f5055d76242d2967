// One client connection: HTTP/1.1 requests read one after another, each
// checked by the request guard, sized, handed to the route table on a
// worker and answered. Included only by the server's sources (it carries
// Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "halvora/runtime/worker_pool.hpp"
#include "halvora/web/request_guard.hpp"
#include "halvora/web/route_table.hpp"

namespace halvora {

struct SessionSettings {
  GuardSettings guard;
  // The longest a request may take to arrive, and the longest an idle
  // connection is kept open, so slow or silent clients cannot hold it.
  std::chrono::milliseconds timeout;
  std::size_t max_body_bytes;
};

// Where a session's blocking work runs. A streamed answer (a chat) holds
// its worker for its whole length, mostly waiting on the model, so streams
// have workers of their own: many chats at once never leave a status
// request waiting.
struct SessionWorkers {
  WorkerPool& handlers;
  WorkerPool& streams;
  // Streamed answers not yet sent to their end, counted on the event loop,
  // so a stop can wait for their last pieces to go out.
  std::size_t& streams_sending;
};

// Serves the connection until the client closes it, an answer closes it,
// or it times out. `settings`, `routes` and the workers must outlive it.
boost::asio::awaitable<void> serve_session(boost::asio::ip::tcp::socket socket,
                                           const SessionSettings& settings,
                                           const RouteTable& routes, SessionWorkers workers);

}  // namespace halvora
