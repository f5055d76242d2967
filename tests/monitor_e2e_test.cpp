// The real `halvora monitor` binary in temporary roots, against the fake
// model service: one full integration, a restart that integrates nothing
// twice, and a SIGKILL in the middle of a cycle followed by a restart. The
// wiki starts without templates, which the monitor installs itself; its
// first integration waits one second (first_integration_delay). The monitor
// and git see a temporary HOME and a PATH holding only git and a fake qmd.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/screen_recording_state.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

constexpr auto kCycleDeadline = std::chrono::seconds(60);

// Polls until `done` holds or the deadline passes.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string update(const std::string& category, const std::string& slug,
                   const std::string& reasoning) {
  json::object item{{"category", category},
                    {"slug", slug},
                    {"action", "create"},
                    {"content", "# " + slug + "\n\nFrom the monitor's first cycle.\n"},
                    {"reason", "seen in signals"}};
  return dump_json(json::object{{"wiki_updates", json::array{item}}, {"reasoning", reasoning}});
}

std::string verdicts(const std::vector<bool>& relevant) {
  json::array list;
  for (std::size_t i = 0; i < relevant.size(); ++i) {
    list.push_back(json::object{{"id", i + 1}, {"relevant", relevant[i]}, {"reason", "promo"}});
  }
  return dump_json(json::object{{"verdicts", list}});
}

class MonitorEndToEnd : public ::testing::Test {
 protected:
  MonitorEndToEnd() {
    fs::create_directories(home_);
    write_text(wiki_ / "people/ada-park.md", kSelfPage);
    fs::create_directories(state_);
    write_text(state_ / "config.yaml", "screenshot_enabled: false\nfirst_integration_delay: 1\n");
    // A reflection pass ends later than any slot these tests see, so none
    // is due and the model answers only the integration's calls.
    write_text(state_ / "last_reflection_run", "2999-01-01T00:00:00+00:00");
    // A search tool that finds nothing and remembers how it was asked.
    write_text(tmp_ / "bin/qmd", "#!/bin/sh\necho \"$*\" >> \"" + (tmp_ / "qmd.calls").string() +
                                     "\"\necho '[]'\n");
    fs::permissions(tmp_ / "bin/qmd", fs::perms::owner_all);
  }

  ~MonitorEndToEnd() override {
    if (monitor_) monitor_->kill();
  }

  void observe(const std::string& source, const std::string& sender, const std::string& text,
               const std::string& id_key) {
    ASSERT_TRUE(append_observation(state_ / "observations.jsonl",
                                   Observation{source, sender, text, "2026-12-14T18:05:00",
                                               id_key, {}},
                                   ObservationWriter::kCollector));
  }

  void start() {
    std::string error;
    monitor_ = ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp_ / "monitor.out", &error,
                                   {{"GEMINI_API_KEY", "AIza-end-to-end-key"}});
    ASSERT_TRUE(monitor_) << error;
  }

  // SIGTERM, as the menu-bar app sends: an orderly end and no pid file.
  void terminate() {
    ASSERT_EQ(::kill(monitor_->pid(), SIGTERM), 0);
    const std::optional<int> status = monitor_->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "monitor did not stop";
    EXPECT_EQ(*status, 0) << read_text(tmp_ / "monitor.out");
    EXPECT_FALSE(fs::exists(state_ / "monitor.pid"));
    monitor_.reset();
  }

  std::size_t cycle_commits() {
    ProcessRequest request;
    request.argv = {"git", "-C", wiki_.string(), "log", "--format=%s"};
    const ProcessResult result = system_process_runner().run(request);
    std::size_t count = 0;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) count += line.rfind("cycle: ", 0) == 0;
    return count;
  }

  std::size_t log_count(const std::string& text) {
    const std::string log = fs::exists(state_ / "halvora.log") ? read_text(state_ / "halvora.log")
                                                                : std::string();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  std::uint64_t marker() {
    const fs::path path = state_ / "last_integration_offset";
    return fs::exists(path) ? std::stoull(read_text(path)) : 0;
  }

  std::uint64_t log_size() { return fs::file_size(state_ / "observations.jsonl"); }

  static constexpr char kSelfPage[] =
      "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nEngineer in Lisbon.\n";

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path state_ = tmp_ / "state";
  fs::path wiki_ = tmp_ / "wiki";
  FakeModelServer server_;
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv state_env_{"HALVORA_HOME", state_.string()};
  ScopedEnv wiki_env_{"HALVORA_WIKI", wiki_.string()};
  ScopedEnv key_{"GEMINI_API_KEY", "AIza-end-to-end-key"};
  ScopedEnv path_{"PATH", testing::controlled_path(tmp_ / "bin", {"git"})};
  ScopedEnv base_{"HALVORA_GEMINI_BASE_URL", server_.base_url()};
  std::unique_ptr<ChildProcess> monitor_;
};

