#include "core/options.hpp"

#include <charconv>
#include <optional>

namespace recorder {
namespace {

// A whole number of seconds, 1 to a day.
std::optional<double> parse_seconds(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || value < 1 || value > 86400) {
    return std::nullopt;
  }
  return static_cast<double>(value);
}

}  // namespace

std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& args) {
  Options options;
  bool have_dir = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    double* target = arg == "--chunk-seconds"     ? &options.settings.chunk_seconds
                     : arg == "--silence-seconds" ? &options.settings.silence_seconds
                                                  : nullptr;
    if (target == nullptr) {
      if (!have_dir) {
        options.session_dir = arg;
        have_dir = true;
      }
      continue;
    }
    const std::optional<double> seconds =
        i + 1 < args.size() ? parse_seconds(args[i + 1]) : std::nullopt;
    if (!seconds) {
      return UsageError{"ERROR: " + arg + " takes a whole number of seconds from 1 to 86400"};
    }
    *target = *seconds;
    ++i;
  }
  if (!have_dir || options.session_dir.empty()) return UsageError{};
  return options;
}

}  // namespace recorder
