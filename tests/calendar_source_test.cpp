#include "halvora/observations/sources/calendar_source.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "halvora/core/logging.hpp"
#include "tests/support/fake_gws.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/process_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::outcome;
using testing::ScriptedRunner;

namespace json = boost::json;
using testing::FakeGws;
using testing::LogCapture;
using testing::ManualClock;

constexpr std::string_view kLogger = "halvora.observations.calendar";

// 2026-04-06 08:00:00.25 UTC, 10:00:00.25 in Berlin (summer time).
Instant test_now() { return *parse_iso_instant("2026-04-06T08:00:00.250000Z"); }

// A meeting as the Calendar API returns it: organized by Ana, who is left
// out with the user; times written in New York's zone.
constexpr const char* kRoadmapSync = R"({
  "kind": "calendar#event", "id": "evt1", "status": "confirmed",
  "summary": "Roadmap sync", "location": "Room 4",
  "creator": {"email": "me@example.com", "self": true},
  "organizer": {"email": "Ana@Example.com", "displayName": "Ana"},
  "start": {"dateTime": "2026-04-06T06:30:00-04:00", "timeZone": "America/New_York"},
  "end": {"dateTime": "2026-04-06T07:15:00-04:00", "timeZone": "America/New_York"},
  "attendees": [
    {"email": "ana@example.com", "displayName": "Ana", "organizer": true, "responseStatus": "accepted"},
    {"email": "me@example.com", "self": true, "responseStatus": "needsAction"},
    {"email": "Bob@Example.com", "displayName": "Bob Stone", "responseStatus": "tentative"},
    {"email": "carol@example.com", "responseStatus": "accepted"}
  ],
  "conferenceData": {"entryPoints": [
    {"entryPointType": "phone", "uri": "tel:+1-555-0100"},
    {"entryPointType": "video", "uri": "https://meet.google.com/abc-defg-hij", "label": "meet.google.com/abc-defg-hij"}
  ]}
})";

json::object event(const char* text) { return json::parse(text).as_object(); }

// Parts of a meeting with one other attendee, to vary one field at a time.
json::object meeting(const char* start = "2026-04-06T09:00:00+02:00",
                     const char* end = "2026-04-06T09:30:00+02:00") {
  return json::object{{"id", "m1"},
                      {"summary", "1:1"},
                      {"start", {{"dateTime", start}}},
                      {"end", {{"dateTime", end}}},
                      {"attendees", json::array{{{"email", "dan@example.com"}}}}};
}

json::object events_reply(json::array items) {
  return json::object{{"kind", "calendar#events"}, {"items", std::move(items)}};
}

class CalendarSourceTest : public ::testing::Test {
 protected:
  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  FakeGws gws_;
  ManualClock clock_{test_now()};
  ProcessRunner& runner_ = system_process_runner();
};

