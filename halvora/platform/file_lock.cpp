#include "halvora/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace halvora {
namespace {

// A file removed and recreated between our open and our lock, again and
// again, means someone is fighting over it; give up rather than spin.
constexpr int kMaxReopens = 16;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  return lock(path, false);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) { return lock(path, true); }

Result<FileLock> FileLock::lock(const std::filesystem::path& path, bool wait) {
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_code(last_error(), "cannot open " + path.string());
    int locked = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    while (locked != 0 && wait && errno == EINTR) locked = ::flock(fd, LOCK_EX);
    if (locked != 0) {
      const std::error_code ec = last_error();
      ::close(fd);
      if (ec == std::errc::resource_unavailable_try_again ||
          ec == std::errc::operation_would_block) {
        return Error{path.string() + " is locked by another process",
                     std::make_error_code(std::errc::resource_unavailable_try_again)};
      }
      return Error::from_code(ec, "cannot lock " + path.string());
    }
    // The previous holder may have removed the file between our open and
    // our lock: then we hold a lock on a file no one else will ever open.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(held, named)) {
      return FileLock(path, fd);
    }
    ::close(fd);
  }
  return Error{path.string() + " keeps being replaced; cannot lock it",
               std::make_error_code(std::errc::resource_unavailable_try_again)};
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status FileLock::write(std::string_view content) {
  if (::ftruncate(fd_, 0) != 0) {
    return Status::from_code(last_error(), "cannot write " + path_.string());
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      return Status::from_code(ec, "cannot write " + path_.string());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace halvora
