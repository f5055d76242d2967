#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace recorder {

// Receives one message at a time; the sink adds time and line end.
using LogSink = std::function<void(std::string_view message)>;

// "[" + ISO-8601 UTC time with seconds and "Z" + "] " + message + "\n".
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view message);

// Standard error, one write per line so lines from the capture thread and
// the main thread never interleave.
LogSink stderr_log();

}  // namespace recorder