TEST_F(CalendarSourceTest, UpcomingAsksTheNextTwoHoursAndDescribesTheMeeting) {
  gws_.answer("calendar events list", events_reply({json::parse(kRoadmapSync)}));
  const std::vector<Observation> got = collect_upcoming_events(runner_, clock_);

  ASSERT_EQ(gws_.calls().size(), 1u);
  EXPECT_EQ(gws_.calls()[0],
            (std::vector<std::string>{
                "calendar", "events", "list", "--params",
                R"({"calendarId": "primary", "timeMin": "2026-04-06T08:00:00.250000+00:00", )"
                R"("timeMax": "2026-04-06T10:00:00.250000+00:00", "singleEvents": true, )"
                R"("orderBy": "startTime", "maxResults": 5})",
                "--format", "json"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "calendar");
  EXPECT_EQ(got[0].sender, "Meeting with Bob Stone, carol@example.com");
  EXPECT_EQ(got[0].text,
            "Upcoming meeting: Roadmap sync at 12:30 (45 min)\n"
            "Attendees: Bob Stone (bob@example.com), carol@example.com\n"
            "Video: https://meet.google.com/abc-defg-hij\n"
            "Location: Room 4");
  EXPECT_EQ(got[0].timestamp, "2026-04-06T12:30:00");
  EXPECT_EQ(got[0].id_key, "calendar-evt1");
}

TEST_F(CalendarSourceTest, PastReportsOnlyMeetingsThatHaveEnded) {
  json::object running = meeting("2026-04-06T09:45:00+02:00", "2026-04-06T10:15:00+02:00");
  running["id"] = "running";
  json::object no_end = meeting();
  no_end["id"] = "no-end";
  no_end.erase("end");
  json::object ended_now = meeting("2026-04-06T07:30:00Z", "2026-04-06T08:00:00.250000Z");
  ended_now["id"] = "ended-now";
  gws_.answer("calendar events list", events_reply({meeting(), running, no_end, ended_now}));

  const std::vector<Observation> got = collect_past_events(runner_, clock_);

  const json::object params = testing::params_of(gws_.calls().at(0));
  EXPECT_EQ(params.at("timeMin"), "2026-04-06T06:00:00.250000+00:00");
  EXPECT_EQ(params.at("timeMax"), "2026-04-06T08:00:00.250000+00:00");
  EXPECT_EQ(params.at("maxResults"), 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id_key, "calendar-past-m1");
  EXPECT_EQ(got[0].text, "Meeting happened: 1:1 (30 min)\nAttendees: dan@example.com");
  EXPECT_EQ(got[0].sender, "Meeting with dan@example.com");
  EXPECT_EQ(got[0].timestamp, "2026-04-06T09:00:00");
  EXPECT_EQ(got[1].id_key, "calendar-past-ended-now");
}

TEST_F(CalendarSourceTest, BackfillTakesOneQueryAndReturnsMeetingsOldestFirst) {
  json::object later = meeting("2026-04-05T15:00:00+02:00", "2026-04-05T16:00:00+02:00");
  later["id"] = "later";
  json::object earlier = meeting("2026-03-20T09:00:00Z", "2026-03-20T09:20:00Z");
  earlier["id"] = "earlier";
  json::object running = meeting("2026-04-06T09:45:00+02:00", "2026-04-06T10:15:00+02:00");
  running["id"] = "running";
  json::object cancelled = meeting();
  cancelled["status"] = "cancelled";
  gws_.answer("calendar events list", events_reply({later, cancelled, running, earlier}));
  LogCapture log;

  const std::vector<Observation> got = fetch_calendar_backfill(runner_, clock_, 30);

  const json::object params = testing::params_of(gws_.calls().at(0));
  EXPECT_EQ(params.at("timeMin"), "2026-03-07T08:00:00.250000+00:00");
  EXPECT_EQ(params.at("maxResults"), 500);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id_key, "calendar-past-earlier");
  EXPECT_EQ(got[0].timestamp, "2026-03-20T10:00:00");
  EXPECT_EQ(got[1].id_key, "calendar-past-later");
  EXPECT_EQ(got[2].id_key, "calendar-past-running");
  const auto lines = log.lines_of(kLogger);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO Calendar backfill: 4 raw events in last 30 days"),
            std::string::npos);
  EXPECT_NE(lines[1].find("INFO Calendar backfill: 3 real meetings after filtering"),
            std::string::npos);
}

TEST_F(CalendarSourceTest, BackfillOfAnyNumberOfDaysAsksForATimeThatExists) {
  gws_.answer("calendar events list", events_reply({}));
  // A look-back of INT_MAX days would overflow the microsecond clock.
  EXPECT_TRUE(fetch_calendar_backfill(runner_, clock_, std::numeric_limits<int>::max()).empty());
  const json::object params = testing::params_of(gws_.calls().at(0));
  EXPECT_EQ(params.at("timeMin").as_string().subview().substr(0, 5), "1889-");
}

TEST(CalendarFiltersTest, RealMeetingsHaveSomeoneElseAndATimedStart) {
  struct Case {
    const char* name;
    const char* event;
    bool meeting;
  };
  const Case cases[] = {
      {"with_a_guest", R"({"start": {"dateTime": "2026-04-06T09:00:00Z"},
          "attendees": [{"email": "dan@example.com"}]})",
       true},
      {"cancelled", R"({"status": "cancelled", "start": {"dateTime": "2026-04-06T09:00:00Z"},
          "attendees": [{"email": "dan@example.com"}]})",
       false},
      {"all_day",
       R"({"start": {"date": "2026-04-06"}, "attendees": [{"email": "dan@example.com"}]})", false},
      {"no_attendees", R"({"start": {"dateTime": "2026-04-06T09:00:00Z"}})", false},
      {"only_self", R"({"start": {"dateTime": "2026-04-06T09:00:00Z"},
          "attendees": [{"email": "me@example.com", "self": true, "responseStatus": "accepted"}]})",
       false},
      {"only_organizer_any_case", R"({"organizer": {"email": "Ana@Example.com"},
          "start": {"dateTime": "2026-04-06T09:00:00Z"}, "attendees": [{"email": "ana@EXAMPLE.com"}]})",
       false},
      {"only_creator", R"({"creator": {"email": "me@example.com"},
          "start": {"dateTime": "2026-04-06T09:00:00Z"}, "attendees": [{"email": "me@example.com"}]})",
       false},
      {"attendees_not_a_list",
       R"({"start": {"dateTime": "2026-04-06T09:00:00Z"}, "attendees": "dan"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_real_meeting(event(c.event)), c.meeting) << c.name;
  }
}

