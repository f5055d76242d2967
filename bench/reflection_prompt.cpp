// The reflection prompt built over a large wiki and a long observation log:
// time, peak resident memory and the prompt's size. The wiki has 5,000
// pages (2,000 people, 2,000 projects, 1,000 events over 60 days) that link
// to each other; the log has one million records over 60 days, so its last
// week is about 117,000 records. Two budgets: the default of config.yaml
// and one large enough for the whole wiki. Each build runs in a child
// process of its own, so its peak memory is its own. The fixtures are made
// in $TMPDIR and removed afterwards. Usage: halvora_reflection_prompt [records]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/child_process.hpp"
#include "halvora/base/json.hpp"
#include "halvora/core/config.hpp"
#include "halvora/core/env.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/upkeep/reflection.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr int kPeople = 2000;
constexpr int kProjects = 2000;
constexpr int kEvents = 1000;
constexpr int kDays = 60;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::string person(int i) { return fmt::format("person-{}", i); }
std::string project(int i) { return fmt::format("project-{}", i); }

void make_wiki(const fs::path& wiki, std::mt19937& rng) {
  const std::string filler =
      "Talked about the budget, the roof and the school plans; agreed to review the contract "
      "next week and to send the invoice once the draft is signed. ";
  for (int i = 0; i < kPeople; ++i) {
    std::string text = fmt::format("---\nemails:\n  - p{}@example.com\n---\n\n# Person {}\n\n", i, i);
    for (int k = 0; k < 3; ++k) {
      text += fmt::format("- Works on [[{}]]. {}\n", project(static_cast<int>(rng() % kProjects)), filler);
    }
    write(wiki / "people" / (person(i) + ".md"), text);
  }
  for (int i = 0; i < kProjects; ++i) {
    std::string text = fmt::format("# Project {}\n\n## Status\n\n", i);
    for (int k = 0; k < 4; ++k) {
      text += fmt::format("- With [[{}]] and Person {}. {}\n", person(static_cast<int>(rng() % kPeople)),
                          rng() % kPeople, filler);
    }
    write(wiki / "projects" / (project(i) + ".md"), text);
  }
  const auto today = std::chrono::floor<std::chrono::days>(system_clock().now_local());
  for (int i = 0; i < kEvents; ++i) {
    const std::chrono::year_month_day day{
        std::chrono::sys_days{(today - std::chrono::days(i % kDays)).time_since_epoch()}};
    write(wiki / "events" / fmt::format("{:04d}-{:02d}-{:02d}", int{day.year()}, unsigned{day.month()},
                                        unsigned{day.day()}) /
              fmt::format("event-{}.md", i),
          fmt::format("# Event {}\n\n[[{}]] met [[{}]]. {}\n", i, person(i), project(i), filler));
  }
  write(wiki / "goals.md", "# Goals\n\n## Tasks\n\n## Waiting for\n\n## Recurring\n\n");
  (void)prompts::install_defaults(wiki);
}

void make_log(const fs::path& log, std::uint64_t records, std::mt19937& rng) {
  std::FILE* file = std::fopen(log.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + log.string());
  const Instant now = system_clock().now_utc();
  const auto span = std::chrono::duration_cast<Micros>(std::chrono::days(kDays));
  const char* sources[] = {"imessage", "email", "calendar", "browser", "clipboard", "chat"};
  for (std::uint64_t i = 0; i < records; ++i) {
    const Instant at = now - span + span * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(records);
    Observation observation;
    observation.source = sources[rng() % 6];
    observation.sender = fmt::format("Person {}", rng() % kPeople);
    observation.text = fmt::format("Message {} about project {}: the roof, the budget and the plans", i,
                                   rng() % kProjects);
    observation.timestamp = format_iso(to_local(at));
    observation.id_key = fmt::format("k{}", i);
    const std::string line = dump_json(to_json(observation)) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
  }
  std::fclose(file);
}

void measure(const char* name, const fs::path& dir, std::size_t budget) {
  const double peak_mb = bench::peak_mb_in_child(name, [&] {
    Config config;
    config.user_home = dir;
    config.HALVORA_HOME = dir;
    config.WIKI_DIR = dir / "wiki";
    config.OBSERVATIONS_LOG = dir / "observations.jsonl";
    config.REFLECT_WIKI_BUDGET = budget;
    ContactIndex contacts(dir);
    const Env env{config, system_clock(), system_process_runner()};
    const auto start = std::chrono::steady_clock::now();
    const ReflectionPrompt prompt = build_reflection_prompt(env, contacts, system_clock().now_local());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-7s budget %10zu: prompt %9zu bytes (wiki %zu, %zu pages left out; events %zu; "
                "observations %zu) in %.2f s\n",
                name, budget, prompt.text.size(), prompt.wiki_chars, prompt.pages_left_out,
                prompt.events_chars, prompt.observations_chars, seconds);
  });
  std::printf("%-7s peak resident memory %.1f MB\n", name, peak_mb);
}

int run(std::uint64_t records) {
  const bench::ScratchDir scratch("halvora-reflect");
  const fs::path& dir = scratch.path();
  std::mt19937 rng(42);
  make_wiki(dir / "wiki", rng);
  make_log(dir / "observations.jsonl", records, rng);
  std::printf("wiki: %d pages; log: %llu records, %.0f MiB\n", kPeople + kProjects + kEvents,
              static_cast<unsigned long long>(records),
              static_cast<double>(fs::file_size(dir / "observations.jsonl")) / (1 << 20));
  measure("default", dir, Config{}.REFLECT_WIKI_BUDGET);
  measure("whole", dir, std::size_t{1} << 30);
  return 0;
}

}  // namespace
}  // namespace halvora

int main(int argc, char** argv) {
  try {
    return halvora::run(argc > 1 ? std::stoull(argv[1]) : 1'000'000);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
