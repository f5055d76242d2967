// Peak resident memory of one read of the integration backlog
// (Observer::get_unanalyzed_signals_structured), each case in a child
// process of its own so the figures do not mix:
//   backlog   a log of ordinary records (about 450 bytes each, every source)
//             the size given (1 GiB by default), all after the marker;
//   long      ordinary records around one 200 MB observation line;
//   tail      16 MiB of records followed by an unterminated last line the
//             size given, still being written.
// The logs are built in a temporary folder ($TMPDIR) and removed afterwards.
// Goal: every case under 200 MB. Usage: halvora_backlog_memory [MiB]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/child_process.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/config.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observer.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kSources = {
    "imessage", "whatsapp", "email", "chat",      "calendar",
    "browser",  "drive",    "tasks", "clipboard", "meet_transcript"};
constexpr std::array<std::string_view, 16> kWords = {
    "the",    "project", "meeting", "budget", "roof",  "contract", "weekly", "review",
    "agreed", "invoice", "garden",  "school", "plans", "draft",    "client", "caf\xc3\xa9"};

class LogWriter {
 public:
  explicit LogWriter(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot write " + path.string());
  }
  ~LogWriter() { std::fclose(file_); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void records(std::uint64_t bytes) {
    for (const std::uint64_t end = written_ + bytes; written_ < end;) {
      Observation observation;
      observation.source = kSources[rng_() % kSources.size()];
      observation.sender = "Ana Costa (+15551234567)";
      while (observation.text.size() < 300) {
        observation.text += kWords[rng_() % kWords.size()];
        observation.text += ' ';
      }
      observation.timestamp = "2026-04-05T09:30:00";
      observation.id_key = observation.source + "-" + std::to_string(count_++);
      raw(dump_json(to_json(observation)) + "\n");
    }
  }

  // One record whose text is `bytes` long, with or without its end.
  void long_record(std::uint64_t bytes, bool terminated) {
    raw(R"({"source": "clipboard", "sender": "clipboard", "text": ")");
    const std::string block(std::size_t{1} << 20, 'x');
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t piece = left < block.size() ? static_cast<std::size_t>(left) : block.size();
      raw(std::string_view(block.data(), piece));
      left -= piece;
    }
    if (terminated) raw(R"(", "timestamp": "2026-04-05T09:30:00", "id_key": "long"})" "\n");
  }

 private:
  void raw(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      throw std::runtime_error("write failed");
    }
    written_ += bytes.size();
  }

  std::FILE* file_;
  std::mt19937_64 rng_{20260405};
  std::uint64_t written_ = 0;
  std::uint64_t count_ = 0;
};


// Runs one read in a child and prints what it found and its peak memory.
void measure(const char* name, const fs::path& dir, const fs::path& log) {
  const double peak_mb = bench::peak_mb_in_child(name, [&] {
    Config config;
    config.HALVORA_HOME = dir;
    // Built over an empty log, so the history load does not count.
    config.OBSERVATIONS_LOG = dir / "none.jsonl";
    ContactIndex contacts(dir);
    Observer observer(config, SourceTable{}, contacts);
    config.OBSERVATIONS_LOG = log;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const UnanalyzedSignals unread = observer.get_unanalyzed_signals_structured();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-8s %6.0f MiB log: %zu records kept, %zu skipped, offset %llu, %.2f s, "
                "resident before the read %.1f MB\n",
                name, static_cast<double>(fs::file_size(log)) / (1 << 20), unread.records.size(),
                unread.skipped, static_cast<unsigned long long>(unread.offset), seconds,
                static_cast<double>(bench::max_rss_bytes(before)) / 1e6);
  });
  std::printf("%-8s peak resident memory %.1f MB (goal: under 200 MB)%s\n", name, peak_mb,
              peak_mb < 200 ? "" : "  OVER");
}

int run(std::uint64_t mib) {
  const bench::ScratchDir scratch("halvora-backlog");
  const fs::path& dir = scratch.path();
  const std::uint64_t size = mib << 20;
  const fs::path log = dir / "observations.jsonl";

  {
    LogWriter writer(log);
    writer.records(size);
  }
  measure("backlog", dir, log);

  {
    LogWriter writer(log);
    writer.records(std::uint64_t{8} << 20);
    writer.long_record(200'000'000, true);
    writer.records(std::uint64_t{8} << 20);
  }
  measure("long", dir, log);

  {
    LogWriter writer(log);
    writer.records(std::uint64_t{16} << 20);
    writer.long_record(size, false);
  }
  measure("tail", dir, log);
  return 0;
}

}  // namespace
}  // namespace halvora

int main(int argc, char** argv) {
  try {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    return halvora::run(mib);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvora_backlog_memory: %s\n", e.what());
    return 1;
  }
}
