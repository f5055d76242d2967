// Drive file activity as observations, through `gws drive files list`: files
// created in the last day and the user's own files changed in the last two
// hours, one query each. The same file may come back from both, as
// "Created" and as "Modified", under different keys; the Observer drops
// each key after its first sighting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// "Google Doc", "Google Sheet", "Google Slides", "Google Form" for the
// Google formats; otherwise the name's extension in capitals, or "File".
std::string readable_file_type(std::string_view mime_type, std::string_view name);

// Files created in the last `since_hours` hours first, then the user's files
// modified in the last two hours. Each query fails on its own with a
// warning (through `repeats` when given); what the other found is kept.
std::vector<Observation> collect_recent_drive_activity(ProcessRunner& runner, const Clock& clock,
                                                       RepeatFilter* repeats = nullptr,
                                                       int since_hours = 24);

class DriveSource final : public ObservationSource {
 public:
  DriveSource(ProcessRunner& runner, const Clock& clock, RepeatFilter* repeats = nullptr)
      : runner_(runner), clock_(clock), repeats_(repeats) {}
  SourceId id() const override { return SourceId::kDrive; }
  std::vector<Observation> collect() override {
    return collect_recent_drive_activity(runner_, clock_, repeats_);
  }

 private:
  ProcessRunner& runner_;
  const Clock& clock_;
  RepeatFilter* repeats_;
};

}  // namespace halvora
