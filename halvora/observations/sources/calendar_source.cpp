#include "halvora/observations/sources/calendar_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/gws_reply.hpp"

namespace halvora {
namespace {

namespace json = boost::json;
using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kQueryName = "gws calendar list";
constexpr auto kQueryTimeout = std::chrono::seconds(30);
constexpr int kUpcomingMaxResults = 5;
constexpr int kPastMaxResults = 10;
constexpr std::size_t kSenderNames = 3;
constexpr std::size_t kSenderChars = 100;
constexpr std::size_t kTextAttendees = 8;
constexpr std::size_t kTextChars = 1000;
constexpr std::size_t kVideoChars = 80;
constexpr std::size_t kLocationChars = 100;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.calendar"); }

// `dateTime`, else `date`, of the event's "start" or "end"; also says
// which of the two it was.
struct EventTimeText {
  std::string_view text;
  bool date_only = false;
};

std::optional<EventTimeText> event_time_text(const json::object& event, std::string_view key,
                                             FieldReader& fields) {
  const json::object* when = fields.object(event, key);
  if (when == nullptr) return std::nullopt;
  if (std::optional<std::string_view> date_time = fields.text(*when, "dateTime")) {
    return EventTimeText{*date_time, false};
  }
  if (std::optional<std::string_view> date = fields.text(*when, "date")) {
    return EventTimeText{*date, true};
  }
  return std::nullopt;
}

std::optional<IsoDateTime> parse_event_iso(const json::object& event, std::string_view key,
                                           FieldReader& fields) {
  const std::optional<EventTimeText> when = event_time_text(event, key, fields);
  if (!when) return std::nullopt;
  std::optional<IsoDateTime> parsed = parse_iso(when->text);
  if (!parsed) fields.note(key);
  return parsed;
}

std::vector<Attendee> read_attendees(const json::object& event, FieldReader& fields) {
  std::vector<std::string> own;
  for (std::string_view who : {"organizer", "creator"}) {
    const json::object* person = fields.object(event, who);
    if (person == nullptr) continue;
    std::string email = to_lower_ascii(fields.text(*person, "email").value_or(""));
    if (!email.empty()) own.push_back(std::move(email));
  }

  std::vector<Attendee> attendees;
  const json::array* list = fields.array(event, "attendees");
  if (list == nullptr) return attendees;
  for (const json::value& item : *list) {
    if (!item.is_object()) {
      if (!item.is_null()) fields.note("attendees");
      continue;
    }
    const json::object& attendee = item.get_object();
    std::string email = to_lower_ascii(fields.text(attendee, "email").value_or(""));
    if (fields.is_true(attendee, "self")) continue;
    if (std::find(own.begin(), own.end(), email) != own.end()) continue;
    std::optional<std::string_view> name = fields.nonempty_text(attendee, "displayName");
    // An entry with neither name nor address names no one.
    if (!name && email.empty()) continue;
    attendees.push_back({name ? std::string(*name) : email, std::move(email)});
  }
  return attendees;
}

std::string video_uri(const json::object& event, FieldReader& fields) {
  const json::object* conference = fields.object(event, "conferenceData");
  if (conference == nullptr) return {};
  const json::array* entry_points = fields.array(*conference, "entryPoints");
  if (entry_points == nullptr) return {};
  for (const json::value& item : *entry_points) {
    if (!item.is_object()) continue;
    if (fields.text(item.get_object(), "entryPointType") == "video") {
      return std::string(fields.text(item.get_object(), "uri").value_or(""));
    }
  }
  return {};
}

std::string join_names(const std::vector<Attendee>& attendees, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < attendees.size() && i < count; ++i) {
    if (i != 0) out += ", ";
    out += attendees[i].name;
  }
  return out;
}

std::string attendee_list(const std::vector<Attendee>& attendees) {
  std::string out;
  for (std::size_t i = 0; i < attendees.size() && i < kTextAttendees; ++i) {
    if (i != 0) out += ", ";
    const Attendee& a = attendees[i];
    out += a.name == a.email ? a.email : fmt::format("{} ({})", a.name, a.email);
  }
  return out;
}

// " (<m> min)" for a positive whole number of minutes, else nothing. Taken
// between the instants, so a meeting across a clock change keeps its length.
std::string duration_part(const IsoDateTime& start, const std::optional<IsoDateTime>& end) {
  if (!end) return {};
  const auto length = end->instant() - start.instant();
  const auto whole_minutes = std::chrono::floor<minutes>(length).count();
  if (length <= Micros::zero() || whole_minutes <= 0) return {};
  return fmt::format(" ({} min)", whole_minutes);
}

std::vector<Observation> build_meetings(const std::vector<json::object>& events,
                                        EventDirection direction) {
  std::vector<Observation> observations;
  for (const json::object& event : events) {
    if (!is_real_meeting(event)) continue;
    if (std::optional<Observation> built = build_event_observation(event, direction)) {
      observations.push_back(std::move(*built));
    }
  }
  return observations;
}

}  // namespace

