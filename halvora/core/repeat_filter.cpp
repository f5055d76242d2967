#include "halvora/core/repeat_filter.hpp"

#include <spdlog/logger.h>

#include <fmt/format.h>

namespace halvora {

RepeatFilter::RepeatFilter(const Clock& clock, std::chrono::steady_clock::duration interval)
    : clock_(clock), interval_(interval) {}

std::optional<std::string> RepeatFilter::admit(std::string_view source, std::string_view text,
                                               std::string_view likeness) {
  if (likeness.empty()) likeness = text;
  const auto now = clock_.monotonic();
  const std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    sources_.emplace(std::string(source), Repeats{std::string(likeness), now, 0});
    return std::string(text);
  }
  Repeats& repeats = it->second;
  if (repeats.likeness != likeness) {
    repeats = Repeats{std::string(likeness), now, 0};
    return std::string(text);
  }
  const auto since = now - repeats.written;
  if (since < interval_) {
    ++repeats.held_back;
    return std::nullopt;
  }
  std::string line(text);
  if (repeats.held_back > 0) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since).count();
    line += repeats.held_back == 1 ? fmt::format(" (repeated once in the last {} min)", minutes)
                                   : fmt::format(" (repeated {} times in the last {} min)",
                                                 repeats.held_back, minutes);
  }
  repeats.written = now;
  repeats.held_back = 0;
  return line;
}

void RepeatFilter::succeeded(std::string_view source) {
  const std::lock_guard lock(mutex_);
  if (auto it = sources_.find(source); it != sources_.end()) sources_.erase(it);
}

void log_repeating(spdlog::logger& log, spdlog::level::level_enum level, RepeatFilter* repeats,
                   std::string_view source, std::string_view text, std::string_view likeness) {
  if (repeats == nullptr) {
    log.log(level, "{}", text);
    return;
  }
  if (const std::optional<std::string> line = repeats->admit(source, text, likeness)) {
    log.log(level, "{}", *line);
  }
}

}  // namespace halvora
