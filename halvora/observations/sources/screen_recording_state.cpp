#include "halvora/observations/sources/screen_recording_state.hpp"

#include <boost/json/object.hpp>

#include "halvora/base/json.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {

std::string_view permission_name(ScreenPermission permission) {
  switch (permission) {
    case ScreenPermission::kGranted:
      return "granted";
    case ScreenPermission::kDenied:
      return "denied";
    case ScreenPermission::kUnknown:
      break;
  }
  return "unknown";
}

Status write_screen_recording_state(const std::filesystem::path& file, ScreenPermission state,
                                    Instant updated) {
  const boost::json::object record{{"state", permission_name(state)},
                                   {"updated", format_iso_utc(updated)}};
  return write_file_atomic(file, dump_json_indented(record));
}

std::optional<ScreenRecordingRecord> read_screen_recording_state(
    const std::filesystem::path& file) {
  const std::optional<std::string> text = read_file(file);
  if (!text) return std::nullopt;
  const std::optional<boost::json::object> object = parse_json_object(*text);
  if (!object) return std::nullopt;
  const std::optional<std::string_view> state = string_field(*object, "state");
  if (!state) return std::nullopt;
  ScreenRecordingRecord record;
  if (*state == "granted") {
    record.state = ScreenPermission::kGranted;
  } else if (*state == "denied") {
    record.state = ScreenPermission::kDenied;
  } else if (*state != "unknown") {
    return std::nullopt;
  }
  record.updated = std::string(string_field(*object, "updated").value_or(""));
  return record;
}

}  // namespace halvora
