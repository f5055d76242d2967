// A temporary folder only the user can enter, removed with everything in it
// when the object goes, whatever happened in between. For private copies of
// other programs' files, which must not be left lying about.
//
// A process that is killed cannot remove its folders; the next one can.
// While a folder is in use, its maker holds a lock on a file inside it,
// which the system lets go of when the maker ends however it ends, so a
// folder whose lock anyone can take belongs to nobody any more.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "halvora/base/result.hpp"
#include "halvora/platform/file_lock.hpp"

namespace halvora {

class PrivateTempDir {
 public:
  // A new folder "<prefix>XXXXXX" (a unique name) under the system's
  // temporary folder (TMPDIR), mode 0700, locked as in use. An error names
  // the folder tried.
  static Result<PrivateTempDir> create(std::string_view prefix);

  // Removes the folders "<prefix>XXXXXX" under the temporary folder that
  // their makers left behind: this user's own folders (not links) whose
  // lock is free, and those without a lock file (made before folders had
  // one) last changed before this process started. A folder in use by a
  // running process, of another user or of another name is never touched.
  // Returns how many were removed.
  static int remove_abandoned(std::string_view prefix);

  ~PrivateTempDir();
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateTempDir(std::filesystem::path path, FileLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
  std::optional<FileLock> lock_;
};

}  // namespace halvora
