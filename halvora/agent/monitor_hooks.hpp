// The monitor's links to the work of other subsystems: start-up health
// checks, the reflection pass, first-run onboarding, the meeting poll loop,
// goal actions and the goals file. Each link is optional; the monitor runs
// without an empty one, says so once at start, and otherwise behaves as if
// that work had nothing to do.
//
// Plain functions are blocking and run on the monitor's worker threads;
// coroutines run on its event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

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
  std::function<void()> report_health_checks;
  // Whether a reflection slot has passed without a reflection.
  std::function<bool()> should_run_reflection;
  std::function<ReflectionOutcome()> run_reflection;
  // The onboarding steps not yet done, in running order.
  std::function<std::vector<PendingStep>()> pending_onboarding_steps;
  // Runs every pending step over `days` of history, applying updates under
  // the given wiki lock; returns the names of the steps run.
  std::function<boost::asio::awaitable<std::vector<std::string>>(int days, AsyncMutex& wiki_lock,
                                                                 const GeminiClient& gemini)>
      run_all_pending_steps;
  // Runs until the process ends.
  std::function<boost::asio::awaitable<void>()> meeting_poll_loop;
  // Executes a reply's goal actions; returns how many were executed.
  std::function<int(const boost::json::array& actions)> execute_goal_actions;
  // Applies one reply's tasks_update to goals.md; returns items changed.
  std::function<int(const boost::json::object& tasks_update)> apply_tasks_update;
};

}  // namespace halvora
