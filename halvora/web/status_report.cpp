#include "halvora/web/status_report.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/base/iso_time.hpp"
#include "halvora/observations/observation_log.hpp"
#include "halvora/observations/sources/screen_recording_state.hpp"

namespace halvora {
namespace {

constexpr std::chrono::seconds kRunningWithin{120};

bool monitor_running(const boost::json::value& last_signal, const Clock& clock) {
  if (!last_signal.is_string()) return false;
  const std::optional<Instant> when = parse_iso_instant(last_signal.get_string());
  return when && clock.now_utc() - *when < kRunningWithin;
}

}  // namespace

boost::json::value newest_timestamp(const std::filesystem::path& log) {
  const std::optional<std::string> tail = read_tail(log, kStatusTailBytes);
  if (!tail) return nullptr;
  std::string_view rest = *tail;
  while (!rest.empty()) {
    const std::size_t feed = rest.rfind('\n');
    const std::string_view line = feed == std::string_view::npos ? rest : rest.substr(feed + 1);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(0, feed);
    if (const std::optional<boost::json::object> record = parse_record(line)) {
      const boost::json::value* timestamp = record->if_contains("timestamp");
      return timestamp != nullptr ? *timestamp : boost::json::value(nullptr);
    }
  }
  return nullptr;
}

boost::json::object status_report(const Config& config, const Clock& clock) {
  boost::json::value last_signal = newest_timestamp(config.OBSERVATIONS_LOG);
  const std::optional<ScreenRecordingRecord> screen =
      read_screen_recording_state(config.HALVORA_HOME / kScreenRecordingFile);
  boost::json::object status;
  status["monitor_running"] = monitor_running(last_signal, clock);
  status["last_signal_time"] = std::move(last_signal);
  status["last_analysis_time"] = newest_timestamp(config.INTEGRATIONS_LOG);
  status["screen_recording"] = screen && screen->state == ScreenPermission::kGranted;
  return status;
}

}  // namespace halvora
