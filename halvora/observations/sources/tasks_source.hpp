// The open tasks of one Google Tasks list as observations, through
// `gws tasks tasks list` (first page only). The list is the `tasklist_id`
// setting, "@default" for the user's default list. Each open task is seen
// every time; the Observer keeps only its first sighting.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// One observation per task with an id and a non-blank title. A failing
// call is a warning (through `repeats` when given) and no tasks.
std::vector<Observation> collect_pending_tasks(ProcessRunner& runner, const Clock& clock,
                                               const std::string& tasklist,
                                               RepeatFilter* repeats = nullptr);

class TasksSource final : public ObservationSource {
 public:
  TasksSource(ProcessRunner& runner, const Clock& clock, std::string tasklist,
              RepeatFilter* repeats = nullptr)
      : runner_(runner), clock_(clock), tasklist_(std::move(tasklist)), repeats_(repeats) {}
  SourceId id() const override { return SourceId::kTasks; }
  std::vector<Observation> collect() override {
    return collect_pending_tasks(runner_, clock_, tasklist_, repeats_);
  }

 private:
  ProcessRunner& runner_;
  const Clock& clock_;
  std::string tasklist_;
  RepeatFilter* repeats_;
};

}  // namespace halvora
