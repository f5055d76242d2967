#include "halvora/agent/agent_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvora/runtime/async_mutex.hpp"
#include "halvora/runtime/worker_pool.hpp"
#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/agent/pending_batches.hpp"
#include "halvora/app/process_services.hpp"
#include "halvora/agent/signal_batch.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/default_assets.hpp"
#include "halvora/core/secret_store.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "tests/support/eventually.hpp"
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
constexpr auto npos = std::string::npos;

// Answers the screen source with a real image file: once at `image`, or
// with `shots`, one a cycle at "<image>.<n>" for n from 1.
class ScreenshotSource final : public ObservationSource, public ActiveAppProbe {
 public:
  explicit ScreenshotSource(fs::path image, int shots = 0)
      : image_(std::move(image)), shots_(shots) {}
  SourceId id() const override { return SourceId::kScreen; }
  ActiveApp active_app() override { return {"Numbers", "Budget"}; }
  std::vector<Observation> collect() override {
    if (taken_ == std::max(shots_, 1)) return {};
    if (taken_ >= 2 && gate && !gate()) return {};
    ++taken_;
    const fs::path file = shots_ == 0 ? image_ : shot(taken_);
    write_text(file, "not really a png");
    const int second = 6 + taken_;  // the first at 09:31:07
    return {Observation{"screenshot", "screen", "",
                        "2026-04-06T09:31:" + std::string(second < 10 ? "0" : "") +
                            std::to_string(second),
                        "shot-" + std::to_string(taken_), file}};
  }
  fs::path shot(int n) const { return image_.string() + "." + std::to_string(n); }
  // When set, shots after the second wait for it (called on a worker).
  std::function<bool()> gate;

 private:
  fs::path image_;
  int shots_;
  int taken_ = 0;
};

json::object record(std::string source, std::string sender, std::string text,
                    std::string id_key) {
  return to_json(
      Observation{std::move(source), std::move(sender), std::move(text), "2026-04-06T09:00:00",
                  std::move(id_key), {}});
}