TEST(CalendarFiltersTest, AttendeesFallBackToTheirAddressAndSkipTheUser) {
  const std::vector<Attendee> got = attendee_names_and_emails(event(kRoadmapSync));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Bob Stone");
  EXPECT_EQ(got[0].email, "bob@example.com");
  EXPECT_EQ(got[1].name, "carol@example.com");
  EXPECT_EQ(got[1].email, "carol@example.com");
}

TEST(CalendarFiltersTest, EventTimesBecomeLocalWallClockTimes) {
  testing::ScopedTimeZone zone("Europe/Berlin");
  struct Case {
    const char* start;  // JSON of the "start" member
    const char* local;  // "" for none
  };
  const Case cases[] = {
      {R"({"dateTime": "2026-04-06T06:30:00-04:00"})", "2026-04-06T12:30:00"},
      {R"({"dateTime": "2026-01-06T06:30:00Z"})", "2026-01-06T07:30:00"},
      {R"({"dateTime": "2026-04-06T06:30:00"})", "2026-04-06T06:30:00"},
      {R"({"date": "2026-04-06"})", "2026-04-06T00:00:00"},
      {R"({"dateTime": "2026-04-06T06:30:00Z", "date": "2025-01-01"})", "2026-04-06T08:30:00"},
      {R"({"dateTime": "tomorrow"})", ""},
      {R"({"dateTime": 1775456400})", ""},
      {R"({})", ""},
      {R"("2026-04-06T06:30:00Z")", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    const json::object e{{"start", json::parse(c.start)}};
    const std::optional<LocalTime> got = parse_event_time(e, "start");
    EXPECT_EQ(got ? format_iso(*got) : "", c.local) << c.start;
  }
  EXPECT_FALSE(parse_event_time(json::object{}, "end"));
}

TEST(CalendarBuildTest, TitleDurationAndCutsFollowTheEvent) {
  testing::ScopedTimeZone zone("UTC");
  const auto with = [](std::initializer_list<std::pair<std::string_view, json::value>> changes) {
    json::object e = meeting("2026-04-06T09:00:00Z", "2026-04-06T09:30:00Z");
    for (const auto& [key, value] : changes) {
      if (value.is_null()) {
        e.erase(key);
      } else {
        e[key] = value;
      }
    }
    return e;
  };
  struct Case {
    const char* name;
    json::object event;
    const char* first_line;
  };
  const Case cases[] = {
      {"no_summary", with({{"summary", nullptr}}),
       "Upcoming meeting: (no title) at 09:00 (30 min)"},
      {"empty_summary", with({{"summary", ""}}), "Upcoming meeting:  at 09:00 (30 min)"},
      {"no_end", with({{"end", nullptr}}), "Upcoming meeting: 1:1 at 09:00"},
      {"end_at_start", with({{"end", {{"dateTime", "2026-04-06T09:00:00Z"}}}}),
       "Upcoming meeting: 1:1 at 09:00"},
      {"end_before_start", with({{"end", {{"dateTime", "2026-04-06T08:00:00Z"}}}}),
       "Upcoming meeting: 1:1 at 09:00"},
      {"under_a_minute", with({{"end", {{"dateTime", "2026-04-06T09:00:59Z"}}}}),
       "Upcoming meeting: 1:1 at 09:00"},
      {"minutes_round_down", with({{"end", {{"dateTime", "2026-04-06T10:01:59Z"}}}}),
       "Upcoming meeting: 1:1 at 09:00 (61 min)"},
      {"end_unreadable", with({{"end", {{"dateTime", "soon"}}}}), "Upcoming meeting: 1:1 at 09:00"},
  };
  for (const Case& c : cases) {
    const std::optional<Observation> got = build_event_observation(c.event);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->text.substr(0, got->text.find('\n')), c.first_line) << c.name;
  }

  // Without attendees the sender names the title.
  const std::optional<Observation> alone = build_event_observation(
      with({{"attendees", nullptr}, {"summary", "Focus"}}), EventDirection::kPast);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->sender, "Meeting: Focus");
  EXPECT_EQ(alone->text, "Meeting happened: Focus (30 min)");

  // The night the clocks go forward: one hour passes between 01:30 and 03:30.
  testing::ScopedTimeZone berlin("Europe/Berlin");
  const std::optional<Observation> across =
      build_event_observation(with({{"start", {{"dateTime", "2026-03-29T01:30:00+01:00"}}},
                                    {"end", {{"dateTime", "2026-03-29T03:30:00+02:00"}}}}));
  ASSERT_TRUE(across);
  EXPECT_EQ(across->text.substr(0, across->text.find('\n')),
            "Upcoming meeting: 1:1 at 01:30 (60 min)");

  EXPECT_FALSE(build_event_observation(with({{"id", nullptr}})));
  EXPECT_FALSE(build_event_observation(with({{"start", nullptr}})));
}

TEST(CalendarBuildTest, ListsEightAttendeesInTextAndThreeInSenderAndCutsByCharacter) {
  testing::ScopedTimeZone zone("UTC");
  json::object e = meeting("2026-04-06T09:00:00Z", "2026-04-06T09:30:00Z");
  json::array attendees;
  for (int i = 1; i <= 12; ++i) {
    attendees.push_back({{"email", "p" + std::to_string(i) + "@example.com"},
                         {"displayName", "P" + std::to_string(i)}});
  }
  e["attendees"] = attendees;
  e["conferenceData"] = {
      {"entryPoints",
       {{{"entryPointType", "video"}, {"uri", "https://x.test/" + std::string(100, 'v')}}}}};
  e["location"] = std::string(150, 'l');

  std::optional<Observation> got = build_event_observation(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "Meeting with P1, P2, P3");
  const std::string attendee_line =
      "\nAttendees: P1 (p1@example.com), P2 (p2@example.com), "
      "P3 (p3@example.com), P4 (p4@example.com), P5 (p5@example.com), "
      "P6 (p6@example.com), P7 (p7@example.com), P8 (p8@example.com)\n";
  EXPECT_NE(got->text.find(attendee_line), std::string::npos) << got->text;
  EXPECT_NE(got->text.find("\nVideo: https://x.test/" + std::string(65, 'v') + "\n"),
            std::string::npos);
  EXPECT_NE(got->text.find("\nLocation: " + std::string(100, 'l')), std::string::npos);
  EXPECT_EQ(got->text.find(std::string(101, 'l')), std::string::npos);

  // Each "é" is two bytes and one character: the cuts count characters.
  std::string long_title;
  for (int i = 0; i < 1200; ++i) long_title += "\xc3\xa9";
  e["summary"] = long_title;
  e.erase("attendees");
  got = build_event_observation(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "Meeting: " + long_title.substr(0, 2 * 91));
  EXPECT_EQ(got->text, "Upcoming meeting: " + long_title.substr(0, 2 * 982));
}

struct ShapeCase {
  const char* name;
  const char* reply;     // the whole standard output of gws
  std::size_t observed;  // upcoming observations built
  const char* warning;   // a fragment of the one warning expected, "" for none
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class CalendarShapeTest : public CalendarSourceTest,
                          public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CalendarShapeTest, BuildsWhatItCanAndSaysWhatItLeftOut) {
  const ShapeCase& c = GetParam();
  gws_.set_rules(
      json::array{json::object{{"words", "calendar events list"}, {"stdout_text", c.reply}}});
  LogCapture log;
  const std::vector<Observation> got = collect_upcoming_events(runner_, clock_);
  EXPECT_EQ(got.size(), c.observed);
  const auto lines = log.lines_of(kLogger);
  if (*c.warning == '\0') {
    EXPECT_TRUE(lines.empty()) << log.text();
  } else {
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
  }
}

#define GOOD_EVENT                                                                         \
  R"({"id": "ok", "summary": "Sync", "start": {"dateTime": "2026-04-06T09:00:00+02:00"},)" \
  R"( "attendees": [{"email": "dan@example.com"}]})"

