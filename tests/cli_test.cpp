// The real `halvora` binary in temporary roots, plus the status report
// against a clock moved by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvora/app/process_services.hpp"
#include "halvora/cli/monitor_sources.hpp"
#include "halvora/cli/status.hpp"
#include "halvora/core/config.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/process_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

class CliTest : public ::testing::Test {
 protected:
  fs::path state() const { return tmp_ / "state"; }

  ProcessResult halvora(std::vector<std::string> args) {
    args.insert(args.begin(), HALVORA_BINARY);
    ProcessRequest request;
    request.argv = std::move(args);
    request.timeout = std::chrono::seconds(20);
    return system_process_runner().run(request);
  }

  testing::TempDir tmp_;
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv state_env_{"HALVORA_HOME", (tmp_ / "state").string()};
  ScopedEnv wiki_env_{"HALVORA_WIKI", (tmp_ / "wiki").string()};
};

TEST_F(CliTest, HelpListsEverySubcommandInOrder) {
  const ProcessResult r = halvora({"--help"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  const char* texts[] = {
      ("Halvora \xe2\x80\x94 a personal AI agent that observes your digital life and maintains a "
       "living wiki about the people and projects that matter to you."),
      "configure",
      "Interactive first-run setup \xe2\x80\x94 store API key in keychain, create self-page",
      "health",
      "Run all startup checks and print current configuration state",
      "monitor",
      "Run the headless observe/integrate/reflect loop",
      "mcp",
      "Start the MCP server (stdio transport) \xe2\x80\x94 connects to Claude Desktop/Code",
      "status",
      "Print liveness summary",
      "web",
      "starts the HTTP backend for the popover",
      "linkify",
      "Sweep the wiki and wrap unlinked entity mentions in [[slug]] syntax",
      "onboard",
      "One-time wiki bootstrap from historical context (sent email, iMessage, WhatsApp)",
  };
  std::size_t at = 0;
  for (const char* text : texts) {
    const std::size_t found = r.out.find(text, at);
    ASSERT_NE(std::string::npos, found) << "missing or out of order: " << text << "\n" << r.out;
    at = found;
  }
}

TEST_F(CliTest, SubcommandHelpShowsOptionTexts) {
  const ProcessResult onboard = halvora({"onboard", "--help"});
  EXPECT_EQ(0, onboard.exit_code);
  for (const char* text : {"How many days of history to ingest per source (default: 30)",
                           "Re-run onboarding steps even if the marker says they're done",
                           "Run only one step instead of all pending steps"}) {
    EXPECT_NE(std::string::npos, onboard.out.find(text)) << text;
  }
  const ProcessResult linkify = halvora({"linkify", "--help"});
  EXPECT_NE(std::string::npos, linkify.out.find("Report what would change without writing"));
  const ProcessResult web = halvora({"web", "--help"});
  EXPECT_NE(std::string::npos, web.out.find("5055"));
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> errors = {
      {"frobnicate"},
      {"web", "--port", "http"},
      {"onboard", "--only", "granola"},
      {"onboard", "--days", "many"},
      {"status", "--bogus"},
  };
  for (const auto& args : errors) {
    const ProcessResult r = halvora(args);
    EXPECT_EQ(2, r.exit_code) << ::testing::PrintToString(args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CliTest, CommandsNotYetBuiltSaySoAndFail) {
  for (const char* command : {"health", "configure", "onboard", "mcp"}) {
    const ProcessResult r = halvora({command});
    EXPECT_EQ(1, r.exit_code) << command;
    EXPECT_EQ(std::string("halvora ") + command + ": not available yet in this build\n", r.err);
    EXPECT_EQ("", r.out) << command;
  }
}

TEST_F(CliTest, LinkifySweepsTheWikiAndADryRunOnlyReports) {
  write_text(tmp_ / "wiki" / "projects" / "acme.md", "# Acme\n\nRobots.\n");
  write_text(tmp_ / "wiki" / "people" / "ada-park.md", "# Ada Park\n\nWorks on Acme; see [[nobody]].\n");
  const std::string report =
      "  added 1 link(s) across 1 page(s)\n"
      "      1\xc3\x97 [[acme]]\n"
      "  1 broken ref(s):\n"
      "    people/ada-park \xe2\x86\x92 [[nobody]]\n";

  const ProcessResult dry = halvora({"linkify", "--dry-run"});
  ASSERT_EQ(0, dry.exit_code) << dry.err;
  EXPECT_EQ("linkify (dry-run): scanned 2 pages\n" + report, dry.out);
  EXPECT_EQ("# Ada Park\n\nWorks on Acme; see [[nobody]].\n",
            read_text(tmp_ / "wiki" / "people" / "ada-park.md"));

  const ProcessResult real = halvora({"linkify"});
  ASSERT_EQ(0, real.exit_code) << real.err;
  EXPECT_EQ("linkify: scanned 2 pages\n" + report, real.out);
  EXPECT_EQ("# Ada Park\n\nWorks on [[acme|Acme]]; see [[nobody]].\n",
            read_text(tmp_ / "wiki" / "people" / "ada-park.md"));
}

TEST_F(CliTest, UncreatableStateFolderEndsWithThePlatformError) {
  write_text(tmp_ / "file", "x");
  ScopedEnv blocked("HALVORA_HOME", (tmp_ / "file" / "state").string());
  const ProcessResult r = halvora({"status"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("Not a directory")) << r.err;
}

TEST_F(CliTest, ProcessLogGoesToFileAndStandardErrorNeverStandardOutput) {
  write_text(state() / "config.yaml", "observe_interval: soon\n");
  const ProcessResult r = halvora({"status"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  const std::string log = read_text(state() / "halvora.log");
  const std::string message =
      " halvora.config WARNING config.yaml: observe_interval is 'soon' (text), expected a "
      "positive number of seconds; using the default\n";
  ASSERT_EQ(23 + message.size(), log.size()) << log;
  EXPECT_EQ(message, log.substr(23));
  // "2026-04-05 09:30:00,123"
  const std::string stamp = log.substr(0, 23);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ('-', stamp[i]) << stamp;
  EXPECT_EQ(' ', stamp[10]);
  EXPECT_EQ(':', stamp[13]);
  EXPECT_EQ(',', stamp[19]);
  EXPECT_EQ(log, r.err);
  EXPECT_EQ(std::string::npos, r.out.find("WARNING"));
}

TEST_F(CliTest, StateFolderAndProcessLogArePrivateToTheUser) {
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
  };
  // Created fresh...
  ASSERT_EQ(0, halvora({"status"}).exit_code);
  EXPECT_EQ(0700u, mode(state()));
  EXPECT_EQ(0600u, mode(state() / "halvora.log"));
  // ...and narrowed when an older build left them open to others.
  fs::permissions(state(), fs::perms::all, fs::perm_options::replace);
  fs::permissions(state() / "halvora.log", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  ASSERT_EQ(0, halvora({"status"}).exit_code);
  EXPECT_EQ(0700u, mode(state()));
  EXPECT_EQ(0600u, mode(state() / "halvora.log"));
}

TEST_F(CliTest, AFullProcessLogIsRotatedKeepingThreeOldOnesAllPrivate) {
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
  };
  fs::create_directories(state());
  const std::string full = std::string((std::size_t{10} << 20) - 1, 'l') + "\n";  // 10 MiB
  write_text(state() / "halvora.log", full);
  for (int i = 1; i <= 3; ++i) {
    write_text(state() / ("halvora." + std::to_string(i) + ".log"), std::to_string(i) + "\n");
  }
  write_text(state() / "config.yaml", "observe_interval: soon\n");  // one warning to log

  ASSERT_EQ(0, halvora({"status"}).exit_code);
  EXPECT_NE(std::string::npos, read_text(state() / "halvora.log").find(" WARNING config.yaml: "));
  EXPECT_GT(std::size_t{1000}, fs::file_size(state() / "halvora.log"));
  EXPECT_TRUE(read_text(state() / "halvora.1.log") == full);
  EXPECT_EQ("1\n", read_text(state() / "halvora.2.log"));
  EXPECT_EQ("2\n", read_text(state() / "halvora.3.log"));
  EXPECT_FALSE(fs::exists(state() / "halvora.4.log"));
  EXPECT_EQ(0600u, mode(state() / "halvora.log"));
}

TEST_F(CliTest, NoSubcommandRunsMonitorWithItsPidFile) {
  fs::create_directories(tmp_ / "bin");
  fs::create_symlink(HALVORA_TEST_HELPER, tmp_ / "bin" / "halvora");
  std::string error;
  auto old_monitor = ChildProcess::start({(tmp_ / "bin" / "halvora").string(), "monitor"}, {}, &error);
  ASSERT_TRUE(old_monitor) << error;
  write_text(state() / "monitor.pid", std::to_string(old_monitor->pid()));

  auto monitor = ChildProcess::start({HALVORA_BINARY}, tmp_ / "monitor.out", &error);
  ASSERT_TRUE(monitor) << error;
  EXPECT_TRUE(old_monitor->wait_for(std::chrono::seconds(10)).has_value())
      << "the previous monitor was not ended";
  const std::string own_pid = std::to_string(monitor->pid());
  for (int i = 0; i < 100 && !(fs::exists(state() / "monitor.pid") &&
                               testing::read_text(state() / "monitor.pid") == own_pid);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(own_pid, testing::read_text(state() / "monitor.pid"));
  // Signals are handled once the loop runs; earlier they end the process.
  for (int i = 0; i < 100 && testing::read_text(state() / "halvora.log")
                                     .find("Monitor loop starting") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  monitor->interrupt();  // Ctrl+C: an orderly end
  const std::optional<int> status = monitor->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the monitor did not stop on Ctrl+C";
  EXPECT_EQ(0, *status) << testing::read_text(tmp_ / "monitor.out");
  EXPECT_FALSE(fs::exists(state() / "monitor.pid")) << "removed at normal exit";
}

TEST_F(CliTest, TheMonitorPollsItsSourcesInCollectionOrder) {
  Config config;
  config.user_home = tmp_ / "home";
  config.HALVORA_HOME = state();
  testing::ManualClock clock{Instant{}};
  testing::EmptyKeychain keychain;
  ProcessServices services(config,
                           Seams{.clock = &clock, .runner = nullptr, .keychain = &keychain});
  const MonitorSources sources(services);
  std::vector<SourceId> order;
  for (const SourceTable::Registered& registered : sources.table().sources()) {
    order.push_back(registered.source->id());
  }
  EXPECT_EQ(order, (std::vector<SourceId>{
                       SourceId::kIMessage, SourceId::kWhatsApp, SourceId::kClipboard,
                       SourceId::kBrowserHistory, SourceId::kEmail, SourceId::kCalendarUpcoming,
                       SourceId::kCalendarPast, SourceId::kDrive, SourceId::kTasks,
                       SourceId::kMeetTranscripts, SourceId::kScreen}));
  EXPECT_NE(sources.table().active_app_probe(), nullptr);
}

TEST_F(CliTest, TheMonitorsSourcesSayAMissingToolOnceAnIntervalBetweenThemAll) {
  Config config;
  config.user_home = tmp_ / "home";
  config.HALVORA_HOME = state();
  config.OBSERVATIONS_LOG = state() / "observations.jsonl";
  testing::ManualClock clock{Instant{}};
  testing::ScriptedRunner missing(testing::outcome(ProcessOutcome::kNotFound));
  testing::EmptyKeychain keychain;
  ProcessServices services(config,
                           Seams{.clock = &clock, .runner = &missing, .keychain = &keychain});
  const MonitorSources sources(services);
  Observer observer(config, sources.table(), services.contacts());
  testing::LogCapture log;
  const auto said = [&] {
    std::vector<std::string> lines;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);) {
      if (line.find("gws CLI not found on PATH") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };

  // Three rounds of the eight workspace calls, a cycle every 3 s.
  for (int cycle = 0; cycle < 15; ++cycle) {
    observer.collect_all();
    clock.advance(std::chrono::seconds(3));
  }
  EXPECT_EQ(1u, said().size()) << log.text();
  clock.advance(std::chrono::minutes(10));
  for (int cycle = 0; cycle < 5; ++cycle) observer.collect_all();
  ASSERT_EQ(2u, said().size()) << log.text();
  EXPECT_NE(std::string::npos,
            said()[1].find("WARNING gws CLI not found on PATH (repeated 23 times in the last 10 "
                           "min)"))
      << said()[1];
}

TEST_F(CliTest, StatusFromTheObservationLog) {
  EXPECT_EQ("Home: " + state().string() + "\nNo signals yet\n", halvora({"status"}).out);
  write_text(state() / "observations.jsonl",
             "{\"source\": \"email\", \"timestamp\": \"2001-01-01T00:00:00+00:00\"}\n");
  const ProcessResult r = halvora({"status"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("Last signal: 2001-01-01T00:00:00+00:00 (")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("s ago \xe2\x80\x94 email)\nMonitor: STALE\n")) << r.out;
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    config_.HALVORA_HOME = tmp_.path();
    config_.OBSERVATIONS_LOG = tmp_ / "observations.jsonl";
  }

  std::string status() {
    std::ostringstream out;
    print_status(out, config_, clock_);
    return out.str();
  }

  testing::TempDir tmp_;
  Config config_;
  testing::ScopedTimeZone tz_{"Asia/Kolkata"};
  // 2026-04-05T04:00:00Z, 09:30 in Kolkata.
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361600))};
};

TEST_F(StatusTest, AgeAndLivenessFromTheLastReadableRecord) {
  const std::string home = "Home: " + tmp_.path().string() + "\n";
  struct Case {
    const char* log;
    const char* report;
  } cases[] = {
      {"{\"source\": \"imessage\", \"timestamp\": \"2026-04-05T09:28:01\"}\n",
       "Last signal: 2026-04-05T09:28:01 (119s ago \xe2\x80\x94 imessage)\nMonitor: RUNNING\n"},
      {"{\"source\": \"imessage\", \"timestamp\": \"2026-04-05T09:28:00\"}\n",
       "Last signal: 2026-04-05T09:28:00 (120s ago \xe2\x80\x94 imessage)\nMonitor: STALE\n"},
      {"{\"source\": \"chat\", \"timestamp\": \"2026-04-05T03:59:59.500000Z\"}\n",
       "Last signal: 2026-04-05T03:59:59.500000Z (0s ago \xe2\x80\x94 chat)\nMonitor: RUNNING\n"},
      {"{\"timestamp\": \"2026-04-05T04:00:00+00:00\"}\n{\"source\": \"x\"\n\n",
       "Last signal: 2026-04-05T04:00:00+00:00 (0s ago \xe2\x80\x94 ?)\nMonitor: RUNNING\n"},
      {"{\"source\": \"email\", \"timestamp\": \"yesterday\"}\n",
       "Last signal: yesterday (could not parse)\n"},
      {"{\"source\": \"email\"}\n", "Last signal:  (could not parse)\n"},
  };
  for (const Case& c : cases) {
    write_text(config_.OBSERVATIONS_LOG, c.log);
    EXPECT_EQ(home + c.report, status()) << c.log;
  }
}

TEST_F(StatusTest, OnlyTheLastTwentyLinesAreScanned) {
  std::string log = "{\"source\": \"email\", \"timestamp\": \"2026-04-05T09:29:00\"}\n";
  for (int i = 0; i < 20; ++i) log += i % 2 ? "\n" : "{broken\n";
  write_text(config_.OBSERVATIONS_LOG, log);
  EXPECT_EQ("Home: " + tmp_.path().string() + "\nNo signals yet\n", status());
}

}  // namespace
}  // namespace halvora
