// The heart of the monitor: after a start-up sequence, a collection loop
// gathers new observations every few seconds and an integration loop folds
// the unintegrated ones into the wiki every few minutes, both on one event
// loop. Blocking work (collection, reading the log, model calls, applying
// updates, searches) runs on a worker pool; the loop thread only sequences.
// Every failing step is logged and skipped; the loops carry on.
// Logger "halvora.agent.loop".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "halvora/agent/async.hpp"
#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/core/config.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/wiki/wiki_env.hpp"

namespace halvora {

// Waits between cycles. The real one is a timer that stop() interrupts;
// tests pass one that records the waits and returns at once.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::duration<double>)>;

// The first integration cycle waits this long after start-up.
inline constexpr std::chrono::seconds kFirstIntegrationDelay{30};

// The batch text of one integration call: "[timestamp] [source] sender:
// text" per record (text cut to 400 characters); beyond 200 records only the
// last 200, after a line saying how many older ones were left out.
std::string format_signals(const std::vector<boost::json::object>& records);

struct AgentLoopEnv {
  const Config& config;
  WikiEnv wiki;
  ContactIndex& contacts;
  MonitorHooks hooks;
  Sleeper sleeper;  // empty: real timers
  // SIGINT and SIGTERM stop the loop (a second one ends the process).
  bool stop_on_signals = false;
  std::size_t worker_threads = 4;
};

class AgentLoop {
 public:
  AgentLoop(GeminiClient& gemini, Observer& collector, AgentLoopEnv env);
  ~AgentLoop();
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // The start-up sequence, then the loops, until stop(). Blocks the calling
  // thread, which becomes the event loop; returns once every task has
  // ended and the workers are idle, so nothing is left half-written.
  void run();

  // Ends the loops at their next turn: wakes sleeping loops and cancels
  // model calls in flight (a cycle interrupted this way keeps its marker,
  // so its observations are read again at the next start). Safe from any
  // thread.
  void stop();

  boost::asio::io_context& io_context() { return io_; }
  bool running() const { return running_.load(); }

  // One cycle each, on this loop's event loop (tests drive them directly).
  boost::asio::awaitable<void> collection_cycle();
  boost::asio::awaitable<void> integration_cycle();

 private:
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> collection_loop();
  boost::asio::awaitable<void> integration_loop();
  boost::asio::awaitable<void> sleep(std::chrono::duration<double> duration);
  boost::asio::awaitable<bool> catch_up_reflection();
  boost::asio::awaitable<void> background_onboarding();
  boost::asio::awaitable<std::vector<boost::json::object>> triage(
      const std::vector<boost::json::object>& records);
  boost::asio::awaitable<std::string> wiki_context(const std::vector<boost::json::object>& kept);
  void retain_screenshot(const Observation& observation);
  void schedule_onboarding();
  void log_missing_hooks() const;
  bool stopping() const { return cancel_.cancelled(); }

  GeminiClient& gemini_;
  Observer& collector_;
  AgentLoopEnv env_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  AsyncMutex wiki_lock_;
  CancelToken cancel_;
  std::atomic<bool> running_{false};
  std::set<boost::asio::steady_timer*> sleeping_;  // touched on the loop thread only
};

}  // namespace halvora