TEST_F(MonitorEndToEnd, IntegratesOnceAndNothingTwiceAfterARestart) {
  observe("imessage", "Bea Lund (+15550001111)", "Are we still on for the harbour trip?", "m1");
  observe("imessage", "You", "Yes, Friday at ten", "m2");
  observe("email", "deals@shop.example", "50% off everything this weekend", "e1");
  observe("calendar", "calendar", "Harbour trip with Bea, Friday 10:00", "c1");
  server_.push(FakeModelServer::text_reply(verdicts({true, false})));
  server_.push(FakeModelServer::text_reply(update("people", "bea-lund", "Bea confirmed")));
  server_.push(FakeModelServer::text_reply(update("projects", "harbour-trip", "")));

  start();
  ASSERT_TRUE(wait_until([&] { return marker() == log_size(); }, kCycleDeadline))
      << read_text(tmp_ / "monitor.out");
  terminate();
  EXPECT_EQ(read_text(tmp_ / "monitor.out").rfind("Monitor running. Press Ctrl+C to stop.\n", 0),
            0u)
      << "the start line comes first, before any log line";

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.at("x-goog-api-key"), "AIza-end-to-end-key");
  }
  const std::string messages_batch = requests[1].body;
  EXPECT_NE(messages_batch.find("Are we still on for the harbour trip?"), std::string::npos);
  EXPECT_EQ(messages_batch.find("50% off"), std::string::npos);
  EXPECT_NE(requests[2].body.find("Harbour trip with Bea"), std::string::npos);
  EXPECT_NE(read_text(wiki_ / "people/bea-lund.md").find("# bea-lund"), std::string::npos);
  EXPECT_TRUE(fs::exists(wiki_ / "projects/harbour-trip.md"));
  EXPECT_EQ(read_text(wiki_ / "people/ada-park.md"), kSelfPage);
  const std::string index = read_text(wiki_ / "index.md");
  EXPECT_NE(index.find("bea-lund"), std::string::npos);
  EXPECT_NE(index.find("harbour-trip"), std::string::npos);
  EXPECT_EQ(cycle_commits(), 1u);
  EXPECT_NE(read_text(tmp_ / "qmd.calls").find("update"), std::string::npos);
  EXPECT_NE(read_text(wiki_ / "log.md").find(
                "cycle \xe2\x80\x94 Updated 2 page(s): people/bea-lund, projects/harbour-trip"),
            std::string::npos);
  const auto records = lines_of(state_ / "integrations.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json::parse(records[0]).at("conversations").at(0).at("summary"), "Bea confirmed");

  // A second run reads nothing new and calls no model.
  start();
  ASSERT_TRUE(wait_until([&] { return log_count("No recent signals for analysis") == 1; },
                         kCycleDeadline));
  terminate();
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(lines_of(state_ / "integrations.jsonl").size(), 1u);
  EXPECT_EQ(cycle_commits(), 1u);
  EXPECT_EQ(log_count("Monitor loop cancelled"), 2u);
}

TEST_F(MonitorEndToEnd, KilledMidCycleLosesNothingAndRestartsOverItsStalePidFile) {
  observe("imessage", "Bea Lund (+15550001111)", "Bring the charts on Friday", "m1");
  observe("whatsapp", "You", "Will do", "m2");
  server_.push(FakeModelServer::text_reply(verdicts({true})));
  // The integration answer comes too late: the monitor is killed waiting.
  testing::ScriptedReply slow =
      FakeModelServer::text_reply(update("people", "bea-lund", "killed"));
  slow.delay = std::chrono::seconds(60);
  server_.push(slow);

  start();
  ASSERT_TRUE(wait_until([&] { return server_.requests().size() == 2; }, kCycleDeadline));
  monitor_->kill();
  ASSERT_TRUE(monitor_->wait_for(std::chrono::seconds(10)).has_value());
  monitor_.reset();
  ASSERT_TRUE(fs::exists(state_ / "monitor.pid"));  // stale now
  EXPECT_EQ(marker(), 0u);
  EXPECT_FALSE(fs::exists(wiki_ / "people/bea-lund.md"));
  EXPECT_EQ(read_text(wiki_ / "people/ada-park.md"), kSelfPage);

  server_.push(FakeModelServer::text_reply(verdicts({true})));
  server_.push(FakeModelServer::text_reply(update("people", "bea-lund", "after restart")));
  start();
  ASSERT_TRUE(wait_until([&] { return marker() == log_size(); }, kCycleDeadline))
      << read_text(tmp_ / "monitor.out");
  terminate();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find("Bring the charts on Friday"), std::string::npos);
  EXPECT_NE(read_text(wiki_ / "people/bea-lund.md").find("# bea-lund"), std::string::npos);
  const auto records = lines_of(state_ / "integrations.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json::parse(records[0]).at("conversations").at(0).at("summary"), "after restart");
  EXPECT_EQ(cycle_commits(), 1u);
}

// A git that hangs in its commit and ignores SIGTERM (a hook, a signing
// prompt) neither holds the monitor's stop nor outlives it. The test's PATH
// holds only git, so the script names the other tools by their paths.
TEST_F(MonitorEndToEnd, SigtermEndsTheMonitorAndAHungChildPromptly) {
  const fs::path real_git = fs::read_symlink(tmp_ / "bin/git");
  fs::remove(tmp_ / "bin/git");
  const fs::path hung = tmp_ / "hung.pid";
  write_text(tmp_ / "bin/git",
             "#!/bin/sh\n"
             "for arg in \"$@\"; do\n"
             "  if [ \"$arg\" = commit ]; then\n"
             "    trap '' TERM\n"
             "    echo $$ > \"" + hung.string() + ".tmp\"\n"
             "    /bin/mv \"" + hung.string() + ".tmp\" \"" + hung.string() + "\"\n"
             // An ignored signal stays ignored across exec.
             "    exec /bin/sleep 300\n"
             "  fi\n"
             "done\n"
             "exec \"" + real_git.string() + "\" \"$@\"\n");
  fs::permissions(tmp_ / "bin/git", fs::perms::owner_all);
  observe("calendar", "calendar", "Harbour trip, Friday 10:00", "c1");
  server_.push(FakeModelServer::text_reply(update("projects", "harbour-trip", "")));

  start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(hung); }, kCycleDeadline))
      << read_text(tmp_ / "monitor.out");
  const pid_t child = std::stoi(read_text(hung));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(monitor_->pid(), SIGTERM), 0);
  ASSERT_TRUE(monitor_->wait_for(std::chrono::seconds(5)).has_value())
      << "monitor still running 5 s after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  monitor_.reset();
  EXPECT_TRUE(wait_until([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(2)))
      << "the hung git outlived the monitor";
  // The commit never happened, so the records wait for the next start.
  EXPECT_EQ(marker(), 0u);
}

// Twenty SIGKILLs at moments spread over start-up, collection, the model
// calls, page writes and commits, then one orderly run: every observation
// is integrated, the log holds each record once and whole, and no
// temporary file of a cut-short write is left in the wiki or its history.
TEST_F(MonitorEndToEnd, TwentyKillsAtAnyMomentLoseNothingAndCommitNoTemporaryFile) {
  constexpr int kRuns = 20;
  // Every call gets a page update after a short delay, so kills land before,
  // during and after the model calls and the writes that follow them.
  for (int reply = 0; reply < 4 * kRuns + 8; ++reply) {
    testing::ScriptedReply answer = FakeModelServer::text_reply(
        update("people", "person-" + std::to_string(reply % 7), "reply " + std::to_string(reply)));
    answer.delay = std::chrono::milliseconds(150);
    server_.push(answer);
  }
  std::minstd_rand random(20261215);
  std::uniform_int_distribution<int> kill_after_ms(300, 2600);
  for (int run = 0; run < kRuns; ++run) {
    observe("calendar", "calendar", "Meeting number " + std::to_string(run),
            "kill-" + std::to_string(run));
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    monitor_->kill();
    ASSERT_TRUE(monitor_->wait_for(std::chrono::seconds(10)).has_value()) << "run " << run;
    monitor_.reset();
  }

  // One record more, so the orderly run has work of its own and is past its
  // start-up when it is stopped.
  observe("calendar", "calendar", "Meeting after the kills", "after-kills");
  start();
  ASSERT_TRUE(wait_until([&] { return marker() == log_size(); }, kCycleDeadline))
      << read_text(tmp_ / "monitor.out");
  terminate();

  std::set<std::string> keys;
  for (const std::string& line : lines_of(state_ / "observations.jsonl")) {
    const json::value record = json::parse(line);  // a torn line would throw here
    EXPECT_TRUE(keys.insert(std::string(record.at("id_key").as_string())).second) << line;
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kRuns) + 1);

  ProcessRequest tracked;
  tracked.argv = {"git", "-C", wiki_.string(), "log", "--all", "--name-only", "--format="};
  const ProcessResult history = system_process_runner().run(tracked);
  ASSERT_TRUE(history.ok()) << history.err;
  EXPECT_EQ(history.out.find(".tmp."), std::string::npos) << history.out;
  for (const auto& entry : fs::recursive_directory_iterator(wiki_)) {
    if (entry.path().string().find("/.git/") != std::string::npos) continue;
    EXPECT_FALSE(is_atomic_temp_name(entry.path().filename().string())) << entry.path();
  }
  EXPECT_EQ(read_text(wiki_ / "people/ada-park.md"), kSelfPage);
}

// The Google Workspace sources inside the real monitor: a fake `gws` in the
// monitor's PATH answers every read, the records land once however many
// workspace cycles run, and the integration cycle triages the inbound mail.
TEST_F(MonitorEndToEnd, WorkspaceSourcesFeedTheLogOnceAndTheInboundMailIsTriaged) {
  const testing::ScopedTimeZone utc("UTC");
  fs::create_symlink(HALVORA_FAKE_GWS, tmp_ / "bin/gws");
  const ScopedEnv fake_dir("FAKE_GWS_DIR", tmp_.path().string());
  write_text(state_ / "config.yaml",
             "screenshot_enabled: false\nobserve_interval: 0.2\nfirst_integration_delay: 3\n");

  // Whole minutes, so the expected texts do not depend on the second the
  // test runs.
  const auto now =
      std::chrono::time_point_cast<std::chrono::minutes>(std::chrono::system_clock::now());
  const auto at = [&](int minutes) {
    return format_iso_utc(
        std::chrono::time_point_cast<Micros>(now + std::chrono::minutes(minutes)));
  };
  // The zone is UTC: local time is the UTC time without its offset.
  const auto local_text = [&](int minutes) { return at(minutes).substr(0, 19); };
  const auto rule = [](const char* words, json::object params, const std::string& reply) {
    json::object answer{{"words", words}, {"stdout", json::parse(reply)}};
    if (!params.empty()) answer["params"] = std::move(params);
    return answer;
  };
  const auto message = [](const std::string& from, const std::string& to,
                          const std::string& subject, const std::string& date,
                          const std::string& snippet) {
    json::array headers{json::object{{"name", "From"}, {"value", from}},
                        json::object{{"name", "To"}, {"value", to}},
                        json::object{{"name", "Date"}, {"value", date}}};
    if (!subject.empty()) headers.push_back(json::object{{"name", "Subject"}, {"value", subject}});
    return json::object{{"payload", json::object{{"headers", headers}}}, {"snippet", snippet}};
  };
  const std::string bea = "Bea Lund <bea@example.com>";
  const std::string ada = "Ada Park <ada@example.com>";
  const json::object inbox_thread{
      {"messages", json::array{message(bea, ada, "Harbour trip", "Mon, 14 Dec 2026 18:05:00 +0000",
                                       "Are we still on for Friday?")}}};
  const json::object sent_thread{
      {"messages",
       json::array{message(bea, ada, "Boat", "Mon, 14 Dec 2026 09:00:00 +0000", "Which boat?"),
                   message(ada, bea, "", "Mon, 14 Dec 2026 09:30:00 +0000", "The blue one")}}};
  const std::string upcoming =
      R"({"items": [{"id": "e1", "summary": "Harbour trip", "start": {"dateTime": ")" + at(60) +
      R"("}, "end": {"dateTime": ")" + at(120) +
      R"("}, "organizer": {"email": "ada@example.com"}, "attendees": [)"
      R"({"email": "ada@example.com", "self": true},)"
      R"({"email": "bea@example.com", "displayName": "Bea Lund"}]}]})";
  const std::string past =
      R"({"items": [{"id": "e0", "summary": "Standup", "start": {"dateTime": ")" + at(-90) +
      R"("}, "end": {"dateTime": ")" + at(-60) +
      R"("}, "attendees": [{"email": "cy@example.com"}]}]})";
  const json::array rules{
      rule("gmail users messages list", {{"q", "is:unread newer_than:15m"}},
           R"({"messages": [{"id": "m1", "threadId": "t1"}]})"),
      rule("gmail users messages list", {{"q", "in:sent newer_than:15m"}},
           R"({"messages": [{"id": "s1", "threadId": "t2"}]})"),
      rule("gmail users threads get", {{"id", "t1"}}, dump_json(inbox_thread)),
      rule("gmail users threads get", {{"id", "t2"}}, dump_json(sent_thread)),
      // The upcoming query asks for 5 events, the past one for 10.
      rule("calendar events list", {{"maxResults", 5}}, upcoming),
      rule("calendar events list", {{"maxResults", 10}}, past),
      rule("drive files list", {{"orderBy", "createdTime desc"}},
           R"({"files": [{"id": "f1", "name": "Boat budget",)"
           R"( "mimeType": "application/vnd.google-apps.spreadsheet"}]})"),
      rule("drive files list", {}, R"({"files": []})"),
      rule("tasks tasks list", {},
           R"({"items": [{"id": "k1", "title": "Book the boat",)"
           R"( "due": "2026-12-18T00:00:00.000Z"}]})"),
  };
  write_text(tmp_ / "rules.json", dump_json(rules));
  server_.push(FakeModelServer::text_reply(verdicts({true})));
  server_.push(FakeModelServer::text_reply(update("people", "bea-lund", "Bea asked about Friday")));
  server_.push(FakeModelServer::text_reply(update("projects", "harbour-trip", "")));

  start();
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(state_ / "observations.jsonl") && marker() == log_size(); },
      kCycleDeadline))
      << read_text(tmp_ / "monitor.out");
  // Workspace cycles keep coming (every fifth of 0.2 s); none may add a record twice.
  const auto lists_before = lines_of(tmp_ / "calls.jsonl").size();
  ASSERT_TRUE(wait_until([&] { return lines_of(tmp_ / "calls.jsonl").size() >= lists_before + 16; },
                         kCycleDeadline));
  terminate();

  std::map<std::string, json::object> records;
  for (const std::string& line : lines_of(state_ / "observations.jsonl")) {
    json::object record = json::parse(line).as_object();
    const std::string key(record.at("id_key").as_string());
    EXPECT_TRUE(records.emplace(key, std::move(record)).second) << "twice: " << key;
  }
  const auto expect_record = [&](const std::string& key, const std::string& source,
                                 const std::string& sender, const std::string& text) {
    ASSERT_EQ(records.count(key), 1u) << key;
    const json::object& record = records.at(key);
    EXPECT_EQ(record.at("source").as_string(), source) << key;
    EXPECT_EQ(record.at("sender").as_string(), sender) << key;
    EXPECT_EQ(record.at("text").as_string(), text) << key;
    // Local time without zone: to the second, or to the microsecond.
    const std::size_t stamp = record.at("timestamp").as_string().size();
    EXPECT_TRUE(stamp == 19u || stamp == 26u) << key << ": " << record.at("timestamp");
  };
  expect_record("email-m1", "email", "Bea Lund <bea@example.com>",
                "Harbour trip \xe2\x80\x94 Bea Lund <bea@example.com> \xe2\x86\x92 Ada Park "
                "<ada@example.com> (Mon, 14 Dec 2026 18:05:00): Are we still on for Friday?");
  expect_record("email-sent-s1", "email", "Ada Park \xe2\x86\x92 Bea Lund <bea@example.com>",
                "[SENT] EMAIL THREAD (2 messages) \xe2\x80\x94 Boat\n"
                "  Bea Lund <bea@example.com> \xe2\x86\x92 Ada Park <ada@example.com> "
                "(Mon, 14 Dec 2026 09:00:00): Which boat?\n"
                "  Ada Park <ada@example.com> \xe2\x86\x92 Bea Lund <bea@example.com> "
                "(Mon, 14 Dec 2026 09:30:00): The blue one");
  expect_record("calendar-e1", "calendar", "Meeting with Bea Lund",
                "Upcoming meeting: Harbour trip at " + local_text(60).substr(11, 5) +
                    " (60 min)\nAttendees: Bea Lund (bea@example.com)");
  EXPECT_EQ(records.at("calendar-e1").at("timestamp").as_string(), local_text(60));
  expect_record("calendar-past-e0", "calendar", "Meeting with cy@example.com",
                "Meeting happened: Standup (30 min)\nAttendees: cy@example.com");
  expect_record("drive-f1-created", "drive", "Google Sheet", "Created: Boat budget");
  expect_record("task-k1", "tasks", "Google Tasks", "Task: Book the boat (due 2026-12-18)");
  EXPECT_EQ(records.size(), 6u);

  // Triage saw the inbound mail only; the sent thread and the context went to integration.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("Are we still on for Friday?"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("The blue one"), std::string::npos);
  EXPECT_NE(requests[1].body.find("The blue one"), std::string::npos);
  EXPECT_NE(requests[2].body.find("Book the boat"), std::string::npos);
}

// The monitor on a private X display: the clipboard and the screen are
// collected by the real tools, and the screenshot reaches the vision call
// as an image before it is logged with its description.
class MonitorEndToEndDesktop : public MonitorEndToEnd {
 protected:
  MonitorEndToEndDesktop() {
    // No integration during the test: only collection and description.
    write_text(state_ / "config.yaml", "first_integration_delay: 600\n");
  }

  testing::Xvfb xvfb_;
  ScopedEnv display_{"DISPLAY", xvfb_.display()};
  // The X tools are linked from the system folders: PATH is narrowed by now.
  ScopedEnv desktop_path_{"PATH", (tmp_ / "bin").string() + ":" + [this] {
    ScopedEnv system("PATH", "/usr/local/bin:/usr/bin:/bin");
    return testing::controlled_path(tmp_ / "xbin", {"xdotool", "xclip", "import"});
  }()};
};

TEST_F(MonitorEndToEndDesktop, ClipboardAndScreenshotReachTheLogAndTheVisionCall) {
  std::string window;
  const auto xterm = xvfb_.open_window("Harbour trip plan", &window);
  xvfb_.activate(window);
  xvfb_.set_clipboard("Harbour trip: Friday 10:00, bring the charts");
  // Every screenshot of the run is described alike.
  for (int i = 0; i < 20; ++i) {
    server_.push(FakeModelServer::text_reply("Ada is planning the harbour trip in a terminal."));
  }

  start();
  const auto logged = [&](const std::string& source) {
    for (const std::string& line : lines_of(state_ / "observations.jsonl")) {
      if (line.find("\"source\": \"" + source + "\"") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return logged("clipboard") && logged("screenshot"); },
                         kCycleDeadline))
      << read_text(tmp_ / "monitor.out");
  terminate();

  bool clipboard_seen = false;
  bool screenshot_seen = false;
  for (const std::string& line : lines_of(state_ / "observations.jsonl")) {
    const json::object record = json::parse(line).as_object();
    if (record.at("source") == "clipboard") {
      clipboard_seen = true;
      EXPECT_EQ(record.at("text"), "Harbour trip: Friday 10:00, bring the charts");
    }
    if (record.at("source") == "screenshot") {
      screenshot_seen = true;
      EXPECT_EQ(record.at("sender"), "screen");
      EXPECT_EQ(record.at("text"), "Ada is planning the harbour trip in a terminal.");
      EXPECT_TRUE(record.at("id_key").as_string().starts_with("screen-"));
    }
  }
  EXPECT_TRUE(clipboard_seen && screenshot_seen);

  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  const json::value vision = requests[0].json();
  const json::value& part = vision.at("contents").at(0).at("parts");
  bool has_image = false;
  for (const json::value& p : part.as_array()) {
    if (p.is_object() && p.as_object().contains("inlineData")) {
      has_image = !p.at("inlineData").at("data").as_string().empty();
    }
  }
  EXPECT_TRUE(has_image) << requests[0].body.substr(0, 400);
  EXPECT_EQ(read_screen_recording_state(state_ / "screen_recording.json")->state,
            ScreenPermission::kGranted);
  // Described captures are deleted; none is left once the monitor stopped
  // between cycles.
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(state_ / "screen_captures")) {
    left += entry.path().extension() == ".png";
  }
  EXPECT_LE(left, 1u) << "at most the one capture in flight when the monitor stopped";
}

}  // namespace
}  // namespace halvora