std::string update_reply(const std::string& slug, const std::string& reasoning,
                         const std::string& category = "people") {
  json::object update{{"category", category},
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

  void make_loop(MonitorHooks hooks = {}, Sleeper sleeper = {},
                 std::chrono::duration<double> stop_grace = std::chrono::seconds(5)) {
    loop_.reset();
    observer_.reset();
    services_.reset();
    // Stopping a loop cancels its runner for good: each loop gets its own.
    runner_ = std::make_unique<SystemProcessRunner>();
    // Services of their own: the key is cached once read.
    services_ = std::make_unique<ProcessServices>(
        config_, Seams{.clock = &clock_, .runner = runner_.get(), .keychain = &keychain_});
    observer_ = std::make_unique<Observer>(config_, sources_, services_->contacts());
    loop_ = std::make_unique<AgentLoop>(
        *services_, *observer_,
        LoopOptions{.hooks = std::make_shared<MonitorHooks>(std::move(hooks)),
                    .sleeper = std::move(sleeper),
                    .stop_grace = stop_grace});
  }

  void use_screenshot_source(const fs::path& image, int shots = 0) {
    screenshot_ = std::make_unique<ScreenshotSource>(image, shots);
    sources_.add(*screenshot_);
    sources_.set_active_app_probe(*screenshot_);
  }

  // A sleeper that stops the loop at the first integration delay, before
  // any integration cycle.
  Sleeper stop_at_first_integration() {
    return [this](std::chrono::duration<double> wait) {
      if (wait == config_.FIRST_INTEGRATION_DELAY) loop_->stop();
    };
  }

  // Calls stop() from another thread once the service has received
  // `count` requests in all, as a signal arrives while a call is in flight.
  std::jthread stop_after_requests(std::size_t count) {
    return std::jthread([this, count](const std::stop_token& done) {
      while (!done.stop_requested() && server_.requests().size() < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!done.stop_requested()) loop_->stop();
    });
  }

  void append(const json::object& entry) {
    fs::create_directories(config_.HALVORA_HOME);
    std::ofstream(config_.OBSERVATIONS_LOG, std::ios::app) << dump_json(entry) << '\n';
  }

  fs::path marker_path() const { return config_.HALVORA_HOME / "last_integration_offset"; }
  fs::path pending_path() const { return config_.HALVORA_HOME / "pending_batches.json"; }

  std::uint64_t marker() {
    return fs::exists(marker_path()) ? std::stoull(read_text(marker_path())) : 0;
  }

  std::uint64_t log_size() { return fs::file_size(config_.OBSERVATIONS_LOG); }

  // git's output in the wiki, for one-word arguments.
  std::string git(const std::string& args) {
    ProcessRequest request;
    request.argv = {"git", "-C", config_.WIKI_DIR.string()};
    std::istringstream words(args);
    for (std::string word; words >> word;) request.argv.push_back(word);
    return system_process_runner().run(request).out;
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
  ScopedEnv other_key_{"GOOGLE_API_KEY", std::nullopt};
  TempDir dir_;
  // git and qmd run with the test's own home and only the tools it names.
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv path_{"PATH", testing::controlled_path(dir_ / "bin", {"git"})};
  Config config_;
  ManualClock clock_{Instant{std::chrono::sys_days{std::chrono::year{2026} / 4 / 6} +
                             std::chrono::hours{9}}};
  FakeModelServer server_;
  testing::EmptyKeychain keychain_;
  std::unique_ptr<ScreenshotSource> screenshot_;
  SourceTable sources_;
  std::unique_ptr<SystemProcessRunner> runner_;
  std::unique_ptr<ProcessServices> services_;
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
  EXPECT_EQ(text.find("message 49\n"), npos);
  EXPECT_NE(text.find("\n[] [?] ?: " + std::string(400, 'x')), npos);
  EXPECT_EQ(text.find(std::string(401, 'x')), npos);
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

  loop_->run_integration_cycle();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string triage = prompt_of(requests[0]);
  EXPECT_NE(triage.find("Big sale"), npos);
  EXPECT_EQ(triage.find("See you at the harbour"), npos);  // outbound
  const std::string messages = prompt_of(requests[1]);
  EXPECT_NE(messages.find("[imessage] You: See you at the harbour, Bea\n"
                          "[2026-04-06T09:00:00] [email] bea@example.com: Harbour trip on Friday?"),
            npos);
  EXPECT_EQ(messages.find("Big sale"), npos);
  EXPECT_EQ(messages.find("[calendar]"), npos);
  EXPECT_NE(prompt_of(requests[2]).find("[calendar] calendar: Harbour trip"), npos);

  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/bea-lund.md"));
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/harbour-trip.md"));
  EXPECT_NE(read_text(config_.WIKI_DIR / "index.md").find("bea-lund"), npos);
  EXPECT_NE(log_md().find("cycle \xe2\x80\x94 Updated 2 page(s): people/bea-lund, people/harbour-trip"),
            npos);
  const auto lines = integration_lines();
  ASSERT_EQ(lines.size(), 1u);
  const json::value entry = json::parse(lines[0]);
  EXPECT_EQ(entry.at("matches").as_array().size(), 2u);
  EXPECT_EQ(entry.at("conversations").at(0).at("summary"), "Bea plans a trip");
  EXPECT_EQ(marker(), log_size());
  EXPECT_NE(log_.text().find("Triage dropped [email] news@shop.example: noise"), npos);
  EXPECT_NE(log_.text().find("Triage kept 3 / 4 signals for Flash (2 messages, 1 context)"), npos);
  EXPECT_EQ(current_head(config_.WIKI_DIR, system_process_runner()).empty(), false);

  // Nothing new: no model call, nothing recorded twice.
  loop_->run_integration_cycle();
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_NE(log_.text().find("No recent signals for analysis"), npos);
}

TEST_F(AgentLoopTest, EverythingTriagedAwayAdvancesTheMarkerAndRecordsNothing) {
  append(record("email", "news@shop.example", "Big sale", "e1"));
  append(record("browser", "browser", "cat videos", "b1"));
  server_.push(FakeModelServer::text_reply(verdicts({false, false})));
  make_loop();

  loop_->run_integration_cycle();

  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(log_md().find("cycle"), npos);
  EXPECT_TRUE(integration_lines().empty());
  EXPECT_EQ(marker(), log_size());
  EXPECT_NE(log_.text().find("All 2 signals triaged away -- skipping Flash cycle"), npos);
}

TEST_F(AgentLoopTest, FailedCallsCostOnlyTheirOwnPart) {
  append(record("email", "bea@example.com", "Harbour trip?", "e1"));
  append(record("calendar", "calendar", "Harbour trip", "c1"));
  // Triage refused (kept all), messages batch refused, context batch fine.
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "no triage today"));
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "no messages today"));
  server_.push(FakeModelServer::text_reply(update_reply("harbour-trip", "")));
  make_loop();

  loop_->run_integration_cycle();

  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_NE(log_.text().find("triage batch Flash-Lite call failed"), npos);
  EXPECT_NE(log_.text().find("integrate messages batch failed"), npos);
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/harbour-trip.md"));
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_EQ(marker(), log_size());
}

