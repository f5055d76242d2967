// One browser-history collection against a Chrome History of 100,000
// addresses (the shape bench/make_source_fixtures.sh builds): the whole
// file is copied into a private folder, read through a read-only connection
// and the folder removed, as on every third collection cycle. Two cases:
// nothing visited in the look-back (the idle monitor) and 50 fresh visits
// (the per-browser limit). Built once per process in a temporary home.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "halvora/observations/sources/browser_history.hpp"
#include "halvora/platform/clock.hpp"
#include "tests/support/sqlite_fixture.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr int kAddresses = 100'000;

// A home whose Chrome history holds kAddresses visits between 40 and one
// day old, plus `fresh` visits in the last minutes.
fs::path make_home(const std::string& name, int fresh) {
  const fs::path home = fs::temp_directory_path() / ("halvora-browser-bench-" + name);
  fs::remove_all(home);
  const fs::path profile = home / "Library/Application Support/Google/Chrome/Default";
  fs::create_directories(profile);
  const testing::SqliteDb db = testing::open_writable_db(profile / "History");
  const std::int64_t now_webkit =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count() +
      kWebKitEpochOffsetMicros;
  const std::int64_t day = 86'400LL * 1'000'000;
  const std::int64_t oldest = now_webkit - 40 * day;
  const std::int64_t step = 39 * day / kAddresses;
  testing::exec_sql(db.get(),
       "CREATE TABLE meta (key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
       "CREATE TABLE urls (id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title "
       "LONGVARCHAR, visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT "
       "NULL, last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL);"
       "CREATE INDEX urls_url_index ON urls (url);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kAddresses) +
           ") INSERT INTO urls (id, url, title, visit_count, last_visit_time) "
           "SELECT i, 'https://example.com/page/' || i, 'Page ' || i, 1, " +
           std::to_string(oldest) + " + i * " + std::to_string(step) + " FROM n;");
  for (int i = 0; i < fresh; ++i) {
    testing::exec_sql(db.get(), "INSERT INTO urls (url, title, last_visit_time) VALUES ('https://example.com/"
                   "fresh/" + std::to_string(i) + "', 'Fresh', " +
                       std::to_string(now_webkit - (i + 1) * 1'000'000LL) + ");");
  }
  return home;
}

void run(benchmark::State& state, const fs::path& home, std::size_t expected) {
  for (auto _ : state) {
    const auto observations = collect_browser_history(home, system_clock(), 10);
    if (observations.size() != expected) {
      state.SkipWithError("unexpected number of visits");
      break;
    }
    benchmark::DoNotOptimize(observations.data());
  }
  state.counters["history_bytes"] = static_cast<double>(
      fs::file_size(home / "Library/Application Support/Google/Chrome/Default/History"));
}

void BM_BrowserHistoryIdle(benchmark::State& state) {
  static const fs::path home = make_home("idle", 0);
  run(state, home, 0);
}
BENCHMARK(BM_BrowserHistoryIdle)->Unit(benchmark::kMillisecond);

void BM_BrowserHistoryFiftyFresh(benchmark::State& state) {
  static const fs::path home = make_home("fresh", 60);
  run(state, home, 50);
}
BENCHMARK(BM_BrowserHistoryFiftyFresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora
