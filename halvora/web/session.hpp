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

// Serves the connection until the client closes it, an answer closes it,
// or it times out. `settings`, `routes` and `pool` must outlive it.
boost::asio::awaitable<void> serve_session(boost::asio::ip::tcp::socket socket,
                                           const SessionSettings& settings,
                                           const RouteTable& routes, WorkerPool& pool);

}  // namespace halvora