// An outage (no key, no template, the service unreachable, refusing or over
// its quota, an unwritable wiki) keeps the records however many cycles it
// lasts; a failure that may come from the records themselves counts towards
// giving them up.
TEST_F(AgentLoopTest, CycleFailingOutsideItsBatchKeepsTheMarkerAndTheNextCycleRetries) {
  std::optional<ScopedEnv> no_key;
  const fs::path integrate = config_.WIKI_DIR / "prompts/integrate.md";
  const fs::path schema = config_.WIKI_DIR / "CLAUDE.md";
  const fs::path aside = dir_ / "aside";
  const std::string service = config_.GEMINI_BASE_URL;
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> each_cycle;  // what one failing cycle needs scripted
    std::function<void()> fix_it;
    bool counted;
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"no API key", [&] { no_key.emplace("GEMINI_API_KEY", std::nullopt); }, nothing,
       [&] { no_key.reset(); }, false},
      {"missing template", [&] { fs::rename(integrate, aside); }, nothing,
       [&] { fs::rename(aside, integrate); }, false},
      {"missing schema", [&] { fs::rename(schema, aside); }, nothing,
       [&] { fs::rename(aside, schema); }, false},
      {"service unreachable", [&] { config_.GEMINI_BASE_URL = "http://127.0.0.1:1"; }, nothing,
       [&] { config_.GEMINI_BASE_URL = service; }, false},
      {"429 after the retries", nothing,
       [&] {
         for (int attempt = 0; attempt < 5; ++attempt) {
           server_.push(FakeModelServer::error_reply(429, "RESOURCE_EXHAUSTED", "slow down"));
         }
       },
       nothing, false},
      {"wiki unwritable",
       [&] {
         fs::remove_all(config_.WIKI_DIR / "projects");
         write_text(config_.WIKI_DIR / "projects", "a file where the folder belongs");
       },
       [&] { server_.push(FakeModelServer::text_reply(update_reply("vale-clinic", "", "projects"))); },
       [&] { fs::remove(config_.WIKI_DIR / "projects"); }, false},
      // With nothing scripted the service answers 500 to every attempt.
      {"5xx after the retries", nothing, nothing, nothing, true},
      {"unusable reply", nothing,
       [&] { server_.push(FakeModelServer::text_reply("Some thoughts, but no JSON at all")); },
       nothing, true},
  };
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.break_it();
    make_loop();
    // An outage outlasts the three tries a batch gets; a counted failure
    // is tried once here.
    const int cycles = c.counted ? 1 : kMaxBatchFailures + 1;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      c.each_cycle();
      loop_->run_integration_cycle();
    }
    // A counted failure moves the marker on and keeps the batch aside; an
    // outage keeps the marker.
    EXPECT_EQ(marker(), c.counted ? log_size() : 0u);
    EXPECT_EQ(fs::exists(pending_path()), c.counted);
    EXPECT_TRUE(integration_lines().empty());
    EXPECT_EQ(log_md().find("cycle"), npos);
    EXPECT_NE(log.text().find(c.counted ? "Integration of the context batch failed; its 1 "
                                          "signal(s) are sent again at the next cycle (1 of 3 "
                                          "tries)"
                                        : "Integration cycle failed; its 1 signal(s) stay for the "
                                          "next cycle: "),
              npos);

    c.fix_it();
    server_.push(FakeModelServer::text_reply(update_reply("dr-vale", "")));
    const std::size_t before = server_.requests().size();
    make_loop();
    loop_->run_integration_cycle();
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_NE(prompt_of(server_.requests().back()).find("Dentist with Dr Vale"), npos);
    EXPECT_EQ(marker(), log_size());
    EXPECT_EQ(integration_lines().size(), 1u);
    EXPECT_FALSE(fs::exists(pending_path()));

    fs::remove(marker_path());
    fs::remove(config_.INTEGRATIONS_LOG);
    fs::remove(config_.WIKI_DIR / "log.md");
  }
}

TEST_F(AgentLoopTest, BatchFailingThreeCyclesInARowIsSkippedAndLogged) {
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  const std::uint64_t first_end = log_size();
  make_loop();
  // With nothing scripted the service answers 500 to every attempt.
  loop_->run_integration_cycle();
  append(record("calendar", "calendar", "Harbour trip on Friday", "c2"));
  loop_->run_integration_cycle();
  EXPECT_EQ(log_md().find("Skipped"), npos);

  loop_->run_integration_cycle();
  EXPECT_NE(log_md().find("cycle \xe2\x80\x94 Skipped the signals from offset 0 to " +
                          std::to_string(first_end) +
                          " after 3 failed cycles \xe2\x80\x94 integrate context batch failed: "),
            npos);
  EXPECT_NE(log_.text().find("they failed 3 cycles in a row"), npos);
  EXPECT_TRUE(integration_lines().empty());

  // The record that arrived during the retries has its own count, and its
  // retry carries only itself.
  server_.push(FakeModelServer::text_reply(update_reply("harbour-trip", "")));
  const std::size_t before = server_.requests().size();
  loop_->run_integration_cycle();
  ASSERT_EQ(server_.requests().size(), before + 1);
  const std::string prompt = prompt_of(server_.requests().back());
  EXPECT_NE(prompt.find("Harbour trip on Friday"), npos);
  EXPECT_EQ(prompt.find("Dentist with Dr Vale"), npos);
  EXPECT_EQ(marker(), log_size());
  EXPECT_FALSE(fs::exists(pending_path()));
  EXPECT_EQ(integration_lines().size(), 1u);
}

// The messages batch succeeds while the context batch fails: the first is
// applied and committed once, the second waits alone, also across a
// restart and a marker whose saving was lost.
TEST_F(AgentLoopTest, EachBatchsOutcomeIsItsOwn) {
  ASSERT_TRUE(ensure_repo(config_.WIKI_DIR, system_process_runner()));
  const std::string commits_before = git("rev-list --count HEAD");
  append(record("imessage", "You", "See you at the harbour, Bea", "m1"));
  append(record("calendar", "calendar", "Harbour trip, Friday 10:00", "c1"));
  server_.push(FakeModelServer::text_reply(update_reply("bea-lund", "Bea plans a trip")));
  // Then nothing scripted: the context batch meets 500 at every attempt.
  make_loop();

  loop_->run_integration_cycle();

  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/bea-lund.md"));
  EXPECT_NE(log_md().find("cycle \xe2\x80\x94 Updated 1 page(s): people/bea-lund"), npos);
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_EQ(marker(), log_size());
  EXPECT_TRUE(fs::exists(pending_path()));
  EXPECT_EQ(git("status --porcelain"), "") << "the cycle's log.md line is in its own commit";
  EXPECT_EQ(std::stoi(git("rev-list --count HEAD")), std::stoi(commits_before) + 1);

  // A restart, and the marker's saving lost as by a kill right before it.
  write_text(marker_path(), "0");
  server_.push(FakeModelServer::text_reply(update_reply("harbour-trip", "", "projects")));
  const std::size_t before = server_.requests().size();
  make_loop();
  loop_->run_integration_cycle();

  ASSERT_EQ(server_.requests().size(), before + 1);
  const std::string prompt = prompt_of(server_.requests().back());
  EXPECT_NE(prompt.find("Harbour trip, Friday 10:00"), npos);
  EXPECT_EQ(prompt.find("See you at the harbour"), npos) << "the messages batch is never resent";
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "projects/harbour-trip.md"));
  EXPECT_EQ(integration_lines().size(), 2u);
  EXPECT_EQ(marker(), log_size());
  EXPECT_FALSE(fs::exists(pending_path()));
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(std::stoi(git("rev-list --count HEAD")), std::stoi(commits_before) + 2);

  loop_->run_integration_cycle();
  EXPECT_EQ(server_.requests().size(), before + 1);
}

// A page that cannot be written (a symbolic link) and a deletion of the
// self-page are refused; the rest of the reply is applied, the cycle is
// done and its records are not sent again.
TEST_F(AgentLoopTest, ItemsThatCannotBeAppliedAreSkippedAndTheCycleCompletes) {
  ASSERT_TRUE(ensure_repo(config_.WIKI_DIR, system_process_runner()));
  write_text(dir_ / "elsewhere.md", "# Not the wiki's\n");
  fs::create_symlink(dir_ / "elsewhere.md", config_.WIKI_DIR / "people/linked.md");
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  const json::array updates = {
      {{"category", "people"}, {"slug", "linked"}, {"content", "# Linked\n"}},
      {{"category", "people"}, {"slug", "ada-park"}, {"action", "delete"}},
      {{"category", "people"}, {"slug", "dr-vale"}, {"content", "# Dr Vale\n"}},
  };
  server_.push(FakeModelServer::text_reply(dump_json(json::object{{"wiki_updates", updates}})));
  make_loop();

  for (int cycle = 0; cycle < 3; ++cycle) loop_->run_integration_cycle();

  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/dr-vale.md"));
  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/ada-park.md"));
  EXPECT_EQ(read_text(dir_ / "elsewhere.md"), "# Not the wiki's\n");
  EXPECT_EQ(marker(), log_size());
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_EQ(git("log -1 --format=%s"), "cycle: people/dr-vale\n");
  EXPECT_NE(log_.text().find("a model may not delete the self-page people/ada-park.md"), npos);
}

TEST_F(AgentLoopTest, TheKeyAModelEchoesIsStoredNowhere) {
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  const std::string key = "AIza-loop-test-key";
  json::object update{{"category", "people"},
                      {"slug", "dr-vale"},
                      {"content", "# Dr Vale\n\nKey seen: " + key + "\n"},
                      {"reason", "saw " + key}};
  server_.push(FakeModelServer::text_reply(dump_json(
      json::object{{"wiki_updates", json::array{update}}, {"reasoning", "the key " + key}})));
  make_loop();

  loop_->run_integration_cycle();

  const std::string page = read_text(config_.WIKI_DIR / "people/dr-vale.md");
  EXPECT_NE(page.find("Key seen: [hidden]"), npos) << page;
  const std::string record = read_text(config_.INTEGRATIONS_LOG);
  EXPECT_NE(record.find("saw [hidden]"), npos) << record;
  for (const std::string& text : {page, record, log_md()}) {
    EXPECT_EQ(text.find(key), npos) << text;
  }
}

TEST_F(AgentLoopTest, CycleStoppedDuringAModelCallKeepsItsMarkerAndCountsNoFailure) {
  struct Case {
    const char* name;
    std::size_t slow_call;  // 1: the triage call, 2: the first integration call
  };
  for (const Case c : {Case{"stopped during triage", 1}, Case{"stopped during integration", 2}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    fs::remove(config_.OBSERVATIONS_LOG);
    append(record("email", "bea@example.com", "Harbour trip on Friday?", "e1"));
    append(record("calendar", "calendar", "Harbour trip, Friday 10:00", "c1"));
    testing::ScriptedReply triage = FakeModelServer::text_reply(verdicts({true}));
    testing::ScriptedReply integrate = FakeModelServer::text_reply(update_reply("bea-lund", ""));
    (c.slow_call == 1 ? triage : integrate).delay = std::chrono::seconds(60);
    // Only the replies this case consumes: a reply left in the queue would
    // answer the next case's first call.
    server_.push(triage);
    if (c.slow_call == 2) server_.push(integrate);
    const std::size_t before = server_.requests().size();
    make_loop();
    {
      const std::jthread stopper = stop_after_requests(before + c.slow_call);
      loop_->run_integration_cycle();
    }
    // Further cycles of a stopped loop fail at once; none of it is a failure
    // of the batch.
    for (int cycle = 0; cycle < 3; ++cycle) loop_->run_integration_cycle();

    EXPECT_EQ(server_.requests().size(), before + c.slow_call);
    EXPECT_EQ(marker(), 0u);
    EXPECT_TRUE(integration_lines().empty());
    EXPECT_EQ(log_md().find("cycle"), npos);
    EXPECT_EQ(log.text().find("Integration cycle failed"), npos);
    EXPECT_FALSE(fs::exists(config_.WIKI_DIR / "people/bea-lund.md"));
  }
}

TEST_F(AgentLoopTest, MarkerThatCannotBeSavedPausesIntegrationUntilItIs) {
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  fs::create_directories(marker_path());  // a folder where the marker goes
  server_.push(FakeModelServer::text_reply(update_reply("dr-vale", "")));
  make_loop();

  loop_->run_integration_cycle();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_NE(log_.text().find("Failed to save analysis marker"), npos);

  // Still not savable: the same records are not integrated again.
  loop_->run_integration_cycle();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(integration_lines().size(), 1u);

  fs::remove(marker_path());
  loop_->run_integration_cycle();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_EQ(marker(), log_size());
  const std::string text = log_.text();
  EXPECT_LT(text.find("Analysis marker saved; integration resumes"),
            text.find("No recent signals for analysis"));
}

TEST_F(AgentLoopTest, CycleEntryThatCannotBeWrittenIsReportedAndTheCycleCompletes) {
  fs::create_directories(config_.WIKI_DIR / "log.md");  // a folder where the log goes
  append(record("calendar", "calendar", "Dentist with Dr Vale", "c1"));
  server_.push(FakeModelServer::text_reply(update_reply("dr-vale", "")));
  make_loop();

  loop_->run_integration_cycle();

  EXPECT_NE(log_.text().find("Failed to append cycle entry to log.md: cannot append to " +
                             (config_.WIKI_DIR / "log.md").string()),
            npos);
  EXPECT_EQ(integration_lines().size(), 1u);
  EXPECT_EQ(marker(), log_size());
}

TEST_F(AgentLoopTest, NoUpdatesAndNoReasoningStillCompletesTheCycle) {
  append(record("calendar", "calendar", "Dentist", "c1"));
  server_.push(FakeModelServer::text_reply(R"({"wiki_updates": null})"));
  make_loop();

  loop_->run_integration_cycle();

  EXPECT_NE(log_md().find("cycle \xe2\x80\x94 No updates \xe2\x80\x94 no updates"), npos);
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

  loop_->run_integration_cycle();

  EXPECT_TRUE(fs::exists(config_.WIKI_DIR / "people/dr-vale.md"));
  EXPECT_NE(log_md().find("Updated 2 page(s): people/?, people/dr-vale"), npos);
  const json::value entry = json::parse(integration_lines().at(0));
  ASSERT_EQ(entry.at("matches").as_array().size(), 2u);
  EXPECT_EQ(entry.at("matches").at(1).at("confidence"), "update");
  EXPECT_TRUE(entry.at("conversations").as_array().empty());
  EXPECT_EQ(marker(), log_size());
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
    hooks.should_run_reflection = [](const CancelToken&) { return true; };
    hooks.run_reflection = [&c](const CancelToken&) -> ReflectionOutcome {
      if (c.throws) throw std::runtime_error("template 'reflect' not found");
      return c.outcome;
    };
    fs::remove(marker_path());
    make_loop(std::move(hooks));
    loop_->run_integration_cycle();
    EXPECT_NE(log.text().find(c.log_line), npos);
    EXPECT_EQ(server_.requests().size(), before + (c.cycle_runs ? 1 : 0));
    EXPECT_EQ(marker() != 0, c.cycle_runs);
  }
}

// The start-up catch-up runs beside the loops; a cycle meanwhile must leave
// the wiki to it instead of writing it too or running a second pass.
TEST_F(AgentLoopTest, ACycleLeavesTheWikiToTheStartUpReflection) {
  std::atomic<int> checks{0};
  std::atomic<int> passes{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<bool> done{false};
  MonitorHooks hooks;
  hooks.should_run_reflection = [&](const CancelToken&) {
    ++checks;
    return !done.load();
  };
  hooks.run_reflection = [&](const CancelToken&) {
    ++passes;
    const int now = ++inside;
    if (now > most_inside) most_inside = now;
    // Two checks led here (at start-up, then the task's own); a third while
    // the pass runs would be the cycle's, which must leave the wiki alone.
    (void)testing::eventually([&] { return checks.load() > 2; }, std::chrono::seconds(1));
    done = true;
    --inside;
    return ReflectionOutcome{false, "", 1, 10};
  };
  // Cycles come every few milliseconds until the pass has ended.
  make_loop(std::move(hooks), [this, &done](std::chrono::duration<double> wait) {
    if (wait != config_.INTEGRATE_INTERVAL) return;
    if (done) {
      loop_->stop();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  EXPECT_TRUE(loop_->run().ok());

  EXPECT_EQ(1, passes.load());
  EXPECT_EQ(1, most_inside.load());
  EXPECT_NE(log_.text().find("Reflection pass still running; integration waits for the next cycle"),
            npos);
}

TEST_F(AgentLoopTest, DescribedScreenshotIsRetainedPersistedAndItsImageRemoved) {
  config_.VISION_RETENTION = true;
  const fs::path image = dir_ / "shot.png";
  use_screenshot_source(image);
  server_.push(FakeModelServer::text_reply("  Editing the budget sheet  "));
  make_loop();

  loop_->run_collection_cycle();

  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(fs::exists(config_.VISION_RETENTION_DIR / "20260406-093107.png"));
  EXPECT_EQ(read_text(config_.VISION_RETENTION_DIR / "20260406-093107.txt"),
            "Editing the budget sheet");
  EXPECT_NE(read_text(config_.OBSERVATIONS_LOG).find("\"text\": \"Editing the budget sheet\""),
            npos);
}

TEST_F(AgentLoopTest, FailedDescriptionDropsTheScreenshotAndItsImage) {
  const fs::path image = dir_ / "shot.png";
  use_screenshot_source(image);
  server_.push(FakeModelServer::error_reply(400, "INVALID_ARGUMENT", "bad image"));
  make_loop();

  loop_->run_collection_cycle();
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(config_.OBSERVATIONS_LOG));
  EXPECT_NE(log_.text().find("Screen description failed"), npos);
}

// A model that answers slowly (or not at all) never holds up collection:
// screenshots wait in a small queue, the oldest waiting one giving way,
// and a stop drops them all with their files.
TEST_F(AgentLoopTest, ScreenshotsAreDescribedBesideCollectionFromABoundedQueue) {
  config_.OBSERVE_INTERVAL = std::chrono::duration<double>(0.005);
  config_.FIRST_INTEGRATION_DELAY = std::chrono::duration<double>(3600.0);
  const fs::path image = dir_ / "shot.png";
  use_screenshot_source(image, 6);
  // The second description hangs; the rest are taken while it does.
  screenshot_->gate = [this] { return server_.requests().size() >= 2; };
  server_.push(FakeModelServer::text_reply("Editing the budget"));
  server_.push({.status = 200, .body = "{}", .headers = {}, .delay = std::chrono::seconds(30)});
  make_loop();
  std::string present;
  std::jthread watcher([&] {
    const bool settled = testing::eventually(
        [&] { return fs::exists(screenshot_->shot(6)) && !fs::exists(screenshot_->shot(3)); });
    for (int n = 1; n <= 6; ++n) present += fs::exists(screenshot_->shot(n)) ? '1' : '0';
    if (!settled) present += " (never settled)";
    loop_->stop();
  });
  ASSERT_TRUE(loop_->run().ok());
  watcher.join();

  // 1 described and gone; 2 in flight; 3 dropped when 6 came; 4-6 waiting.
  EXPECT_EQ(present, "010111");
  for (int n = 1; n <= 6; ++n) EXPECT_FALSE(fs::exists(screenshot_->shot(n))) << n;
  const std::string log = read_text(config_.OBSERVATIONS_LOG);
  EXPECT_NE(log.find("\"text\": \"Editing the budget\""), npos);
  EXPECT_EQ(log.find("shot-2"), npos);
}

TEST_F(AgentLoopTest, LoopsWaitTheirIntervalsAndStopCleanly) {
  config_.OBSERVE_INTERVAL = std::chrono::duration<double>(3.0);
  config_.INTEGRATE_INTERVAL = std::chrono::duration<double>(300.0);
  config_.FIRST_INTEGRATION_DELAY = std::chrono::duration<double>(45.0);
  std::vector<double> waits;
  make_loop({}, [&](std::chrono::duration<double> wait) {
    waits.push_back(wait.count());
    if (wait.count() == 300.0) loop_->stop();
  });

  EXPECT_TRUE(loop_->run().ok());

  ASSERT_FALSE(waits.empty());
  EXPECT_FALSE(loop_->running());
  // The integration loop's first wait is the start delay, before any cycle.
  const auto first_long = std::find_if(waits.begin(), waits.end(),
                                       [](double w) { return w != 3.0; });
  ASSERT_NE(first_long, waits.end());
  EXPECT_EQ(*first_long, 45.0);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 300.0), 1);
  const std::string text = log_.text();
  EXPECT_LT(text.find("Monitor loop starting"), text.find("No recent signals for analysis"));
  EXPECT_NE(text.find("Monitor loop cancelled"), npos);
  EXPECT_NE(text.find("reflection not available in this build; skipped"), npos);
}

TEST_F(AgentLoopTest, StartUpInstallsMissingTemplatesAndKeepsTheUsersOwn) {
  fs::remove_all(config_.WIKI_DIR / "prompts");
  fs::remove(config_.WIKI_DIR / "CLAUDE.md");
  write_text(config_.WIKI_DIR / "prompts/prefilter.md", "My own triage prompt");
  make_loop({}, stop_at_first_integration());

  EXPECT_TRUE(loop_->run().ok());

  EXPECT_EQ(read_text(config_.WIKI_DIR / "prompts/prefilter.md"), "My own triage prompt");
  for (const DefaultAsset& asset : default_assets()) {
    if (asset.path == "prompts/prefilter.md") continue;
    EXPECT_EQ(read_text(config_.WIKI_DIR / asset.path), asset.content) << asset.path;
  }
  EXPECT_NE(log_.text().find("Installed default templates into the wiki: CLAUDE.md, "
                             "prompts/chat.md, prompts/describe_screen.md, prompts/integrate.md, prompts/onboard.md"),
            npos);
}

TEST_F(AgentLoopTest, StartUpSchedulesOnboardingOnlyWithASelfPageEmail) {
  for (const bool has_email : {true, false}) {
    SCOPED_TRACE(has_email);
    LogCapture log;
    if (!has_email) write_text(config_.WIKI_DIR / "people/ada-park.md", "---\nself: true\n---\n# Ada\n");
    int onboarding_days = 0;
    MonitorHooks hooks;
    hooks.pending_onboarding_steps = [](const CancelToken&) {
      return std::vector<PendingStep>{{"email", "sent mail"}, {"imessage", "chats"}};
    };
    hooks.run_all_pending_steps = [&](int days, AsyncMutex& lock, const GeminiClient&,
                                      const CancelToken&) -> asio::awaitable<std::vector<std::string>> {
      const AsyncMutex::Guard guard = co_await lock.lock();
      onboarding_days = days;
      co_return std::vector<std::string>{"email", "imessage"};
    };
    make_loop(std::move(hooks), stop_at_first_integration());

    EXPECT_TRUE(loop_->run().ok());

    const std::string text = log.text();
    if (has_email) {
      EXPECT_EQ(onboarding_days, 30);
      EXPECT_NE(text.find("First-run onboarding: scheduling 2 pending step(s) in background: "
                          "email, imessage"),
                npos);
      EXPECT_NE(text.find("Background onboarding complete: 2 step(s) run \xe2\x80\x94 "
                          "['email', 'imessage']"),
                npos);
      EXPECT_NE(log_md().find("onboard \xe2\x80\x94 starting first-run onboarding in background "
                              "\xe2\x80\x94 email (sent mail); imessage (chats). Wiki will "
                              "populate over the next few minutes."),
                npos);
    } else {
      EXPECT_EQ(onboarding_days, 0);
      EXPECT_NE(text.find("Skipping first-run onboarding: no self-page with email in the wiki yet"),
                npos);
    }
  }
}

TEST_F(AgentLoopTest, StopEndsBackgroundTasksAndAbandonsThoseThatIgnoreIt) {
  std::atomic<bool> release{false};
  // A catch-up reflection whose pass asks for the stop itself (so the stop
  // arrives while it runs), then behaves as `pass` says.
  const auto reflection = [this](std::function<void(const CancelToken&)> pass) {
    return [this, pass](MonitorHooks& hooks) {
      // True for the start-up check and the catch-up task's own check only.
      hooks.should_run_reflection = [checks = 0](const CancelToken&) mutable {
        return ++checks <= 2;
      };
      hooks.run_reflection = [this, pass](const CancelToken& stop) {
        loop_->stop();
        pass(stop);
        return ReflectionOutcome{};
      };
    };
  };
  struct Case {
    const char* name;
    std::function<void(MonitorHooks&)> hooks;
    bool run_ok;
    const char* log_line;
  };
  // Only tasks that ignore the stop meet the short grace: one that ends
  // when asked gets time enough on a loaded machine.
  const auto grace = [](const Case& c) {
    return std::string_view(c.log_line).starts_with("Stopping:")
               ? std::chrono::duration<double>(0.2)
               : std::chrono::duration<double>(5.0);
  };
  const Case cases[] = {
      {"a meeting loop that waits until it is cancelled",
       [](MonitorHooks& hooks) {
         hooks.meeting_poll_loop = [](const CancelToken&) -> asio::awaitable<void> {
           asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::hours(1));
           co_await poll.async_wait(asio::use_awaitable);
         };
       },
       true, "Background task meeting poll loop ended"},
      {"a reflection that polls its token",
       reflection([](const CancelToken& stop) {
         while (!stop.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }),
       true, "Background task catch-up reflection ended"},
      {"a meeting loop that ignores the token and every cancellation",
       [](MonitorHooks& hooks) {
         hooks.meeting_poll_loop = [](const CancelToken&) -> asio::awaitable<void> {
           co_await asio::this_coro::throw_if_cancelled(false);
           asio::steady_timer tick(co_await asio::this_coro::executor);
           for (;;) {
             tick.expires_after(std::chrono::milliseconds(5));
             co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
           }
         };
       },
       true,
       "Stopping: meeting poll loop did not end within 0.2 s of the stop request; abandoning it"},
      {"a reflection that ignores its token on a worker",
       reflection([&release](const CancelToken&) {
         while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }),
       false,
       "Stopping: catch-up reflection did not end within 0.2 s of the stop request; abandoning "
       "it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MonitorHooks hooks;
    c.hooks(hooks);
    // A reflection asks for the stop itself; the meeting loops run from the
    // start, so the stop may come at once.
    const bool reflects = static_cast<bool>(hooks.run_reflection);
    make_loop(std::move(hooks), reflects ? Sleeper([](auto) {}) : stop_at_first_integration(),
              grace(c));

    const Status ended = loop_->run();

    EXPECT_EQ(ended.ok(), c.run_ok) << ended.message();
    if (!c.run_ok) {
      EXPECT_EQ(ended.message(), "work on the worker threads ignored the stop request for 0.2 s");
    }
    EXPECT_NE(log.text().find(c.log_line), npos) << log.text();
    EXPECT_EQ(log.text().find("abandoning") != npos,
              std::string_view(c.log_line).starts_with("Stopping:"));
    release = true;  // lets the workers go before the loop is destroyed
    loop_.reset();
    release = false;
  }
}

TEST_F(AgentLoopTest, ExceptionsEndingBackgroundTasksAreLogged) {
  MonitorHooks hooks;
  hooks.meeting_poll_loop = [](const CancelToken&) -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("calendar unreadable");
  };
  // True at the start-up check; the catch-up task's own check then throws.
  int checks = 0;
  hooks.should_run_reflection = [&checks](const CancelToken&) -> bool {
    if (++checks > 1) throw std::runtime_error("reflection state file corrupt");
    return true;
  };
  hooks.run_reflection = [](const CancelToken&) { return ReflectionOutcome{}; };
  make_loop(std::move(hooks), stop_at_first_integration());

  EXPECT_TRUE(loop_->run().ok());

  const std::string text = log_.text();
  EXPECT_NE(text.find("Background task meeting poll loop failed: calendar unreadable"), npos);
  EXPECT_NE(text.find("Background task catch-up reflection failed: reflection state file corrupt"),
            npos);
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
