// What is in front on the desktop: the frontmost application and its front
// window's title. The Observer asks once a cycle (a change of either starts
// a screenshot); the clipboard and screen sources reuse that answer to keep
// private windows (password managers, private browsing) out of the log.
// Logger "halvora.observations.desktop".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "halvora/core/config.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

class ActiveAppTracker final : public ActiveAppProbe {
 public:
  // An answer younger than this is the current one: the Observer asks at
  // the start of a cycle, and the sources run within the same cycle.
  static constexpr std::chrono::seconds kFresh{2};

  ActiveAppTracker(std::unique_ptr<DesktopTools> tools, const Config& config, Clock& clock);

  // (application name, window title); a part that cannot be had keeps
  // "Unknown" or the empty text. Both are cleaned of invalid UTF-8 and
  // control characters. Remembers the answer: this is the Observer's ask at
  // the start of each cycle.
  ActiveApp get_active_app();
  ActiveApp active_app() override { return get_active_app(); }

  // The remembered answer while fresh, else a new one, which is not
  // remembered: a source's own ask must not stand in for the front window
  // of a later cycle.
  ActiveApp current();

  // Whether the pair names a private application or window.
  bool is_private(const ActiveApp& active) const;
  // The same for a window the desktop reported (cleaned first).
  bool is_private_window(const WindowSeen& window) const;

  DesktopTools& tools() { return *tools_; }
  Clock& clock() { return clock_; }

 private:
  std::unique_ptr<DesktopTools> tools_;
  const Config& config_;
  Clock& clock_;
  ActiveApp ask();
  // As get_active_app gives it: "Unknown" for a missing name.
  static ActiveApp cleaned(std::string_view app, std::string_view title);

  std::optional<ActiveApp> last_;
  std::chrono::steady_clock::time_point last_time_{};
};

// Outside text made safe for a log line and an observation: invalid UTF-8
// replaced, control characters (line breaks and tabs included) turned into
// spaces, runs of white space made one, trimmed, cut to `max_chars`.
std::string clean_desktop_text(std::string_view text, std::size_t max_chars);

}  // namespace halvora
