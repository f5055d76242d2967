// Keeps a warning that comes back every cycle (a tool missing from PATH, a
// store the user has not opened to us) from filling the process log, while
// every new kind of trouble still shows at once.
//
// Per source (any name the caller picks: a collector's label, a tool call):
// the first warning is written; the same text again is held back and
// counted, and written once the interval has passed since the last written
// line, as "<text> (repeated <n> times in the last <m> min)" ("repeated
// once" for one). A different text is written at once and becomes the
// source's text; after succeeded() the next warning is written at once
// whatever its text. Only time comes from outside (the clock seam), so every
// rule is tested without waiting. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "halvora/platform/clock.hpp"

namespace spdlog {
class logger;
}

namespace halvora {

inline constexpr std::chrono::minutes kRepeatInterval{10};

class RepeatFilter {
 public:
  explicit RepeatFilter(const Clock& clock,
                        std::chrono::steady_clock::duration interval = kRepeatInterval);
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  // The line to write for `text` from `source` now, or nullopt when it is
  // held back. `likeness` is what has to stay the same for a warning to
  // count as a repeat, for a text that carries something that changes at
  // every call (a time in a command line); empty: the text itself.
  std::optional<std::string> admit(std::string_view source, std::string_view text,
                                   std::string_view likeness = {});

  // `source` worked: its next warning is written whatever its text.
  void succeeded(std::string_view source);

 private:
  struct Repeats {
    std::string likeness;
    std::chrono::steady_clock::time_point written;
    long held_back = 0;
  };

  const Clock& clock_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Repeats, std::less<>> sources_;
};

// Writes `text` at `level` to `log` as `repeats` admits it for `source`;
// without a filter every line is written.
void log_repeating(spdlog::logger& log, spdlog::level::level_enum level, RepeatFilter* repeats,
                   std::string_view source, std::string_view text, std::string_view likeness = {});

}  // namespace halvora
