#include "halvora/agent/agent_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using testing::FakeModelServer;
using testing::LogCapture;
using testing::ManualClock;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::write_text;

// Answers the screen source once with a real image file.
class ScreenshotSource final : public ObservationSource, public ActiveAppProbe {
 public:
  explicit ScreenshotSource(fs::path image) : image_(std::move(image)) {}
  SourceId id() const override { return SourceId::kScreen; }
  ActiveApp active_app() override { return {"Numbers", "Budget"}; }
  std::vector<Observation> collect() override {
    if (taken_) return {};
    taken_ = true;
    write_text(image_, "not really a png");
    return {Observation{"screenshot", "screen", "", "2026-04-06T09:31:07", "shot-1", image_}};
  }

 private:
  fs::path image_;
  bool taken_ = false;
};

json::object record(std::string source, std::string sender, std::string text,
                    std::string id_key) {
  return to_json(
      Observation{std::move(source), std::move(sender), std::move(text), "2026-04-06T09:00:00",
                  std::move(id_key), {}});
}

std::string update_reply(const std::string& slug, const std::string& reasoning) {
  json::object update{{"category", "people"},
                      {"slug", slug},
                      {"action", "create"},
                      {"content", "# " + slug + "\n\nMet at the harbour.\n"},
                      {"reason", "new person"}};
  return dump_json(json::object{{"wiki_updates", json::array{update}}, {"reasoning", reasoning}});
}

std::string verdicts(std::initializer_list<bool> relevant) {
  json::array list;
  int id = 0;
  for (bool keep : relevant) {
    list.push_back(json::object{{"id", ++id}, {"relevant", keep}, {"reason", "noise"}});
  }
  return dump_json(json::object{{"verdicts", list}});
}

// The text prompt of a recorded generateContent request.
std::string prompt_of(const testing::RecordedRequest& request) {
  return std::string(
      request.json().at("contents").at(0).at("parts").at(0).at("text").as_string());
}

class AgentLoopTest : public ::testing::Test {
 protected:
  AgentLoopTest() {
    config_.user_home = dir_ / "home";
    config_.HALVORA_HOME = dir_ / "state";
    config_.WIKI_DIR = dir_ / "wiki";
    config_.OBSERVATIONS_LOG = config_.HALVORA_HOME / "observations.jsonl";
    config_.INTEGRATIONS_LOG = config_.HALVORA_HOME / "integrations.jsonl";
    config_.VISION_RETENTION_DIR = config_.HALVORA_HOME / "vision_retention";
    config_.GEMINI_BASE_URL = server_.base_url();
    config_.SCREENSHOT_ENABLED = true;
    fs::create_directories(config_.user_home);
    testing::install_default_templates(config_.WIKI_DIR);
    write_text(config_.WIKI_DIR / "people/ada-park.md",
               "---\nself: true\nemail: ada@example.com\n---\n\n# Ada Park\n\nEngineer.\n");
  }

  void make_loop(MonitorHooks hooks = {}, Sleeper sleeper = {}) {
    gemini_ = std::make_unique<GeminiClient>(config_, secrets_, clock_);
    observer_ = std::make_unique<Observer>(config_, sources_, contacts_);
    loop_ = std::make_unique<AgentLoop>(
        *gemini_, *observer_,
        AgentLoopEnv{.config = config_,
                     .wiki = WikiEnv{config_.WIKI_DIR, config_.user_home, clock_,
                                     system_process_runner()},
                     .contacts = contacts_,
                     .hooks = std::move(hooks),
                     .sleeper = std::move(sleeper)});
  }

  void use_screenshot_source(const fs::path& image) {
    screenshot_ = std::make_unique<ScreenshotSource>(image);
    sources_.add(*screenshot_);
    sources_.set_active_app_probe(*screenshot_);
  }

  // Runs one cycle to completion on the loop's event loop; its exception
  // reaches the test.
  void run(asio::awaitable<void> (AgentLoop::*cycle)()) {
    std::exception_ptr failure;
    asio::co_spawn(loop_->io_context(), (loop_.get()->*cycle)(),
                   [&](std::exception_ptr e) { failure = e; });
    loop_->io_context().run();
    loop_->io_context().restart();
    if (failure) std::rethrow_exception(failure);
  }

  void append(const json::object& entry) {
    fs::create_directories(config_.HALVORA_HOME);
    std::ofstream(config_.OBSERVATIONS_LOG, std::ios::app) << dump_json(entry) << '\n';
  }

  std::uint64_t marker() {
    const fs::path path = config_.HALVORA_HOME / "last_integration_offset";
    return fs::exists(path) ? std::stoull(read_text(path)) : 0;
  }

  std::vector<std::string> integration_lines() {
    std::vector<std::string> lines;
    if (!fs::exists(config_.INTEGRATIONS_LOG)) return lines;
    std::istringstream in(read_text(config_.INTEGRATIONS_LOG));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string log_md() {
    const fs::path path = config_.WIKI_DIR / "log.md";
    return fs::exists(path) ? read_text(path) : "";
  }

  ScopedTimeZone zone_{"UTC"};
  ScopedEnv key_{"GEMINI_API_KEY", "AIza-loop-test-key"};
  TempDir dir_;
  Config config_;
  ManualClock clock_{Instant{std::chrono::sys_days{std::chrono::year{2026} / 4 / 6} +
                             std::chrono::hours{9}}};
  FakeModelServer server_;
  testing::EmptyKeychain keychain_;
  SecretStore secrets_{keychain_};
  ContactIndex contacts_{dir_ / "home"};
  std::unique_ptr<ScreenshotSource> screenshot_;
  SourceTable sources_;
  std::unique_ptr<GeminiClient> gemini_;
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<AgentLoop> loop_;
  LogCapture log_;
};

TEST(FormatSignals, KeepsTheLast200LinesAndFillsMissingFields) {
  std::vector<json::object> records;
  for (int i = 0; i < 250; ++i) {
    records.push_back(record("imessage", "Bea", "message " + std::to_string(i), "k"));
  }
  records.back() = json::object{{"text", std::string(450, 'x')}};
  const std::string text = format_signals(records);
  EXPECT_EQ(text.rfind("(50 older signals omitted)\n[2026-04-06T09:00:00] [imessage] Bea: message 50\n",
                       0),
            0u);
  EXPECT_EQ(text.find("message 49\n"), std::string::npos);
  EXPECT_NE(text.find("\n[] [?] ?: " + std::string(400, 'x')), std::string::npos);
  EXPECT_EQ(text.find(std::string(401, 'x')), std::string::npos);
  EXPECT_EQ(text.back(), 'x');
}

TEST_F(AgentLoopTest, CycleTriagesSplitsIntegratesAndRecordsEverything) {
  ASSERT_TRUE(ensure_repo(config_.WIKI_DIR, system_process_runner()));
  append(record("email", "news@shop.example", "Big sale this weekend", "e1"));
  append(record("imessage", "You", "See you at the harbour, Bea", "m1"));
  append(record("email", "bea@example.com", "Harbour trip on Friday?", "e2"));
  append(record("calendar", "calendar", "Harbour trip, Friday 10:00", "c1"));
  server_.push(FakeModelServer::text_reply(verdicts({false, true})));
  server_.push(FakeModelServer::text_reply(update_reply("bea-lund", "Bea plans a trip")));
  server_.push(FakeModelServer::text_reply(update_reply("harbour-trip", "")));
  make_loop();

  run(&AgentLoop::integration_cycle);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string triage = prompt_of(requests[0]);
  EXPECT_NE(triage.find("Big sale"), std::string::npos);
  EXPECT_EQ(triage.find("See you at the harbour"), std::string::npos);  // outbound
  const std::string messages = prompt_of(requests[1]);
  EXPECT_NE(messages.find("[imessage] You: See you at the harbour, Bea\n"
                          "[2026-04-06T09:00:00] [email] bea@example.com: Harbour trip on Friday?"),
            std::string::npos);
  EXPECT_EQ(messages.find("Big sale"), std::string::npos);
  EXPECT_EQ(messages.find("[calendar]"), std::string::npos);
  EXPECT_NE(prompt_of(requests[2]).find("[calendar] calendar: Harbour trip"), std::string::npos);

  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/bea-lund.md"));
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/harbour-trip.md"));
  EXPECT_NE(read_text(config_.WIKI_DIR / "index.md").find("bea-lund"), std::string::npos);
  EXPECT_NE(log_md().find("cycle \xe2\x80\x94 Updated 2 page(s): people/bea-lund, people/harbour-trip"),
            std::string::npos);
  const auto lines = integration_lines();
  ASSERT_EQ(lines.size(), 1u);
  const json::value entry = json::parse(lines[0]);
  EXPECT_EQ(entry.at("matches").as_array().size(), 2u);
  EXPECT_EQ(entry.at("conversations").at(0).at("summary"), "Bea plans a trip");
  EXPECT_EQ(marker(), fs::file_size(config_.OBSERVATIONS_LOG));
  EXPECT_NE(log_.text().find("Triage dropped [email] news@shop.example: noise"), std::string::npos);
  EXPECT_NE(log_.text().find("Triage kept 3 / 4 signals for Flash (2 messages, 1 context)"),
            std::string::npos);
  EXPECT_EQ(current_head(config_.WIKI_DIR, system_process_runner()).empty(), false);

  // Nothing new: no model call, nothing recorded twice.
  run(&AgentLoop::integration_cycle);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_NE(log_.text().find("No recent signals for analysis"), std::string::npos);
}

TEST_F(AgentLoopTest, EverythingTriagedAwayAdvancesTheMarkerAndRecordsNothing) {
  append(record("email", "news@shop.example", "Big sale", "e1"));
  append(record("browser", "browser", "cat videos", "b1"));
  server_.push(FakeModelServer::text_reply(verdicts({false, false})));
  make_loop();

  run(&AgentLoop::integration_cycle);

  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(log_md().find("cycle"), std::string::npos);
  EXPECT_TRUE(integration_lines().empty());
  EXPECT_EQ(marker(), fs::file_size(config_.OBSERVATIONS_LOG));
  EXPECT_NE(log_.text().find("All 2 signals triaged away -- skipping Flash cycle"),
            std::string::npos);
}

TEST_F(AgentLoopTest, FailedCallsCostOnlyTheirOwnPart) {
  append(record("email", "bea@example.com", "Harbour trip?", "e1"));
  append(record("calendar", "calendar", "Harbour trip", "c1"));
  // Triage refused (kept all), messages batch refused, context batch fine.
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "no triage today"));
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "no messages today"));
  server_.push(FakeModelServer::text_reply(update_reply("harbour-trip", "")));
  make_loop();

  run(&AgentLoop::integration_cycle);

  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_NE(log_.text().find("triage batch Flash-Lite call failed"), std::string::npos);
  EXPECT_NE(log_.text().find("integrate messages batch failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/harbour-trip.md"));
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_EQ(marker(), fs::file_size(config_.OBSERVATIONS_LOG));
}

TEST_F(AgentLoopTest, NoUpdatesAndNoReasoningStillCompletesTheCycle) {
  append(record("calendar", "calendar", "Dentist", "c1"));
  server_.push(FakeModelServer::text_reply(R"({"wiki_updates": null})"));
  make_loop();

  run(&AgentLoop::integration_cycle);

  EXPECT_NE(log_md().find("cycle \xe2\x80\x94 No updates \xe2\x80\x94 no updates"),
            std::string::npos);
  const json::value entry = json::parse(integration_lines().at(0));
  EXPECT_TRUE(entry.at("matches").as_array().empty());
  EXPECT_TRUE(entry.at("conversations").as_array().empty());
}

TEST_F(AgentLoopTest, UpdatesOfTheWrongShapeAreSkippedAndTheRestApplied) {
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  server_.push(FakeModelServer::text_reply(
      R"({"wiki_updates": ["people/x", 5, null, [], {"category": "people"},)"
      R"( {"category": "people", "slug": "dr-vale", "content": "# Dr Vale\n"}],)"
      R"( "goal_actions": "not a list", "tasks_update": [], "reasoning": 7})"));
  make_loop();

  run(&AgentLoop::integration_cycle);

  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/dr-vale.md"));
  EXPECT_NE(log_md().find("Updated 2 page(s): people/?, people/dr-vale"), std::string::npos);
  const json::value entry = json::parse(integration_lines().at(0));
  ASSERT_EQ(entry.at("matches").as_array().size(), 2u);
  EXPECT_EQ(entry.at("matches").at(1).at("confidence"), "update");
  EXPECT_TRUE(entry.at("conversations").as_array().empty());
  EXPECT_EQ(marker(), fs::file_size(config_.OBSERVATIONS_LOG));
}

TEST_F(AgentLoopTest, CatchUpReflectionDecidesWhetherTheCycleGoesOn) {
  struct Case {
    ReflectionOutcome outcome;
    bool throws;
    bool cycle_runs;
    const char* log_line;
  };
  const Case cases[] = {
      {{false, "concurrent", 0, 0}, false, true, "catch-up yielded"},
      {{true, "", 0, 0}, false, true, "Catch-up nightly failed"},
      {{false, "", 0, 0}, true, true, "Catch-up nightly failed"},
      {{false, "", 3, 120}, false, false,
       "Nightly catch-up complete: 3 updates, 120 chars thoughts"},
  };
  append(record("calendar", "calendar", "Dentist", "c1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    LogCapture log;
    const std::size_t before = server_.requests().size();
    if (c.cycle_runs) server_.push(FakeModelServer::text_reply(R"({"wiki_updates": []})"));
    MonitorHooks hooks;
    hooks.should_run_reflection = [] { return true; };
    hooks.run_reflection = [&c]() -> ReflectionOutcome {
      if (c.throws) throw std::runtime_error("template 'reflect' not found");
      return c.outcome;
    };
    fs::remove(config_.HALVORA_HOME / "last_integration_offset");
    make_loop(std::move(hooks));
    run(&AgentLoop::integration_cycle);
    EXPECT_NE(log.text().find(c.log_line), std::string::npos);
    EXPECT_EQ(server_.requests().size(), before + (c.cycle_runs ? 1 : 0));
    EXPECT_EQ(marker() != 0, c.cycle_runs);
  }
}

TEST_F(AgentLoopTest, DescribedScreenshotIsRetainedPersistedAndItsImageRemoved) {
  config_.VISION_RETENTION = true;
  const fs::path image = dir_ / "shot.png";
  use_screenshot_source(image);
  server_.push(FakeModelServer::text_reply("  Editing the budget sheet  "));
  make_loop();

  run(&AgentLoop::collection_cycle);

  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(fs::exists(config_.VISION_RETENTION_DIR / "20260406-093107.png"));
  EXPECT_EQ(read_text(config_.VISION_RETENTION_DIR / "20260406-093107.txt"),
            "Editing the budget sheet");
  EXPECT_NE(read_text(config_.OBSERVATIONS_LOG).find("\"text\": \"Editing the budget sheet\""),
            std::string::npos);
}

TEST_F(AgentLoopTest, FailedDescriptionDropsTheScreenshotAndItsImage) {
  const fs::path image = dir_ / "shot.png";
  use_screenshot_source(image);
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad image"));
  make_loop();

  EXPECT_ANY_THROW(run(&AgentLoop::collection_cycle));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(config_.OBSERVATIONS_LOG));
}

TEST_F(AgentLoopTest, LoopsWaitTheirIntervalsAndStopCleanly) {
  config_.OBSERVE_INTERVAL = std::chrono::duration<double>(3.0);
  config_.INTEGRATE_INTERVAL = std::chrono::duration<double>(300.0);
  std::vector<double> waits;
  std::vector<std::size_t> cycles_before_wait;
  make_loop({}, [&](std::chrono::duration<double> wait) -> asio::awaitable<void> {
    waits.push_back(wait.count());
    if (wait.count() == 300.0) loop_->stop();
    // Let the other loop take its turn, as a real wait would.
    co_await asio::post(loop_->io_context(), asio::use_awaitable);
  });

  loop_->run();

  ASSERT_FALSE(waits.empty());
  EXPECT_FALSE(loop_->running());
  // The integration loop's first wait is the start delay, before any cycle.
  const auto first_long = std::find_if(waits.begin(), waits.end(),
                                       [](double w) { return w != 3.0; });
  ASSERT_NE(first_long, waits.end());
  EXPECT_EQ(*first_long, 30.0);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 300.0), 1);
  const std::string text = log_.text();
  EXPECT_LT(text.find("Monitor loop starting"), text.find("No recent signals for analysis"));
  EXPECT_NE(text.find("Monitor loop cancelled"), std::string::npos);
  EXPECT_NE(text.find("reflection not available in this build; skipped"), std::string::npos);
}

TEST_F(AgentLoopTest, StartUpSchedulesOnboardingOnlyWithASelfPageEmail) {
  for (const bool has_email : {true, false}) {
    SCOPED_TRACE(has_email);
    LogCapture log;
    if (!has_email) write_text(config_.WIKI_DIR / "people/ada-park.md", "---\nself: true\n---\n# Ada\n");
    int onboarding_days = 0;
    MonitorHooks hooks;
    hooks.pending_onboarding_steps = [] {
      return std::vector<PendingStep>{{"email", "sent mail"}, {"imessage", "chats"}};
    };
    hooks.run_all_pending_steps = [&](int days, AsyncMutex& lock,
                                      const GeminiClient&) -> asio::awaitable<std::vector<std::string>> {
      const AsyncMutex::Guard guard = co_await lock.lock();
      onboarding_days = days;
      co_return std::vector<std::string>{"email", "imessage"};
    };
    make_loop(std::move(hooks), [&](std::chrono::duration<double> wait) -> asio::awaitable<void> {
      if (wait.count() == 30.0) loop_->stop();
      co_await asio::post(loop_->io_context(), asio::use_awaitable);
    });

    loop_->run();

    const std::string text = log.text();
    if (has_email) {
      EXPECT_EQ(onboarding_days, 30);
      EXPECT_NE(text.find("First-run onboarding: scheduling 2 pending step(s) in background: "
                          "email, imessage"),
                std::string::npos);
      EXPECT_NE(text.find("Background onboarding complete: 2 step(s) run \xe2\x80\x94 "
                          "['email', 'imessage']"),
                std::string::npos);
      EXPECT_NE(log_md().find("onboard \xe2\x80\x94 starting first-run onboarding in background "
                              "\xe2\x80\x94 email (sent mail); imessage (chats). Wiki will "
                              "populate over the next few minutes."),
                std::string::npos);
    } else {
      EXPECT_EQ(onboarding_days, 0);
      EXPECT_NE(text.find("Skipping first-run onboarding: no self-page with email in the wiki yet"),
                std::string::npos);
    }
  }
}

TEST(AsyncMutex, SecondHolderWaitsForTheFirst) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<std::string> events;
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    const AsyncMutex::Guard guard = co_await mutex.lock();
    events.push_back(name + " in");
    co_await asio::post(io, asio::use_awaitable);
    co_await asio::post(io, asio::use_awaitable);
    events.push_back(name + " out");
  };
  asio::co_spawn(io, holder("a"), asio::detached);
  asio::co_spawn(io, holder("b"), asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

}  // namespace
}  // namespace halvora