INSTANTIATE_TEST_SUITE_P(
    Replies, CalendarShapeTest,
    ::testing::Values(
        ShapeCase{"no_items", R"({"kind": "calendar#events"})", 0, ""},
        ShapeCase{"null_items", R"({"items": null})", 0, ""},
        ShapeCase{"items_a_string", R"({"items": "none"})", 0,
                  "WARNING gws calendar list returned 'items' that is not a list"},
        ShapeCase{"reply_an_array", "[" GOOD_EVENT "]", 0,
                  "gws calendar list returned a reply that is not an object"},
        ShapeCase{"null_and_number_items", R"({"items": [null, 7, )" GOOD_EVENT "]}", 1,
                  "gws calendar list returned 2 entries in 'items' that are not objects; skipped"},
        ShapeCase{
            "number_summary",
            R"({"items": [{"id": "e", "summary": 42, "start": {"dateTime": "2026-04-06T09:00:00Z"},
                     "attendees": [{"email": "dan@example.com"}]}]})",
            1, "Calendar event 'e': left out malformed summary"},
        ShapeCase{"bad_attendee_entries",
                  R"({"items": [{"id": "e", "start": {"dateTime": "2026-04-06T09:00:00Z"},
                     "attendees": [null, "x", {"email": 5, "displayName": ["y"], "self": "no"},
                                   {"email": "dan@example.com"}]}]})",
                  1, "Calendar event 'e': left out malformed attendees, email, self, displayName"},
        ShapeCase{"missing_start",
                  R"({"items": [{"id": "e", "attendees": [{"email": "dan@example.com"}]}]})", 0,
                  "Calendar event 'e' skipped: no readable start"},
        ShapeCase{"numeric_id",
                  R"({"items": [{"id": 12, "start": {"dateTime": "2026-04-06T09:00:00Z"},
                     "attendees": [{"email": "dan@example.com"}]}]})",
                  0, "Calendar event '' skipped: no id"},
        ShapeCase{"conference_data_a_list",
                  R"({"items": [{"id": "e", "start": {"dateTime": "2026-04-06T09:00:00Z"},
                     "conferenceData": [1], "location": {"room": 4},
                     "attendees": [{"email": "dan@example.com"}]}]})",
                  1, "left out malformed conferenceData, location"}),
    [](const ::testing::TestParamInfo<ShapeCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(CalendarFailureTest, EveryFailureIsOneWarningAndNoEvents) {
  testing::ScopedTimeZone zone("UTC");
  ManualClock clock(test_now());
  struct Case {
    ProcessResult result;
    const char* warning;
  };
  const Case cases[] = {
      {testing::exited(1, "", "Error 403: insufficient scopes\nmore"),
       "WARNING gws calendar list failed: Error 403: insufficient scopes more"},
      {outcome(ProcessOutcome::kTimedOut), "WARNING gws calendar list timed out"},
      {testing::exited(0, "Please run gws auth login"),
       "WARNING gws calendar list returned invalid JSON"},
      {outcome(ProcessOutcome::kNotFound), "WARNING gws CLI not found on PATH"},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner(c.result);
    LogCapture log;
    EXPECT_TRUE(collect_upcoming_events(runner, clock).empty());
    EXPECT_TRUE(collect_past_events(runner, clock).empty());
    EXPECT_TRUE(fetch_calendar_backfill(runner, clock).empty());
    ASSERT_EQ(runner.requests.size(), 3u);
    EXPECT_EQ(runner.requests[0].timeout, std::chrono::seconds(30));
    const auto lines = log.lines_of(kLogger);
    ASSERT_EQ(lines.size(), 5u) << log.text();  // three warnings, two backfill counts
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(c.warning), std::string::npos) << lines[1];
  }
}

TEST(CalendarFailureTest, AnUnexpectedErrorIsContainedAsAQueryError) {
  class ThrowingRunner final : public ProcessRunner {
   public:
    ProcessResult run(const ProcessRequest&) override { throw std::runtime_error("no threads"); }
  } runner;
  LogCapture log;
  EXPECT_TRUE(run_calendar_query(runner, test_now(), test_now()).empty());
  EXPECT_NE(log.text().find("Calendar query error: no threads"), std::string::npos);
}

}  // namespace
}  // namespace halvora
