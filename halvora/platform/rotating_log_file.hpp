// A log file that grows by whole lines and is rotated by size: once a line
// would take it past the limit, <name>.log becomes <name>.1.log, <name>.1.log
// becomes <name>.2.log and so on, the oldest beyond the number kept goes,
// and a new <name>.log is started. Every file is created 0600, whatever the
// umask, and rotation renames files, so the old ones stay 0600 too.
//
// Several processes append to the same file, each through its own object.
// Each line is one write() on a descriptor opened for appending, so lines of
// different processes never mix. Rotation is done under an exclusive lock
// on the file being rotated out, by whichever process finds it over the
// limit first; the others, finding it already moved, only follow to the new
// file. Every append first checks that the file at the path is still the
// one it writes to, so a process follows another's rotation at its next
// line. (A line written in the moment of a rotation lands whole at the end
// of <name>.1.log.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "halvora/base/result.hpp"

namespace halvora {

struct LogRotation {
  std::uint64_t max_bytes = std::uint64_t{10} << 20;  // 10 MiB
  int old_files = 3;
};

class RotatingLogFile {
 public:
  // Opens (creating it 0600) the file for appending. The platform's error
  // when it cannot be opened.
  static Result<RotatingLogFile> open(const std::filesystem::path& path, LogRotation rotation);

  ~RotatingLogFile();
  RotatingLogFile(RotatingLogFile&& other) noexcept;
  RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Narrows the open file to 0600 (an older build may have left it wider).
  Status make_private();

  // Appends `line` (with its line feed) in one write, rotating first when it
  // would take the file past the limit. Not thread-safe: the caller
  // serialises (the log sink holds a mutex).
  Status append(std::string_view line);

  // "<stem>.<index><extension>": halvora.log, 2 -> halvora.2.log.
  static std::filesystem::path rotated_name(const std::filesystem::path& path, int index);

 private:
  RotatingLogFile(std::filesystem::path path, LogRotation rotation, int fd)
      : path_(std::move(path)), rotation_(rotation), fd_(fd) {}

  // Moves to the file now at the path when another process rotated ours
  // away (or someone removed it); then rotates when `incoming` more bytes
  // would take it past the limit.
  Status follow_and_rotate(std::uint64_t incoming);
  Status rotate_locked();
  Status reopen();

  std::filesystem::path path_;
  LogRotation rotation_;
  int fd_ = -1;
};

}  // namespace halvora
