#include "halvora/meetings/meeting_coordinator.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <exception>
#include <memory>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/meetings/meeting_files.hpp"
#include "halvora/observations/sources/calendar_source.hpp"
#include "halvora/runtime/worker_pool.hpp"

namespace halvora {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

constexpr int kLookbackHours = 2;
constexpr int kMaxEvents = 10;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.meeting_coordinator"); }

const json::object* object_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
}

json::object prompt_for(const json::object& event, const std::vector<Attendee>& attendees,
                        LocalTime start, LocalTime end, bool active) {
  json::array people;
  for (const Attendee& attendee : attendees) {
    people.push_back(json::object{{"name", attendee.name}, {"email", attendee.email}});
  }
  return json::object{{"event_id", text_field(event, "id")},
                      {"title", text_field(event, "summary", "(no title)")},
                      {"attendees", std::move(people)},
                      {"start", format_iso(start)},
                      {"end", format_iso(end)},
                      {"video_link", extract_video_link(event)},
                      {"status", active ? "active" : "imminent"}};
}

}  // namespace

std::string extract_video_link(const json::object& event) {
  const json::object* conference = object_member(event, "conferenceData");
  if (conference == nullptr) return "";
  const json::value* entry_points = conference->if_contains("entryPoints");
  if (entry_points == nullptr || !entry_points->is_array()) return "";
  for (const json::value& entry : entry_points->as_array()) {
    if (!entry.is_object()) continue;
    if (text_field(entry.as_object(), "entryPointType") == "video") {
      return text_field(entry.as_object(), "uri");
    }
  }
  return "";
}

std::optional<json::object> get_active_or_imminent_meeting(ProcessRunner& runner,
                                                           const Clock& clock,
                                                           int lookahead_minutes) {
  const Instant now_utc = clock.now_utc();
  const std::chrono::minutes lookahead(lookahead_minutes);
  const std::vector<json::object> events = run_calendar_query(
      runner, now_utc - std::chrono::hours(kLookbackHours), now_utc + lookahead, kMaxEvents);
  // Local wall-clock time, as the event times are read.
  const LocalTime now = to_local(now_utc);
  for (const json::object& event : events) {
    if (!is_real_meeting(event)) continue;
    const std::optional<LocalTime> start = parse_event_time(event, "start");
    const std::optional<LocalTime> end = parse_event_time(event, "end");
    if (!start || !end) continue;
    const bool active = *start <= now && now <= *end;
    const bool imminent = now < *start && *start - now <= lookahead;
    if (!active && !imminent) continue;
    const std::vector<Attendee> attendees = attendee_names_and_emails(event);
    if (attendees.empty()) continue;
    return prompt_for(event, attendees, *start, *end, active);
  }
  return std::nullopt;
}

void MeetingCoordinator::poll_cycle() {
  try {
    offer_or_withdraw();
  } catch (const std::exception& error) {
    logger()->error("Meeting poll cycle error: {}", error.what());
  }
}

void MeetingCoordinator::offer_or_withdraw() {
  const bool prompt_on_disk = std::filesystem::exists(config_.MEETING_PROMPT_PATH);
  if (meeting_is_recording(config_)) {
    if (prompt_on_disk) clear_meeting_prompt(config_);
    return;
  }
  const std::optional<json::object> meeting =
      get_active_or_imminent_meeting(runner_, clock_, kLookaheadMinutes);
  if (!meeting) {
    if (prompt_on_disk) {
      clear_meeting_prompt(config_);
      last_prompted_event_id_.reset();
    }
    return;
  }
  const std::string event_id = text_field(*meeting, "event_id");
  if (event_id == last_prompted_event_id_ || prompt_on_disk) return;
  const Status written = write_meeting_prompt(config_, *meeting);
  if (!written) throw std::runtime_error("cannot write the prompt: " + written.message());
  last_prompted_event_id_ = event_id;
}

std::function<asio::awaitable<void>(const CancelToken&)> make_meeting_poll_loop(
    const Config& config, ProcessRunner& runner, const Clock& clock,
    std::chrono::milliseconds interval) {
  return [&config, &runner, &clock, interval](const CancelToken& stop) -> asio::awaitable<void> {
    MeetingCoordinator coordinator(config, runner, clock);
    WorkerPool worker(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop.cancelled()) {
      co_await on_pool(worker, [&coordinator] { coordinator.poll_cycle(); });
      if (stop.cancelled()) break;
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
}

}  // namespace halvora
