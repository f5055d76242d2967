// The monitor's links to the work of other subsystems: start-up health
// checks, the reflection pass, first-run onboarding, the meeting poll loop,
// goal actions and the goals file. Each link is optional; the monitor runs
// without an empty one, says so once at start, and otherwise behaves as if
// that work had nothing to do.
//
// Plain functions are blocking and run on the monitor's worker threads;
// coroutines run on its event loop. Every hook receives the monitor's stop
// token: once it is set the hook should return soon. The meeting poll loop,
// the catch-up reflection and background onboarding run as background
// tasks; one that is still running a few seconds after a stop is abandoned,
// so ignoring the token costs the hook its work, not the user a hung
// shutdown.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "halvora/platform/cancel.hpp"

namespace halvora {

class AsyncMutex;
class GeminiClient;

// What a reflection pass reports back to the monitor.
struct ReflectionOutcome {
  bool error = false;
  std::string skipped;  // "concurrent" when another pass was running
  std::size_t wiki_updates = 0;
  std::size_t thoughts_chars = 0;
};

// An onboarding step not yet done: its name and description.
using PendingStep = std::pair<std::string, std::string>;

struct MonitorHooks {
  // Runs the start-up checks and reports them.
  std::function<void(const CancelToken& stop)> report_health_checks;
  // Whether a reflection slot has passed without a reflection.
  std::function<bool(const CancelToken& stop)> should_run_reflection;
  std::function<ReflectionOutcome(const CancelToken& stop)> run_reflection;
  // The onboarding steps not yet done, in running order.
  std::function<std::vector<PendingStep>(const CancelToken& stop)> pending_onboarding_steps;
  // Runs every pending step over `days` of history, applying updates under
  // the given wiki lock; returns the names of the steps run.
  std::function<boost::asio::awaitable<std::vector<std::string>>(
      int days, AsyncMutex& wiki_lock, const GeminiClient& gemini, const CancelToken& stop)>
      run_all_pending_steps;
  // Runs until the stop token is set.
  std::function<boost::asio::awaitable<void>(const CancelToken& stop)> meeting_poll_loop;
  // Executes a reply's goal actions; returns how many were executed.
  std::function<int(const boost::json::array& actions, const CancelToken& stop)>
      execute_goal_actions;
  // Applies one reply's tasks_update to goals.md; returns items changed.
  std::function<int(const boost::json::object& tasks_update, const CancelToken& stop)>
      apply_tasks_update;
};

}  // namespace halvora
