// What onboarding reports per step and per batch. Fields a step did not
// fill stay empty; the printed report shows defaults for them.
#pragma once

#include <optional>
#include <string>

namespace halvora {

struct StepSummary {
  std::optional<std::string> step;
  // Empty when the step ran; otherwise why not ("already_done", ...).
  std::string skipped;
  std::string fix;
  std::optional<int> pages_written;
  std::optional<int> observations_fetched;
  std::optional<int> batches_run;
};

struct BatchProgress {
  std::optional<std::string> step;
  int batch = 0;
  int total_batches = 0;
  int pages_written = 0;
};

}  // namespace halvora
