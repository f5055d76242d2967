#include "halvora/upkeep/goal_actions.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "halvora/base/digest.hpp"
#include "halvora/core/logging.hpp"
#include "tests/support/fake_gws.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeGws;
using testing::LogCapture;
using testing::read_text;
using testing::write_text;

using Argv = std::vector<std::string>;

class GoalActionsTest : public ::testing::Test {
 protected:
  GoalActionsTest() {
    config_.HALVORA_HOME = tmp_ / "home";
    fs::create_directories(config_.HALVORA_HOME);
    for (const char* words : {"calendar events insert", "calendar events patch",
                              "gmail users drafts create", "tasks tasks insert",
                              "tasks tasks patch"}) {
      gws_.answer(words, json::object{});
    }
  }

  int run(const char* actions) {
    return execute_all(env_, json::parse(actions).as_array(), options_);
  }

  testing::TempDir tmp_;
  FakeGws gws_;
  testing::ScopedTimeZone tz_{"UTC"};
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
  SystemProcessRunner runner_;
  Config config_ = testing::wiki_settings(tmp_ / "wiki", tmp_.path());
  Env env_{config_, clock_, runner_};
  GoalActionOptions options_{.gws_timeout = std::chrono::seconds(10)};
};

TEST_F(GoalActionsTest, EachTypeRunsItsExactArgumentVector) {
  EXPECT_EQ(run(R"([
    {"type": "calendar_create", "reason": "rule",
     "params": {"summary": "Dentist", "start": "2026-04-07T09:00:00", "end": "2026-04-07T10:00:00",
                "description": "Check-up", "location": "Main St"}},
    {"type": "calendar_update", "params": {"event_id": "ev1", "end": "2026-04-07T11:00:00",
                                           "summary": "Dentist, long"}},
    {"type": "create_task", "params": {"title": "Pay rent", "due": "2026-04-30T00:00:00Z"}},
    {"type": "create_task", "params": {"title": "Buy milk", "tasklist": "L2", "notes": "2 l"}},
    {"type": "complete_task", "params": {"task_id": "t9"}}
  ])"),
            5);
  const std::vector<Argv> expected = {
      {"calendar", "events", "insert", "--params", R"({"calendarId": "primary"})", "--json",
       R"({"summary": "Dentist", "start": {"dateTime": "2026-04-07T09:00:00"}, )"
       R"("end": {"dateTime": "2026-04-07T10:00:00"}, "location": "Main St", )"
       R"("description": "Check-up"})"},
      {"calendar", "events", "patch", "--params", R"({"calendarId": "primary", "eventId": "ev1"})",
       "--json", R"({"summary": "Dentist, long", "end": {"dateTime": "2026-04-07T11:00:00"}})"},
      {"tasks", "tasks", "insert", "--params", R"({"tasklist": "@default"})", "--json",
       R"({"title": "Pay rent", "due": "2026-04-30T00:00:00Z"})"},
      {"tasks", "tasks", "insert", "--params", R"({"tasklist": "L2"})", "--json",
       R"({"title": "Buy milk", "notes": "2 l"})"},
      {"tasks", "tasks", "patch", "--params", R"({"tasklist": "@default", "task": "t9"})",
       "--json", R"({"status": "completed"})"},
  };
  EXPECT_EQ(gws_.calls(), expected);
  const std::string log = read_text(config_.WIKI_DIR / "log.md");
  for (const char* entry :
       {"action \xe2\x80\x94 calendar_create: Dentist at 2026-04-07T09:00:00",
        "action \xe2\x80\x94 calendar_update: updated event ev1",
        "action \xe2\x80\x94 create_task: Pay rent",
        "action \xe2\x80\x94 complete_task: completed task t9"}) {
    EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
  }
}

TEST_F(GoalActionsTest, DraftsCarryTheUserAsSenderAndEncodeTheSubject) {
  struct Case {
    const char* self_page;  // nullptr: none
    const char* params;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, R"({"to": "sam@example.com", "subject": "Hi", "body": "Line 1\nLine 2"})",
       "From: me\nTo: sam@example.com\nSubject: Hi\n\nLine 1\nLine 2"},
      {"---\nself: true\nemail: ada@example.org\n---\n# Ada Park\n",
       R"({"to": "Sam <sam@example.com>", "subject": "Caf\u00e9 \u2014 Freitag"})",
       "From: ada@example.org\nTo: Sam <sam@example.com>\nSubject: =?UTF-8?B?" +
           base64_encode("Caf\xc3\xa9 \xe2\x80\x94 Freitag") + "?=\n\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(config_.WIKI_DIR);
    if (c.self_page != nullptr) write_text(config_.WIKI_DIR / "people/ada-park.md", c.self_page);
    const std::size_t before = gws_.calls().size();
    EXPECT_EQ(run(("[{\"type\": \"draft_email\", \"params\": " + std::string(c.params) + "}]").c_str()),
              1);
    const std::vector<Argv> calls = gws_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const Argv& call = calls.back();
    ASSERT_EQ(call.size(), 8u);
    EXPECT_EQ(Argv(call.begin(), call.begin() + 6),
              (Argv{"gmail", "users", "drafts", "create", "--params", R"({"userId": "me"})"}));
    EXPECT_EQ(call[6], "--json");
    EXPECT_EQ(json::parse(call[7]),
              json::parse(R"({"message": {"raw": ")" + base64url_encode(c.message) + "\"}}"));
  }
}