std::vector<json::object> run_calendar_query(ProcessRunner& runner, Instant time_min,
                                             Instant time_max, int max_results,
                                             RepeatFilter* repeats) {
  std::vector<json::object> events;
  try {
    GwsCall call;
    call.words = {"calendar", "events", "list"};
    call.params = json::object{{"calendarId", "primary"},
                               {"timeMin", format_iso_utc(time_min)},
                               {"timeMax", format_iso_utc(time_max)},
                               {"singleEvents", true},
                               {"orderBy", "startTime"},
                               {"maxResults", max_results}};
    call.timeout = kQueryTimeout;
    const GwsReply reply = run_gws_read(runner, call);
    report_gws_reply(*logger(), reply, kQueryName, {}, repeats);
    if (!reply.ok()) return events;
    for (const json::object* item : reply_items(reply.json, "items", *logger(), kQueryName)) {
      events.push_back(*item);
    }
  } catch (const std::exception& e) {
    logger()->warn("Calendar query error: {}", e.what());
    events.clear();
  }
  return events;
}

std::optional<LocalTime> parse_event_time(const json::object& event, std::string_view key) {
  FieldReader fields;
  const std::optional<IsoDateTime> parsed = parse_event_iso(event, key, fields);
  if (!parsed) return std::nullopt;
  return parsed->local();
}

std::vector<Attendee> attendee_names_and_emails(const json::object& event) {
  FieldReader fields;
  return read_attendees(event, fields);
}

bool is_real_meeting(const json::object& event) {
  FieldReader fields;
  if (fields.text(event, "status") == "cancelled") return false;
  const std::optional<EventTimeText> start = event_time_text(event, "start", fields);
  if (start && start->date_only) return false;
  return !read_attendees(event, fields).empty();
}

std::optional<Observation> build_event_observation(const json::object& event,
                                                   EventDirection direction) {
  FieldReader fields;
  const std::optional<std::string_view> id = fields.nonempty_text(event, "id");
  const std::optional<IsoDateTime> start = parse_event_iso(event, "start", fields);
  if (!id || !start) {
    logger()->warn("Calendar event {} skipped: {}", quote_for_log(id.value_or("")),
                   id ? "no readable start" : "no id");
    return std::nullopt;
  }
  const std::optional<IsoDateTime> end = parse_event_iso(event, "end", fields);
  const std::vector<Attendee> attendees = read_attendees(event, fields);
  const std::string summary(fields.text(event, "summary").value_or("(no title)"));
  const LocalTime start_local = start->local();

  Observation observation;
  observation.source = source_names::kCalendar;
  observation.sender = truncate_code_points(
      attendees.empty() ? "Meeting: " + summary
                        : "Meeting with " + join_names(attendees, kSenderNames),
      kSenderChars);

  std::string text =
      direction == EventDirection::kUpcoming
          ? fmt::format("Upcoming meeting: {} at {}", summary, format_local(start_local, "%H:%M"))
          : fmt::format("Meeting happened: {}", summary);
  text += duration_part(*start, end);
  if (!attendees.empty()) text += "\nAttendees: " + attendee_list(attendees);
  if (const std::string video = video_uri(event, fields); !video.empty()) {
    text += "\nVideo: " + truncate_code_points(video, kVideoChars);
  }
  if (std::optional<std::string_view> location = fields.nonempty_text(event, "location")) {
    text += "\nLocation: " + truncate_code_points(*location, kLocationChars);
  }
  observation.text = truncate_code_points(text, kTextChars);
  observation.timestamp = format_iso(start_local);
  observation.id_key = fmt::format(
      "{}{}", direction == EventDirection::kUpcoming ? "calendar-" : "calendar-past-", *id);

  if (!fields.clean()) {
    logger()->warn("Calendar event {}: left out malformed {}", quote_for_log(*id), fields.noted());
  }
  return observation;
}

std::vector<Observation> collect_upcoming_events(ProcessRunner& runner, const Clock& clock,
                                                 RepeatFilter* repeats, int hours_ahead) {
  const Instant now = clock.now_utc();
  return build_meetings(
      run_calendar_query(runner, now, now + hours(hours_ahead), kUpcomingMaxResults, repeats),
      EventDirection::kUpcoming);
}

std::vector<Observation> collect_past_events(ProcessRunner& runner, const Clock& clock,
                                             RepeatFilter* repeats, int lookback_minutes) {
  const Instant now = clock.now_utc();
  const LocalTime now_local = clock.now_local();
  std::vector<json::object> ended;
  for (json::object& event :
       run_calendar_query(runner, now - minutes(lookback_minutes), now, kPastMaxResults, repeats)) {
    const std::optional<LocalTime> end = parse_event_time(event, "end");
    if (end && *end <= now_local) ended.push_back(std::move(event));
  }
  return build_meetings(ended, EventDirection::kPast);
}

std::vector<Observation> fetch_calendar_backfill(ProcessRunner& runner, const Clock& clock,
                                                 int days, int max_results) {
  const Instant now = clock.now_utc();
  const std::vector<json::object> events =
      run_calendar_query(runner, now - bounded_days(days), now, max_results);
  logger()->info("Calendar backfill: {} raw events in last {} days", events.size(), days);
  std::vector<Observation> meetings = build_meetings(events, EventDirection::kPast);
  std::stable_sort(
      meetings.begin(), meetings.end(),
      [](const Observation& a, const Observation& b) { return a.timestamp < b.timestamp; });
  logger()->info("Calendar backfill: {} real meetings after filtering", meetings.size());
  return meetings;
}

}  // namespace halvora
