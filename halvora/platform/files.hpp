// Safe file writes. A reader never sees a half-written state file, and every
// log-style file grows by whole lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "halvora/base/result.hpp"

namespace halvora {

// Replaces the file's content as one step: a temporary file in the same
// folder, written, fsync'd, renamed over the target, and the folder synced.
// On failure the old content is untouched and the temporary file removed.
// Creates missing parent folders. The replaced file's permission bits carry
// over (a user's chmod 600 stays); a new file gets 0644 less the umask.
Status write_file_atomic(const std::filesystem::path& path,
                         std::string_view content);

// write_file_atomic's temporary files are named ".<name>.tmp.<pid>.<n>". A
// process killed mid-write leaves one behind; this glob (in .gitignore
// syntax) matches them and nothing a person would name that way.
inline constexpr std::string_view kAtomicTempGlob = ".*.tmp.[0-9]*.[0-9]*";

// True when a file name has the shape of write_file_atomic's temporary files.
bool is_atomic_temp_name(std::string_view file_name);

// Roughly when this process started (when its static objects were built):
// a temporary file modified earlier belongs to a process that is gone, or
// was killed mid-write.
std::filesystem::file_time_type process_start_time();

// Appends one line (a line feed is added when missing) with a single write()
// to a file opened for appending, creating the file (not its folder). When
// the file does not end in a line feed (a line torn by a crash) the new line
// starts on a fresh line, so the torn one stays a separate, skippable line.
Status append_line(const std::filesystem::path& path,
                   std::string_view line);

// The whole file, or nullopt when it is missing or unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace halvora
