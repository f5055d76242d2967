// One workspace cycle (mail, calendar, Drive, Tasks, Meet transcripts)
// against the fake `gws` built with the tests: wall time per cycle and the
// number of child processes it starts. Two cases: the steady state where
// nothing is new (the sources' memories already hold what the service
// lists), and a busy cycle where every listing is full and every thread and
// transcript is new (fresh sources each iteration).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "halvora/observations/sources/calendar_source.hpp"
#include "halvora/observations/sources/drive_source.hpp"
#include "halvora/observations/sources/email_source.hpp"
#include "halvora/observations/sources/meet_transcripts_source.hpp"
#include "halvora/observations/sources/tasks_source.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/fake_gws.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

// The fake `gws` of the tests, alone on PATH, answering from `rules`.
std::unique_ptr<testing::FakeGws> fake_gws(const json::array& rules) {
  auto gws = std::make_unique<testing::FakeGws>();
  gws->set_rules(rules);
  return gws;
}

std::vector<std::unique_ptr<ObservationSource>> workspace_sources() {
  ProcessRunner& runner = system_process_runner();
  Clock& clock = system_clock();
  std::vector<std::unique_ptr<ObservationSource>> sources;
  sources.push_back(
      std::make_unique<EmailSource>(runner, clock, [] { return std::string("Ada"); }));
  sources.push_back(std::make_unique<CalendarUpcomingSource>(runner, clock));
  sources.push_back(std::make_unique<CalendarPastSource>(runner, clock));
  sources.push_back(std::make_unique<DriveSource>(runner, clock));
  sources.push_back(std::make_unique<TasksSource>(runner, clock, "@default"));
  sources.push_back(std::make_unique<MeetTranscriptsSource>(runner, clock));
  return sources;
}

std::size_t run_cycle(std::vector<std::unique_ptr<ObservationSource>>& sources) {
  std::size_t observations = 0;
  for (auto& source : sources) observations += source->collect().size();
  return observations;
}

json::object rule(const char* words, json::value reply, json::object params = {}) {
  json::object result{{"words", words}, {"stdout", std::move(reply)}};
  if (!params.empty()) result["params"] = std::move(params);
  return result;
}

json::array busy_rules() {
  json::array listed;
  for (int i = 0; i < 5; ++i) {
    listed.push_back(
        json::object{{"id", "m" + std::to_string(i)}, {"threadId", "t" + std::to_string(i)}});
  }
  json::array messages;
  for (int i = 0; i < 4; ++i) {
    messages.push_back(json::object{
        {"snippet", "About the roof repair quote, see the attached figures"},
        {"payload", json::object{{"headers", json::array{
                        json::object{{"name", "From"}, {"value", "Bea Lund <bea@example.com>"}},
                        json::object{{"name", "To"}, {"value", "Ada Park <ada@example.com>"}},
                        json::object{{"name", "Subject"}, {"value", "Roof"}},
                        json::object{{"name", "Date"},
                                     {"value", "Mon, 14 Dec 2026 09:00:00 +0000"}}}}}}});
  }
  json::array docs;
  for (int i = 0; i < 10; ++i) {
    docs.push_back(json::object{{"id", "doc" + std::to_string(i)},
                                {"name", "Sync - Transcript"},
                                {"createdTime", "2026-12-15T09:00:00Z"}});
  }
  json::array files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(json::object{{"id", "f" + std::to_string(i)},
                                 {"name", "Plan.pdf"},
                                 {"mimeType", "application/pdf"}});
  }
  const json::value doc = json::parse(
      R"({"body": {"content": [{"paragraph": {"elements": [)"
      R"({"textRun": {"content": "Ada: the roof first.\n"}}]}}]}})");
  json::array events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(json::object{
        {"id", "e" + std::to_string(i)},
        {"summary", "Roof review"},
        {"start", json::object{{"dateTime", "2026-12-15T09:00:00Z"}}},
        {"end", json::object{{"dateTime", "2026-12-15T09:30:00Z"}}},
        {"attendees", json::array{json::object{{"email", "bea@example.com"}}}}});
  }
  return json::array{
      rule("gmail users messages list", json::object{{"messages", listed}}),
      rule("gmail users threads get", json::object{{"messages", messages}}),
      rule("calendar events list", json::object{{"items", events}}),
      rule("drive files list", json::object{{"files", docs}},
           json::object{{"fields", "files(id,name,modifiedTime,createdTime)"}}),
      rule("drive files list", json::object{{"files", files}}),
      rule("docs documents get", doc),
      rule("tasks tasks list", json::object{{"items", json::array{json::object{
                                                {"id", "k1"}, {"title", "Book the roofer"}}}}}),
  };
}

void BM_WorkspaceCycleNothingNew(benchmark::State& state) {
  const auto gws = fake_gws(busy_rules());
  auto sources = workspace_sources();
  run_cycle(sources);  // the sources learn what is listed
  const std::size_t before = gws->calls().size();
  for (auto _ : state) benchmark::DoNotOptimize(run_cycle(sources));
  state.counters["children_per_cycle"] = benchmark::Counter(
      static_cast<double>(gws->calls().size() - before) /
      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WorkspaceCycleNothingNew)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkspaceCycleEverythingNew(benchmark::State& state) {
  const auto gws = fake_gws(busy_rules());
  const std::size_t before = gws->calls().size();
  std::size_t observations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sources = workspace_sources();
    state.ResumeTiming();
    observations += run_cycle(sources);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["children_per_cycle"] =
      benchmark::Counter(static_cast<double>(gws->calls().size() - before) / iterations);
  state.counters["observations_per_cycle"] =
      benchmark::Counter(static_cast<double>(observations) / iterations);
}
BENCHMARK(BM_WorkspaceCycleEverythingNew)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One inbox thread whose snippet is nothing but "&amp;", state.range(0)
// megabytes of it: the snippet's entities are undone before it is cut, so
// this shows whether that stays linear in the reply's size.
void BM_EmailThreadOfEntities(benchmark::State& state) {
  std::string snippet;
  const auto entities = static_cast<std::size_t>(state.range(0)) * (std::size_t{1} << 20) / 5;
  snippet.reserve(entities * 5);
  for (std::size_t i = 0; i < entities; ++i) snippet += "&amp;";
  const auto gws = fake_gws(json::array{
      rule("gmail users messages list",
           json::object{{"messages", json::array{json::object{{"id", "m1"}, {"threadId", "t1"}}}}},
           json::object{{"q", "is:unread newer_than:15m"}}),
      rule("gmail users messages list", json::object{}),
      rule("gmail users threads get",
           json::object{{"messages", json::array{json::object{{"snippet", snippet}}}}}),
  });
  const EmailEnv env{system_process_runner(), system_clock(), [] { return std::string("Ada"); }};
  for (auto _ : state) benchmark::DoNotOptimize(collect_recent_emails(env));
}
BENCHMARK(BM_EmailThreadOfEntities)->Arg(1)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora
