// The MCP server's tools and its start-up, at the sizes a long-used
// installation reaches: recent_activity and get_context against an
// observation log of 10,000 and of 1,000,000 records (the figures must not
// grow with it: only the log's end is read) and a 2,000-page wiki; and
// `halvora mcp` from its start to the answer to initialize, which a client
// waits for on every launch. `qmd` is faked for the tools: it answers at
// once, so the figures are this process's own work. Fixtures are generated
// once in a temporary folder and read warm.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/config.hpp"
#include "halvora/mcp/context_tool.hpp"
#include "halvora/mcp/tools.hpp"
#include "halvora/platform/clock.hpp"
#include "tests/support/stdio_child.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr int kPagesPerCategory = 1000;
// 2026-04-06T12:00:00Z: the newest record of every log.
const Instant kLogEnd{std::chrono::seconds(1775476800)};

class FixedClock final : public Clock {
 public:
  Instant now_utc() const override { return kLogEnd; }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::microseconds) override {}
};

// `qmd query` finds three pages at once; nothing else runs.
class FakeQmd final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    ProcessResult result;
    result.outcome = ProcessOutcome::kExited;
    result.exit_code = 0;
    if (request.argv.size() > 1 && request.argv[1] == "query") {
      result.out =
          "qmd://Halvora/people/omar-haddad.md:1 #a1b2c3\nTitle: Omar Haddad\nScore: 0.91\n\n"
          "@@ -1,4 @@\n# Omar Haddad\nharbor permits\n\n"
          "qmd://Halvora/projects/harbor-7.md:1 #d4e5f6\nTitle: Harbor 7\nScore: 0.84\n";
    }
    return result;
  }
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Fixture {
  fs::path root;
  fs::path wiki;
  std::map<long, fs::path> logs;  // by record count
};

// One minute apart, the newest at kLogEnd; one record in seven mentions Omar.
void write_log(const fs::path& path, long records) {
  std::ofstream out(path, std::ios::binary);
  for (long i = 0; i < records; ++i) {
    const Instant when = kLogEnd - std::chrono::seconds(records - 1 - i);
    const bool mention = i % 7 == 0;
    out << dump_json(boost::json::object{
               {"source", i % 3 == 0 ? "imessage" : "email"},
               {"sender", mention ? "Omar Haddad" : "Lena Varga"},
               {"text", (mention ? "about the harbor permits, " : "the dinner on friday, ") +
                            std::string(80, 'x')},
               {"timestamp", format_iso_utc(when)},
               {"id_key", "k" + std::to_string(i)}})
        << '\n';
  }
}

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    std::string pattern = (fs::temp_directory_path() / "halvora-mcp-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    f.root = pattern;
    f.wiki = f.root / "wiki";
    write_text(f.wiki / "people/sam-rivera.md",
               "---\nself: true\nemail: sam@example.org\n---\n# Sam Rivera\nThe user.\n");
    const std::string body(2000, 'w');
    for (int i = 0; i < kPagesPerCategory; ++i) {
      const std::string n = std::to_string(i);
      write_text(f.wiki / "people" / ("person-" + n + ".md"), "# Person " + n + "\n" + body);
      write_text(f.wiki / "projects" / ("harbor-" + n + ".md"), "# Harbor " + n + "\n" + body);
    }
    write_text(f.wiki / "people/omar-haddad.md", "# Omar Haddad\nharbor permits\n");
    for (const long records : {10'000L, 1'000'000L}) {
      f.logs[records] = f.root / ("observations-" + std::to_string(records) + ".jsonl");
      write_log(f.logs[records], records);
    }
    return f;
  }();
  return made;
}

Config settings(long records) {
  Config config = load_config();
  config.WIKI_DIR = fixture().wiki;
  config.HALVORA_HOME = fixture().root / "state";
  config.OBSERVATIONS_LOG = fixture().logs.at(records);
  config.USER_SLUG = "";
  return config;
}

void BM_RecentActivity(benchmark::State& state) {
  const Config config = settings(state.range(0));
  FixedClock clock;
  FakeQmd runner;
  const Env env{config, clock, runner};
  for (auto _ : state) benchmark::DoNotOptimize(mcp::recent_activity(env, 1440, ""));
}
BENCHMARK(BM_RecentActivity)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_GetContext(benchmark::State& state) {
  const Config config = settings(state.range(0));
  FixedClock clock;
  FakeQmd runner;
  const Env env{config, clock, runner};
  for (auto _ : state) benchmark::DoNotOptimize(mcp::get_context(env, "Omar Haddad"));
}
BENCHMARK(BM_GetContext)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The file scan (qmd finds nothing) over the 2,000 pages.
void BM_GetContextFileScan(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mcp::scan_pages(fixture().wiki, "harbor 999", 5));
  }
}
BENCHMARK(BM_GetContextFileScan)->Unit(benchmark::kMillisecond);

// From the start of `halvora mcp` to its answer to initialize.
void BM_McpStartToFirstAnswer(benchmark::State& state) {
  ::setenv("HALVORA_HOME", (fixture().root / "state").c_str(), 1);
  ::setenv("HALVORA_WIKI", fixture().wiki.c_str(), 1);
  ::setenv("GEMINI_API_KEY", "bench-key-0123456789", 1);
  for (auto _ : state) {
    testing::StdioChild server({HALVORA_BINARY, "mcp"});
    (void)server.write(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n");
    if (!server.read_line()) state.SkipWithError("no answer to initialize");
    state.PauseTiming();
    server.close_stdin();
    (void)server.wait(std::chrono::seconds(10));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_McpStartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvora
