#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/audio_recorder.hpp"

namespace recorder {

inline constexpr const char* kUsage = "Usage: HalvoraRecorder <session-dir>";

struct Options {
  std::filesystem::path session_dir;
  RecorderSettings settings;
};

// Why the command line cannot be used; empty `problem` for a plain missing
// session directory (the usage line says it all).
struct UsageError {
  std::string problem;
};

// `<session-dir> [--chunk-seconds N] [--silence-seconds N]`, options before
// or after the directory; further positional arguments are ignored.
std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& args);

}  // namespace recorder
