// An exclusive lock tied to a file, for "only one of us at a time" rules
// between processes. The kernel lets go of it when the holder ends, however
// it ends (a crash or SIGKILL included), so a lock is never left stale the
// way a bare pid file is.
#pragma once

#include <filesystem>
#include <string_view>

#include "halvora/base/result.hpp"

namespace halvora {

class FileLock {
 public:
  // Opens the file (creating it, mode 0600) and takes the lock without
  // waiting. When another process holds it the error's code is
  // std::errc::resource_unavailable_try_again; any other error is the
  // platform's. A lock taken on a file that was removed or replaced in the
  // meantime is dropped and taken again on the file now at `path`, so two
  // holders can never each hold "the" file.
  static Result<FileLock> try_acquire(const std::filesystem::path& path);

  // The same, but waits for as long as another process holds the lock, for
  // work that must take turns rather than give up (writers of one git
  // repository, say).
  static Result<FileLock> acquire(const std::filesystem::path& path);

  // Releases the lock.
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Replaces the file's content in place. Not atomic (readers may briefly
  // see it empty or partly written), but a rename would move the content to
  // a file that carries no lock.
  Status write(std::string_view content);

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  static Result<FileLock> lock(const std::filesystem::path& path, bool wait);

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace halvora
