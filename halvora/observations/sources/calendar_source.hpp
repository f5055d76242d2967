// The user's primary Google Calendar as observations about meetings, read
// through `gws calendar events list`:
//   - meetings starting in the next two hours (a heads-up, key "calendar-"),
//   - meetings that ended in the last two hours (key "calendar-past-"),
//   - for onboarding, every real meeting of the last N days.
// The query and the meeting filters are shared with the meeting
// coordinator, which asks the calendar every 30 seconds for what is on now.
//
// A meeting is an event that is not cancelled, not all-day, and has at least
// one attendee other than the user. The user's own addresses are the
// organizer's and the creator's, besides any attendee marked `self`: an
// event someone else organized lists that person as organizer, so they are
// left out of the attendees too.
//
// Nothing is remembered between calls; every function may run on any
// thread. A failing query is a warning and no events; malformed events are
// built as far as they can be, with one warning each.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/base/iso_time.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// The events of the primary calendar overlapping [time_min, time_max],
// recurring ones expanded, in start order, at most `max_results`. Entries
// of the reply that are not objects are skipped. Empty on any failure; the
// tool's warnings pass through `repeats` when given (report_gws_reply).
std::vector<boost::json::object> run_calendar_query(ProcessRunner& runner, Instant time_min,
                                                    Instant time_max, int max_results = 50,
                                                    RepeatFilter* repeats = nullptr);

// The event's "start" or "end" as local wall-clock time: `dateTime` (an
// offset converts it to the local zone), else `date` (local midnight).
std::optional<LocalTime> parse_event_time(const boost::json::object& event, std::string_view key);

struct Attendee {
  std::string name;   // displayName, else the address
  std::string email;  // lower-cased; may be empty
};

// The attendees other than the user, in the event's order.
std::vector<Attendee> attendee_names_and_emails(const boost::json::object& event);

// Not cancelled, not all-day, and with someone other than the user in it.
bool is_real_meeting(const boost::json::object& event);

enum class EventDirection { kUpcoming, kPast };

// The observation for one event; nullopt without an `id` or a readable start.
std::optional<Observation> build_event_observation(
    const boost::json::object& event, EventDirection direction = EventDirection::kUpcoming);

// Meetings overlapping the next `hours_ahead` hours (at most 5 events asked).
std::vector<Observation> collect_upcoming_events(ProcessRunner& runner, const Clock& clock,
                                                 RepeatFilter* repeats = nullptr,
                                                 int hours_ahead = 2);

// Meetings of the last `lookback_minutes` that have ended by now (at most 10
// events asked).
std::vector<Observation> collect_past_events(ProcessRunner& runner, const Clock& clock,
                                             RepeatFilter* repeats = nullptr,
                                             int lookback_minutes = 120);

// Every meeting of the last `days` days, one query without paging, as "past"
// observations oldest first; one still running is included.
std::vector<Observation> fetch_calendar_backfill(ProcessRunner& runner, const Clock& clock,
                                                 int days = 30, int max_results = 500);

// The two steady-state calendar sources; each fails on its own. Their
// warnings pass through `repeats` when given.
class CalendarUpcomingSource final : public ObservationSource {
 public:
  CalendarUpcomingSource(ProcessRunner& runner, const Clock& clock, RepeatFilter* repeats = nullptr)
      : runner_(runner), clock_(clock), repeats_(repeats) {}
  SourceId id() const override { return SourceId::kCalendarUpcoming; }
  std::vector<Observation> collect() override {
    return collect_upcoming_events(runner_, clock_, repeats_);
  }

 private:
  ProcessRunner& runner_;
  const Clock& clock_;
  RepeatFilter* repeats_;
};

class CalendarPastSource final : public ObservationSource {
 public:
  CalendarPastSource(ProcessRunner& runner, const Clock& clock, RepeatFilter* repeats = nullptr)
      : runner_(runner), clock_(clock), repeats_(repeats) {}
  SourceId id() const override { return SourceId::kCalendarPast; }
  std::vector<Observation> collect() override {
    return collect_past_events(runner_, clock_, repeats_);
  }

 private:
  ProcessRunner& runner_;
  const Clock& clock_;
  RepeatFilter* repeats_;
};

}  // namespace halvora
