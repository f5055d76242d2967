// Whether screen capture works, as the monitor last found it, in a small
// state file that other processes read: the web process never captures, so
// its status endpoint learns the monitor's answer from here.
//
// File: screen_recording.json in HALVORA_HOME, written whole (atomically)
// by the monitor when the state changes:
//   {"state": "granted" | "denied" | "unknown", "updated": <ISO 8601 UTC>}
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/base/iso_time.hpp"
#include "halvora/base/result.hpp"

namespace halvora {

enum class ScreenPermission { kUnknown, kGranted, kDenied };

inline constexpr std::string_view kScreenRecordingFile = "screen_recording.json";

std::string_view permission_name(ScreenPermission permission);

struct ScreenRecordingRecord {
  ScreenPermission state = ScreenPermission::kUnknown;
  std::string updated;  // as written
};

Status write_screen_recording_state(const std::filesystem::path& file, ScreenPermission state,
                                    Instant updated);

// nullopt when the file is missing, unparsable or names no known state.
std::optional<ScreenRecordingRecord> read_screen_recording_state(const std::filesystem::path& file);

}  // namespace halvora
