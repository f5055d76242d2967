#include "halvora/observations/sources/active_app.hpp"

#include <algorithm>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.desktop"); }

constexpr std::size_t kMaxAppChars = 200;
constexpr std::size_t kMaxTitleChars = 500;

// A timeout or an unusable tool is worth a line; a tool that ran and said
// "no" (no window in front, System Events busy) is an ordinary answer, and a
// missing tool has had its one warning.
void log_failure(const char* what, const ToolAnswer& answer) {
  if (answer.status == ToolStatus::kTimedOut) {
    logger()->error("{}: {}", what, answer.error);
  } else if (answer.status != ToolStatus::kOk) {
    logger()->debug("{}: {}", what, answer.error);
  }
}

}  // namespace

std::string clean_desktop_text(std::string_view text, std::size_t max_chars) {
  // Enough characters are looked at to fill max_chars after white-space
  // runs are made one; a huge hostile text costs no more than that.
  const std::size_t budget = max_chars * 4 + 16;
  std::string spaced;
  for (std::size_t taken = 0; !text.empty() && taken < budget; ++taken) {
    const Utf8Char c = decode_utf8(text);
    text.remove_prefix(c.length);
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0);
    append_utf8(spaced, control ? U' ' : c.code_point);
  }
  return truncate_code_points(collapse_whitespace(spaced), max_chars);
}

ActiveAppTracker::ActiveAppTracker(std::unique_ptr<DesktopTools> tools, const Config& config,
                                   Clock& clock)
    : tools_(std::move(tools)), config_(config), clock_(clock) {}

ActiveApp ActiveAppTracker::get_active_app() {
  ActiveApp active = ask();
  last_ = active;
  last_time_ = clock_.monotonic();
  return active;
}

ActiveApp ActiveAppTracker::ask() {
  const FrontWindow front = tools_->front_window();
  ActiveApp active = cleaned(front.app.status == ToolStatus::kOk ? front.app.text : "",
                             front.title.status == ToolStatus::kOk ? front.title.text : "");
  log_failure("Failed to get active app name", front.app);
  log_failure("Failed to get window title", front.title);
  return active;
}

ActiveApp ActiveAppTracker::cleaned(std::string_view app, std::string_view title) {
  ActiveApp active{"Unknown", clean_desktop_text(title, kMaxTitleChars)};
  std::string name = clean_desktop_text(app, kMaxAppChars);
  if (!name.empty()) active.app = std::move(name);
  return active;
}

bool ActiveAppTracker::is_private_window(const WindowSeen& window) const {
  return is_private(cleaned(window.app, window.title));
}

ActiveApp ActiveAppTracker::current() {
  if (last_ && clock_.monotonic() - last_time_ < kFresh) return *last_;
  return ask();
}

bool ActiveAppTracker::is_private(const ActiveApp& active) const {
  const std::string app = to_lower_ascii(active.app);
  for (const std::string& name : config_.PRIVATE_APPS) {
    if (to_lower_ascii(name) == app) return true;
  }
  const std::string title = to_lower_ascii(active.title);
  return std::any_of(config_.PRIVATE_TITLE_PATTERNS.begin(), config_.PRIVATE_TITLE_PATTERNS.end(),
                     [&](const std::string& pattern) {
                       return !pattern.empty() && title.find(pattern) != std::string::npos;
                     });
}

}  // namespace halvora
