// GET /api/status: whether the monitor still writes signals, when the last
// integration ran, and whether screen capture works.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>

#include "halvora/core/config.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

// Only this much of a log's end is read for its newest record.
inline constexpr std::size_t kStatusTailBytes = 4096;

// The `timestamp` of the newest record that parses in the last
// kStatusTailBytes of a JSON-lines log, exactly as stored; null when the
// file is missing, no line there parses, or that record has none.
boost::json::value newest_timestamp(const std::filesystem::path& log);

// {"monitor_running", "last_signal_time", "last_analysis_time",
// "screen_recording"}. The monitor counts as running while its newest signal
// is under two minutes old; a timestamp that cannot be read counts as not
// running. screen_recording is true when the monitor's
// screen_recording.json says "granted".
boost::json::object status_report(const Config& config, const Clock& clock);

}  // namespace halvora
