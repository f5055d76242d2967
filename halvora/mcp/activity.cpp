#include "halvora/mcp/activity.hpp"

#include <optional>
#include <string_view>

#include "halvora/base/json.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/observations/observation_log.hpp"

namespace halvora::mcp {
namespace {

constexpr std::size_t kShownTextChars = 200;

std::optional<IsoDateTime> record_time(const boost::json::object& record) {
  const std::optional<std::string_view> timestamp = string_field(record, "timestamp");
  if (!timestamp) return std::nullopt;
  return parse_iso(*timestamp);
}

std::string clock_time(const IsoDateTime& when) {
  // A zoned time keeps its own clock; a zone-less (local) one is shown in
  // UTC, which is what clients that mix both already see from us.
  const LocalTime wall = when.utc_offset ? when.wall : LocalTime(when.instant().time_since_epoch());
  return format_local(wall, "%H:%M");
}

}  // namespace

std::vector<boost::json::object> records_since(const std::filesystem::path& log, Instant cutoff) {
  std::vector<boost::json::object> kept;
  for (const std::string& line : read_last_lines(log, kActivityTailLines)) {
    std::optional<boost::json::object> record = parse_record(line);
    if (!record) continue;
    const std::optional<IsoDateTime> when = record_time(*record);
    if (!when || when->instant() < cutoff) continue;
    kept.push_back(std::move(*record));
  }
  return kept;
}

std::string activity_line(const boost::json::object& record) {
  const std::optional<IsoDateTime> when = record_time(record);
  const std::string time = when ? clock_time(*when) : "?";
  return "[" + time + "] [" + text_field(record, "source", "?") + "] " +
         text_field(record, "sender", "?") + ": " +
         truncate_code_points(text_field(record, "text"), kShownTextChars);
}

std::string join_last(const std::vector<std::string>& lines, std::size_t count) {
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) text += (i > first ? "\n" : "") + lines[i];
  return text;
}

}  // namespace halvora::mcp
