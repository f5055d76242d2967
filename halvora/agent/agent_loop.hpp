// The heart of the monitor: after a start-up sequence, a collection loop
// gathers new observations every few seconds and an integration loop folds
// the unintegrated ones into the wiki every few minutes, both on one event
// loop. Blocking work (collection, reading the log, model calls, applying
// updates, searches, file writes) runs on a worker pool; the loop thread
// only sequences. Every failing step is logged and skipped; the loops carry
// on. Logger "halvora.agent.loop".
//
// The event loop, its worker pool and its timers live in the source file:
// this header is included by the command line and stays free of Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "halvora/base/result.hpp"

namespace halvora {

class Observer;
class ProcessServices;
struct MonitorHooks;

// Waits between cycles. The real one is a timer that stop() interrupts.
// A test passes a function that records the wait; the loop then only lets
// the event loop's other work run once instead of waiting.
using Sleeper = std::function<void(std::chrono::duration<double>)>;

// How this loop runs; what it works with comes from the process's services.
struct LoopOptions {
  // Links to other subsystems (monitor_hooks.hpp); null: none in this build.
  std::shared_ptr<const MonitorHooks> hooks;
  Sleeper sleeper;  // empty: real timers
  // SIGINT and SIGTERM stop the loop (a second one ends the process).
  bool stop_on_signals = false;
  std::size_t worker_threads = 4;
  // How long a stop waits for background tasks and workers before it
  // abandons them.
  std::chrono::duration<double> stop_grace{5.0};
};

class AgentLoop {
 public:
  // The settings, model client, contact index, wiki and seams come from
  // `services`; both it and `collector` must outlive the loop.
  AgentLoop(ProcessServices& services, Observer& collector, LoopOptions options = {});
  // Waits for work still running on the workers.
  ~AgentLoop();
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // The start-up sequence, then the loops, until stop(). Blocks the calling
  // thread, which becomes the event loop. Returns once every task has ended
  // and the workers are idle, so nothing is left half-written; or, when
  // work ignored the stop for stop_grace, once that work has been abandoned:
  // a failure naming it. Blocking work cannot be taken back from a worker,
  // so after such a failure the caller should end the process instead of
  // destroying the loop, which would wait for that work.
  [[nodiscard]] Status run();

  // Ends the loops at their next turn: wakes sleeping loops, cancels model
  // calls in flight (a cycle interrupted this way keeps its marker, so its
  // observations are read again at the next start) and asks background
  // tasks to stop. Safe from any thread.
  void stop();

  bool running() const;

  // One cycle each, run to its end on this loop's event loop from the
  // calling thread; an exception the cycle lets out reaches the caller. For
  // tests and tools; never while run() runs.
  void run_collection_cycle();
  void run_integration_cycle();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora
