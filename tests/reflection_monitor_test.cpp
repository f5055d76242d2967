// The monitor with its real upkeep links: a reflection due at start runs as
// the catch-up pass on a worker, through the fake model service, with real
// git and a slow fake qmd, while collection keeps its cadence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "halvora/agent/agent_loop.hpp"
#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/app/process_services.hpp"
#include "halvora/base/json.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/upkeep/monitor_links.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/memory_keychain.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

// A new clipboard text at every collection cycle.
class TickingClipboard final : public ObservationSource {
 public:
  SourceId id() const override { return SourceId::kClipboard; }
  std::vector<Observation> collect() override {
    const std::string n = std::to_string(++count_);
    return {Observation{"clipboard", "clipboard", "copied " + n, "2026-04-06T09:00:00",
                        "clip-" + n, {}}};
  }

 private:
  std::atomic<int> count_{0};
};

std::size_t line_count(const fs::path& path) {
  if (!fs::exists(path)) return 0;
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ReflectionInTheMonitor, ADueSlotRunsOnePassAndCollectionKeepsItsCadence) {
  testing::TempDir dir;
  testing::ScopedTimeZone zone("UTC");
  ScopedEnv key("GEMINI_API_KEY", "AIza-monitor-reflection-key");
  ScopedEnv other_key("GOOGLE_API_KEY", std::nullopt);
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv path("PATH", testing::controlled_path(dir / "bin", {"git", "sh", "sleep", "wc"}));
  ScopedEnv no_system_git_config("GIT_CONFIG_NOSYSTEM", "1");
  testing::FakeModelServer server;

  Config config = testing::rooted_settings(dir.path());
  config.GEMINI_BASE_URL = server.base_url();
  config.OBSERVE_INTERVAL = std::chrono::duration<double>(0.02);
  config.FIRST_INTEGRATION_DELAY = std::chrono::duration<double>(3600);
  fs::create_directories(config.user_home);
  testing::install_default_templates(config.WIKI_DIR);
  write_text(config.WIKI_DIR / "people/bo-chen.md", "# Bo Chen\n\nHarbour pilot.\n");

  // `qmd update` returns only once five more records were collected (or
  // after 20 s), and says how many there were before and after.
  const fs::path qmd_seen = dir / "qmd.seen";
  write_text(dir / "bin/qmd",
             "#!/bin/sh\nlog='" + config.OBSERVATIONS_LOG.string() + "'\n"
             "if [ \"$1\" = update ]; then\n"
             "  start=$(wc -l < \"$log\"); i=0\n"
             "  while [ $(( $(wc -l < \"$log\") - start )) -lt 5 ] && [ $i -lt 400 ]; do\n"
             "    sleep 0.05; i=$((i + 1)); done\n"
             "  echo \"$start $(wc -l < \"$log\")\" >> '" + qmd_seen.string() + "'\n"
             "fi\n");
  fs::permissions(dir / "bin/qmd", fs::perms::owner_all);

  json::object update{{"category", "people"}, {"slug", "bo-chen"}, {"action", "update"},
                      {"content", "# Bo Chen\n\nHarbour pilot since 2025.\n"}, {"reason", "dated"}};
  testing::ScriptedReply reply = testing::FakeModelServer::text_reply(dump_json(
      json::object{{"wiki_updates", json::array{update}}, {"thoughts", "Bo matters."}}));
  reply.delay = std::chrono::milliseconds(1500);
  server.push(reply);

  testing::ManualClock clock{Instant{std::chrono::sys_days{std::chrono::year{2026} / 4 / 6} +
                                     std::chrono::hours{12}}};
  testing::EmptyKeychain keychain;
  SystemProcessRunner runner;
  ProcessServices services(config, Seams{.clock = &clock, .runner = &runner, .keychain = &keychain});
  TickingClipboard clipboard;
  SourceTable sources;
  sources.add(clipboard);
  Observer observer(config, sources, services.contacts());
  AgentLoop loop(services, observer, LoopOptions{.hooks = upkeep_hooks(services), .sleeper = {}});

  std::thread monitor([&] { EXPECT_TRUE(loop.run().ok()); });
  ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
  const std::size_t at_request = line_count(config.OBSERVATIONS_LOG);
  const fs::path marker = config.HALVORA_HOME / "last_reflection_run";
  const bool finished = wait_until([&] { return fs::exists(marker); });
  loop.stop();
  monitor.join();
  ASSERT_TRUE(finished);

  // Collection went on while the pass waited on the model, then on qmd.
  std::istringstream seen(read_text(qmd_seen));
  std::size_t qmd_start = 0;
  std::size_t qmd_end = 0;
  seen >> qmd_start >> qmd_end;
  EXPECT_GE(qmd_start, at_request + 5);
  EXPECT_GE(qmd_end, qmd_start + 5);

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("Harbour pilot."), std::string::npos);
  ProcessRequest log;
  log.argv = {"git", "-C", config.WIKI_DIR.string(), "log", "--format=%s"};
  const std::string subjects = system_process_runner().run(log).out;  // the loop's runner is stopped
  EXPECT_NE(subjects.find("reflect: cleaned up 1 page(s)"), std::string::npos) << subjects;
  EXPECT_EQ(read_text(config.WIKI_DIR / "people/bo-chen.md"), "# Bo Chen\n\nHarbour pilot since 2025.\n");
  EXPECT_NE(read_text(config.WIKI_DIR / "reflection.md").find("Bo matters."), std::string::npos);
}

}  // namespace
}  // namespace halvora
