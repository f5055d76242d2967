// The text the one-shot commands print, from their units' result records.
// Pure functions of the records, so each report is tested without running
// the work behind it.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "halvora/core/config.hpp"
#include "halvora/health/check_result.hpp"
#include "halvora/onboarding/step_summary.hpp"
#include "halvora/wiki/link_sweep.hpp"

namespace halvora {

// The health report. With an empty indent it has the header (settings and
// the API key's source, never the key) and the closing advice; the setup
// wizard prints only the check lines, indented. Returns true when every
// check passed.
bool print_health(std::ostream& out, const Config& config, std::string_view api_key_source,
                  const std::vector<CheckResult>& results, std::string_view indent);

void print_linkify(std::ostream& out, const LinkifyReport& report, bool dry_run);

void print_onboard_start(std::ostream& out, const std::optional<std::string>& only, int days);
void print_onboard_progress(std::ostream& out, const BatchProgress& progress);
void print_onboard_summaries(std::ostream& out, const std::vector<StepSummary>& summaries);

}  // namespace halvora
