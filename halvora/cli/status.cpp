#include "halvora/cli/status.hpp"

#include <chrono>
#include <string>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/observations/observation_log.hpp"

namespace halvora {
namespace {

constexpr std::size_t kLinesScanned = 20;
constexpr std::chrono::seconds kStaleAfter{120};

std::string text_of(const boost::json::object& record, std::string_view key,
                    std::string_view fallback) {
  const boost::json::value* value = record.if_contains(key);
  if (value == nullptr) return std::string(fallback);
  if (value->is_string()) return std::string(value->get_string());
  return dump_json(*value);
}

}  // namespace

void print_status(std::ostream& out, const Config& config, const Clock& clock) {
  out << "Home: " << config.HALVORA_HOME.string() << '\n';
  std::optional<boost::json::object> last;
  const std::vector<std::string> lines = read_last_lines(config.OBSERVATIONS_LOG, kLinesScanned);
  for (auto it = lines.rbegin(); it != lines.rend() && !last; ++it) last = parse_record(*it);
  if (!last) {
    out << "No signals yet\n";
    return;
  }
  const std::string ts = text_of(*last, "timestamp", "");
  const boost::json::value* raw_ts = last->if_contains("timestamp");
  std::optional<Instant> when;
  if (raw_ts != nullptr && raw_ts->is_string()) when = parse_iso_instant(ts);
  if (!when) {
    out << "Last signal: " << ts << " (could not parse)\n";
    return;
  }
  // Truncated toward zero, as a person reading "how many seconds ago" expects.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.now_utc() - *when);
  out << "Last signal: " << ts << " (" << age.count() << "s ago \xe2\x80\x94 "
      << text_of(*last, "source", "?") << ")\n";
  out << "Monitor: " << (age < kStaleAfter ? "RUNNING" : "STALE") << '\n';
}

}  // namespace halvora