TEST_F(GoalActionsTest, LongNonAsciiSubjectsBecomeSeveralShortEncodedWords) {
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "\xc3\xbc";
  const std::string encoded = encode_header_value(umlauts);
  EXPECT_EQ(encoded, "=?UTF-8?B?" + base64_encode(umlauts.substr(0, 44)) + "?= =?UTF-8?B?" +
                         base64_encode(umlauts.substr(44, 36)) + "?=");
  EXPECT_EQ(encode_header_value("Plain subject"), "Plain subject");
}

TEST_F(GoalActionsTest, DeclinedUnknownAndMalformedActionsRunNothingAndAreNotCounted) {
  LogCapture log;
  EXPECT_EQ(run(R"([
    {"type": "send_email", "params": {"to": "x@example.com"}},
    {"type": "calendar_create", "params": {"summary": "No end", "start": "2026-04-07T09:00:00"}},
    {"type": "calendar_update", "params": {"event_id": "ev1"}},
    {"type": "draft_email", "params": {"to": "a@example.com", "subject": "Hi\r\nBcc: evil@example.com"}},
    {"type": "draft_email", "params": {"to": "a@example.com\nCc: b@example.com", "subject": "Hi"}},
    {"type": "create_task", "params": null},
    {"type": "create_task", "params": "Pay rent"},
    {"type": "create_task", "params": {"title": 42}},
    {"type": "notify", "params": {"message": ["not", "text"]}},
    "notify",
    {"params": {"message": "no type"}}
  ])"),
            0);
  EXPECT_TRUE(gws_.calls().empty());
  EXPECT_FALSE(fs::exists(config_.HALVORA_HOME / kNotificationFile));
  const std::string text = log.text();
  for (const char* line :
       {"goal_action: unknown type 'send_email' \xe2\x80\x94 skipping",
        "calendar_create: missing summary/start/end", "calendar_update: nothing to update",
        "draft_email: refused header with line break", "create_task: missing title",
        "notify: missing message", "goal_action: unknown type '' \xe2\x80\x94 skipping"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("goal_actions: executed"), std::string::npos);
}

TEST_F(GoalActionsTest, NotificationsReplaceEachOtherWhole) {
  EXPECT_EQ(run(R"([{"type": "notify", "params": {"message": "First"}},
                    {"type": "notify", "params": {"message": "Second", "title": "Dentist"}}])"),
            2);
  const json::value note = json::parse(read_text(config_.HALVORA_HOME / kNotificationFile));
  EXPECT_EQ(note, json::parse(R"({"title": "Dentist", "message": "Second",
                                  "timestamp": "2026-04-05T04:00:00"})"));
  EXPECT_NE(read_text(config_.WIKI_DIR / "log.md").find("action \xe2\x80\x94 notify: Second"),
            std::string::npos);
}

TEST_F(GoalActionsTest, AFailingOrHangingCommandCostsOnlyItsOwnAction) {
  gws_.set_rules(json::array{
      json::object{{"words", "calendar events insert"}, {"sleep_ms", 5000}},
      json::object{{"words", "tasks tasks insert"}, {"exit", 3}, {"stderr", "quota exceeded"}},
      json::object{{"words", "tasks tasks patch"}, {"stdout", json::object{}}}});
  options_.gws_timeout = std::chrono::milliseconds(300);
  LogCapture log;
  EXPECT_EQ(run(R"([
    {"type": "calendar_create", "params": {"summary": "S", "start": "a", "end": "b"}},
    {"type": "create_task", "params": {"title": "T"}},
    {"type": "complete_task", "params": {"task_id": "t1"}}
  ])"),
            1);
  EXPECT_EQ(gws_.calls().size(), 3u);
  const std::string text = log.text();
  EXPECT_NE(text.find("goal_action 'calendar_create' failed: timed out"), std::string::npos) << text;
  EXPECT_NE(text.find("create_task failed: quota exceeded"), std::string::npos) << text;
  EXPECT_NE(text.find("goal_actions: executed 1/3"), std::string::npos) << text;

  gws_.uninstall();
  EXPECT_EQ(run(R"([{"type": "complete_task", "params": {"task_id": "t1"}}])"), 0);
}

TEST(Base64Test, EncodesTheStandardAndUrlSafeAlphabets) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64_encode(plain), encoded);
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(base64url_encode("f"), "Zg==");
}

}  // namespace
}  // namespace halvora
