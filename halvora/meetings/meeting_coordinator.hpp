// Notices when the user is in, or about to join, a calendar meeting with
// other people and offers to record it by writing meeting_prompt.json, which
// the menu-bar app reads through the web server. It never starts or stops a
// recording, and withdraws the offer when the meeting is over or a
// recording runs. Runs in the monitor as a background task. Logger
// "halvora.meeting_coordinator".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "halvora/core/config.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// The first real meeting of the calendar (in its start order) that runs now
// or starts within `lookahead_minutes`, as the prompt object: event_id,
// title, attendees, start, end, video_link, status ("active" or
// "imminent"). nullopt when there is none or the calendar cannot be read.
std::optional<boost::json::object> get_active_or_imminent_meeting(ProcessRunner& runner,
                                                                  const Clock& clock,
                                                                  int lookahead_minutes = 1);

// The uri of the event's first video entry point; empty without one.
std::string extract_video_link(const boost::json::object& event);

// One coordinator per monitor: it remembers the event it last offered, so a
// banner the user dismissed does not come back for the same meeting.
class MeetingCoordinator {
 public:
  static constexpr int kLookaheadMinutes = 5;

  // The references must outlive the coordinator.
  MeetingCoordinator(const Config& config, ProcessRunner& runner, const Clock& clock)
      : config_(config), runner_(runner), clock_(clock) {}

  // One look at the calendar and the two files. Never throws: a failure is
  // logged as "Meeting poll cycle error" and the next cycle tries again.
  void poll_cycle();

 private:
  void offer_or_withdraw();

  const Config& config_;
  ProcessRunner& runner_;
  const Clock& clock_;
  std::optional<std::string> last_prompted_event_id_;
};

// The monitor's meeting poll loop: a cycle at once, then one every
// `interval`, each on a worker thread of its own (the calendar query blocks
// for as long as `gws` takes), until the stop token is set or the wait is
// cancelled.
std::function<boost::asio::awaitable<void>(const CancelToken& stop)> make_meeting_poll_loop(
    const Config& config, ProcessRunner& runner, const Clock& clock,
    std::chrono::milliseconds interval = std::chrono::seconds(30));

}  // namespace halvora
