// The history load at Observer start against a plain `cat` of the same log.
// A log of 1,000,000 realistic records (about 500 bytes each, mixed sources,
// some non-ASCII text escaped as the writer does) is generated once from a
// fixed seed in a temporary folder, the first time one of these benchmarks
// runs; every run then reads warm files, so the figures compare the work per
// byte rather than the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "halvora/base/json.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observer.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecords = 1'000'000;

constexpr std::array<std::string_view, 40> kWords = {
    "the",      "project",  "meeting", "budget",  "roof",    "contract", "weekly", "review",
    "with",     "about",    "agreed",  "pending", "invoice", "garden",   "school", "travel",
    "plans",    "call",     "email",   "draft",   "launch",  "team",     "client", "family",
    "schedule", "deadline", "notes",   "follow",  "up",      "on",       "and",    "for",
    "shared",   "document", "quote",   "repair",  "design",  "feedback", "next",   "steps"};
// UTF-8 words the writer escapes as \uXXXX (a surrogate pair for the emoji).
constexpr std::array<std::string_view, 6> kForeignWords = {
    "caf\xc3\xa9",  "Z\xc3\xbcrich",    "na\xc3\xafve",
    "\xe2\x86\x92", "\xf0\x9f\x98\x80", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"};
constexpr std::array<std::string_view, 8> kSenders = {
    "You",    "Ana Costa (+15551234567)", "Ben Brandt", "ana@example.com",
    "Chrome", "Meeting with Ana, Ben",    "clipboard",  "Google Tasks"};
struct SourceKind {
  std::string_view source;
  std::string_view prefix;
};
constexpr std::array<SourceKind, 8> kSources = {{{"imessage", "imsg"},
                                                 {"whatsapp", "wa"},
                                                 {"email", "email"},
                                                 {"calendar", "calendar"},
                                                 {"browser", "browser"},
                                                 {"clipboard", "clip"},
                                                 {"drive", "drive"},
                                                 {"imessage", "thread-imessage"}}};

class Generator {
 public:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_()) % n; }

  Observation next(std::size_t index) {
    const SourceKind& kind = kSources[below(kSources.size())];
    Observation observation;
    observation.source = kind.source;
    observation.sender = kSenders[below(kSenders.size())];
    const std::size_t target = 300 + below(160);
    while (observation.text.size() < target) {
      if (!observation.text.empty()) observation.text += ' ';
      observation.text += below(30) == 0 ? kForeignWords[below(kForeignWords.size())]
                                         : kWords[below(kWords.size())];
    }
    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "2026-%02zu-%02zuT%02zu:%02zu:%02zu", 1 + below(12),
                  1 + below(28), below(24), below(60), below(60));
    observation.timestamp = stamp;
    if (below(4) == 0) observation.timestamp += ".123456";
    if (below(5) == 0) observation.timestamp += "+00:00";
    static constexpr std::string_view kHex = "0123456789abcdef";
    observation.id_key = std::string(kind.prefix) + "-";
    for (int i = 0; i < 32; ++i) observation.id_key += kHex[below(16)];
    observation.id_key += "-" + std::to_string(index);
    return observation;
  }

 private:
  std::mt19937_64 rng_{20260405};
};

struct HistoryLog {
  fs::path dir;
  fs::path file;
  std::uintmax_t bytes = 0;

  HistoryLog() {
    std::string pattern = (fs::temp_directory_path() / "halvora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    file = dir / "observations.jsonl";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    Generator gen;
    for (std::size_t i = 0; i < kRecords; ++i) {
      const std::string line = dump_json(to_json(gen.next(i))) + "\n";
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
    bytes = fs::file_size(file);
    std::cout << kRecords << " records, " << bytes / kRecords << " bytes on average, in "
              << file.string() << "\n";
  }
  ~HistoryLog() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  HistoryLog(const HistoryLog&) = delete;
  HistoryLog& operator=(const HistoryLog&) = delete;
};

const HistoryLog& history_log() {
  static const HistoryLog log;
  return log;
}

double run_cat(const HistoryLog& log) {
  const std::string command = "cat '" + log.file.string() + "' > /dev/null";
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cat failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void set_bytes(benchmark::State& state, const HistoryLog& log) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(log.bytes));
}

// The floor: the same bytes read and thrown away by another program.
void cat_log(benchmark::State& state) {
  const HistoryLog& log = history_log();
  for (auto _ : state) benchmark::DoNotOptimize(run_cat(log));
  set_bytes(state, log);
}

void load_whole_history(benchmark::State& state) {
  const HistoryLog& log = history_log();
  double cat_seconds = std::numeric_limits<double>::max();
  for (int i = 0; i < 3; ++i) cat_seconds = std::min(cat_seconds, run_cat(log));
  double load_seconds = std::numeric_limits<double>::max();
  double bytes_per_record = 0;
  std::size_t loaded = 0;
  for (auto _ : state) {
    IdKeySet seen;
    const Clock::time_point start = Clock::now();
    loaded = load_history(log.file, seen);
    load_seconds =
        std::min(load_seconds, std::chrono::duration<double>(Clock::now() - start).count());
    bytes_per_record = static_cast<double>(seen.memory_bytes()) / static_cast<double>(seen.size());
  }
  if (loaded != kRecords) state.SkipWithError("not every record was loaded");
  set_bytes(state, log);
  state.counters["records"] = static_cast<double>(loaded);
  state.counters["seen_set_bytes_per_record"] = bytes_per_record;
  // Best of each, so a cold first read does not flatter either side.
  state.counters["x_cat"] = load_seconds / cat_seconds;
}

[[maybe_unused]] const bool kRegistered = [] {
  benchmark::RegisterBenchmark("observer_history/cat", cat_log)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("observer_history/load_history", load_whole_history)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace halvora
