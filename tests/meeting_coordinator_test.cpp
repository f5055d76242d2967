// The meeting coordinator against the fake `gws` on PATH: which calendar
// event becomes the offer to record, and how the prompt file comes and goes
// across poll cycles with the web server's meeting state file beside it.
#include "halvora/meetings/meeting_coordinator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>

#include "halvora/base/json.hpp"
#include "halvora/meetings/meeting_files.hpp"
#include "halvora/runtime/task_group.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_gws.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeGws;

// 2026-04-06 10:00:00 in Berlin (summer time).
Instant test_now() { return *parse_iso_instant("2026-04-06T08:00:00Z"); }

json::object meeting(const char* id, const char* start, const char* end) {
  return json::object{{"id", id},
                      {"summary", std::string("Sync ") + id},
                      {"start", {{"dateTime", start}}},
                      {"end", {{"dateTime", end}}},
                      {"attendees", json::array{{{"email", "dan@example.com"}},
                                                {{"email", "me@example.com"}, {"self", true}}}}};
}

json::object events_reply(json::array items) {
  return json::object{{"kind", "calendar#events"}, {"items", std::move(items)}};
}

class MeetingCoordinatorTest : public ::testing::Test {
 protected:
  MeetingCoordinatorTest() {
    config_.HALVORA_HOME = tmp_ / "state";
    config_.MEETING_PROMPT_PATH = config_.HALVORA_HOME / "meeting_prompt.json";
    config_.MEETING_STATE_PATH = config_.HALVORA_HOME / "meeting_state.json";
  }

  void calendar(json::array items) { gws_.answer("calendar events list", events_reply(items)); }

  std::string prompted_event() const {
    const std::optional<json::object> prompt = read_meeting_prompt(config_);
    return prompt ? text_field(*prompt, "event_id") : "";
  }

  testing::ScopedTimeZone zone_{"Europe/Berlin"};
  testing::TempDir tmp_;
  FakeGws gws_;
  testing::ManualClock clock_{test_now()};
  Config config_;
  MeetingCoordinator coordinator_{config_, system_process_runner(), clock_};
};

TEST_F(MeetingCoordinatorTest, OffersOnlyARealMeetingRunningNowOrWithinTheLookahead) {
  json::object all_day = meeting("all-day", "", "");
  all_day["start"] = json::object{{"date", "2026-04-06"}};
  all_day["end"] = json::object{{"date", "2026-04-07"}};
  json::object cancelled =
      meeting("cancelled", "2026-04-06T09:50:00+02:00", "2026-04-06T10:30:00+02:00");
  cancelled["status"] = "cancelled";
  json::object alone = meeting("alone", "2026-04-06T09:50:00+02:00", "2026-04-06T10:30:00+02:00");
  alone["attendees"] = json::array{{{"email", "me@example.com"}, {"self", true}}};
  const struct {
    const char* name;
    json::array events;
    const char* event_id;  // empty: no offer
    const char* status;
  } cases[] = {
      {"in 4 minutes",
       {meeting("soon", "2026-04-06T10:04:00+02:00", "2026-04-06T10:30:00+02:00")},
       "soon",
       "imminent"},
      {"in 6 minutes",
       {meeting("later", "2026-04-06T10:06:00+02:00", "2026-04-06T10:30:00+02:00")},
       "",
       ""},
      {"running",
       {meeting("now", "2026-04-06T09:30:00+02:00", "2026-04-06T10:00:00+02:00")},
       "now",
       "active"},
      {"ended",
       {meeting("over", "2026-04-06T09:00:00+02:00", "2026-04-06T09:59:00+02:00")},
       "",
       ""},
      {"all-day, cancelled, alone", {all_day, cancelled, alone}, "", ""},
      {"two current: the calendar's first",
       {meeting("first", "2026-04-06T09:30:00+02:00", "2026-04-06T10:30:00+02:00"),
        meeting("second", "2026-04-06T09:45:00+02:00", "2026-04-06T10:30:00+02:00")},
       "first",
       "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calendar(c.events);
    const std::optional<json::object> got =
        get_active_or_imminent_meeting(system_process_runner(), clock_, 5);
    if (std::string(c.event_id).empty()) {
      EXPECT_FALSE(got) << (got ? dump_json(*got) : "");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(c.event_id, text_field(*got, "event_id"));
    EXPECT_EQ(c.status, text_field(*got, "status"));
  }
  const json::object params = testing::params_of(gws_.calls().at(0));
  EXPECT_EQ("2026-04-06T06:00:00+00:00", params.at("timeMin"));
  EXPECT_EQ("2026-04-06T08:05:00+00:00", params.at("timeMax"));
  EXPECT_EQ(10, params.at("maxResults"));
}

TEST_F(MeetingCoordinatorTest, PromptFileHoldsTheOfferInItsOwnForm) {
  json::object event = meeting("e1", "2026-04-06T09:30:00+02:00", "2026-04-06T10:30:00+02:00");
  event["summary"] = "Caf\xc3\xa9 planning";
  event["attendees"].as_array().push_back(
      json::object{{"email", "Bo@Example.com"}, {"displayName", "Bo"}});
  event["conferenceData"] = json::parse(
      R"({"entryPoints": [{"entryPointType": "phone", "uri": "tel:1"},
                          {"entryPointType": "video", "uri": "https://meet.example/abc"}]})");
  json::object untitled = meeting("e2", "2026-04-06T09:30:00+02:00", "2026-04-06T10:30:00+02:00");
  untitled.erase("summary");
  calendar({event});
  testing::LogCapture log;
  coordinator_.poll_cycle();
  EXPECT_EQ(
      "{\n"
      "  \"event_id\": \"e1\",\n"
      "  \"title\": \"Caf\\u00e9 planning\",\n"
      "  \"attendees\": [\n"
      "    {\n      \"name\": \"dan@example.com\",\n      \"email\": \"dan@example.com\"\n    },\n"
      "    {\n      \"name\": \"Bo\",\n      \"email\": \"bo@example.com\"\n    }\n"
      "  ],\n"
      "  \"start\": \"2026-04-06T09:30:00\",\n"
      "  \"end\": \"2026-04-06T10:30:00\",\n"
      "  \"video_link\": \"https://meet.example/abc\",\n"
      "  \"status\": \"active\"\n"
      "}",
      testing::read_text(config_.MEETING_PROMPT_PATH));
  EXPECT_NE(std::string::npos, log.text().find("Meeting prompt written: Caf\xc3\xa9 planning"));

  calendar({untitled});
  const std::optional<json::object> plain =
      get_active_or_imminent_meeting(system_process_runner(), clock_, 5);
  ASSERT_TRUE(plain);
  EXPECT_EQ("(no title)", text_field(*plain, "title"));
  EXPECT_EQ("", text_field(*plain, "video_link"));
}

TEST_F(MeetingCoordinatorTest, ADismissedOfferStaysDismissedAndARecordingWithdrawsIt) {
  const json::object first =
      meeting("first", "2026-04-06T09:30:00+02:00", "2026-04-06T10:30:00+02:00");
  const json::object next =
      meeting("next", "2026-04-06T09:45:00+02:00", "2026-04-06T10:30:00+02:00");
  calendar({first});
  coordinator_.poll_cycle();
  EXPECT_EQ("first", prompted_event());

  // The user dismissed the banner: the app deleted the file.
  fs::remove(config_.MEETING_PROMPT_PATH);
  coordinator_.poll_cycle();
  EXPECT_FALSE(fs::exists(config_.MEETING_PROMPT_PATH));

  calendar({next});
  coordinator_.poll_cycle();
  EXPECT_EQ("next", prompted_event());
  // A prompt still on disk is left alone while another meeting comes up.
  calendar({first});
  coordinator_.poll_cycle();
  EXPECT_EQ("next", prompted_event());

  ASSERT_TRUE(write_meeting_state(config_, json::object{{"recording", true}}).ok());
  coordinator_.poll_cycle();
  EXPECT_FALSE(fs::exists(config_.MEETING_PROMPT_PATH));
  coordinator_.poll_cycle();
  EXPECT_FALSE(fs::exists(config_.MEETING_PROMPT_PATH)) << "no offer while recording";

  // A state file that is not JSON, or says not recording, is no recording.
  const struct {
    const char* state;
    const char* event_id;
  } not_recording[] = {{"{not json", "n1"}, {"{\"recording\": false}", "n2"}};
  for (const auto& c : not_recording) {
    testing::write_text(config_.MEETING_STATE_PATH, c.state);
    calendar({meeting(c.event_id, "2026-04-06T09:45:00+02:00", "2026-04-06T10:30:00+02:00")});
    coordinator_.poll_cycle();
    EXPECT_EQ(c.event_id, prompted_event()) << c.state;
    fs::remove(config_.MEETING_PROMPT_PATH);
  }

  // Nothing current withdraws the offer.
  calendar({first});
  coordinator_.poll_cycle();
  ASSERT_TRUE(fs::exists(config_.MEETING_PROMPT_PATH));
  gws_.uninstall();
  coordinator_.poll_cycle();
  EXPECT_FALSE(fs::exists(config_.MEETING_PROMPT_PATH));
}

TEST_F(MeetingCoordinatorTest, AnUnwritablePromptEndsOnlyThatCycle) {
  calendar({meeting("e1", "2026-04-06T09:30:00+02:00", "2026-04-06T10:30:00+02:00")});
  testing::write_text(config_.HALVORA_HOME, "a file where the folder should be");
  testing::LogCapture log;
  coordinator_.poll_cycle();
  EXPECT_NE(std::string::npos, log.text().find("Meeting poll cycle error"));
  fs::remove(config_.HALVORA_HOME);
  coordinator_.poll_cycle();
  EXPECT_EQ("e1", prompted_event());
}

TEST_F(MeetingCoordinatorTest, PollLoopRunsACycleAtOnceAndEndsOnStop) {
  calendar({meeting("e1", "2026-04-06T09:30:00+02:00", "2026-04-06T10:30:00+02:00")});
  boost::asio::io_context io;
  CancelToken stop;
  TaskGroup tasks(stop);
  tasks.spawn(io.get_executor(), "meeting poll loop",
              make_meeting_poll_loop(config_, system_process_runner(), clock_,
                                     std::chrono::milliseconds(20)));
  std::thread runner([&io] { io.run(); });
  EXPECT_TRUE(
      testing::eventually([&] { return gws_.calls_of("calendar events list").size() >= 3; }));
  EXPECT_EQ("e1", prompted_event());
  boost::asio::post(io, [&tasks] { tasks.cancel(); });
  runner.join();  // run() returns once the loop has ended
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace halvora
