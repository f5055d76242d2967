#include "halvora/platform/rotating_log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivate = 0600;
// A file removed between our two tries at opening it, again and again,
// means someone is fighting over it; give up rather than spin.
constexpr int kOpenTries = 4;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` for appending. A file this call creates is set to 0600
// afterwards, because open() narrows the mode it is given by the umask.
int open_for_append(const fs::path& path) {
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    const int created =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
    if (created >= 0) {
      // Only a stranger's ACL could refuse this on our own new file; the
      // mode open() gave it is then the best there is.
      static_cast<void>(::fchmod(created, kPrivate));
      return created;
    }
    if (errno != EEXIST) return -1;
    const int existing = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (existing >= 0 || errno != ENOENT) return existing;
  }
  return -1;
}

Status failed(std::string_view what, const fs::path& path) {
  return Status::from_code(last_error(), std::string(what) + " " + path.string());
}

}  // namespace

Result<RotatingLogFile> RotatingLogFile::open(const fs::path& path, LogRotation rotation) {
  const int fd = open_for_append(path);
  if (fd < 0) return Error::from_code(last_error(), "cannot open " + path.string());
  return RotatingLogFile(path, rotation, fd);
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept
    : path_(std::move(other.path_)),
      rotation_(other.rotation_),
      fd_(std::exchange(other.fd_, -1)) {}

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    rotation_ = other.rotation_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

fs::path RotatingLogFile::rotated_name(const fs::path& path, int index) {
  return path.parent_path() /
         (path.stem().string() + "." + std::to_string(index) + path.extension().string());
}

Status RotatingLogFile::make_private() {
  if (::fchmod(fd_, kPrivate) != 0) return failed("cannot change the mode of", path_);
  return {};
}

Status RotatingLogFile::append(std::string_view line) {
  // A file that cannot be rotated is still written: a line too many beats a
  // line lost.
  const Status rotated = follow_and_rotate(line.size());
  const char* data = line.data();
  std::size_t left = line.size();
  // A short write only happens when the disk is full; finishing the line
  // is still better than leaving it torn.
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot write", path_);
    if (n == 0) return Status::failure("cannot write " + path_.string());
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return rotated;
}

Status RotatingLogFile::follow_and_rotate(std::uint64_t incoming) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_, &held) != 0) return failed("cannot inspect", path_);
  if (::stat(path_.c_str(), &named) != 0 || !same_file(held, named)) {
    if (const Status reopened = reopen(); !reopened) return reopened;
    if (::fstat(fd_, &held) != 0) return failed("cannot inspect", path_);
  }
  const auto size = static_cast<std::uint64_t>(held.st_size);
  if (size == 0 || size + incoming <= rotation_.max_bytes) return {};
  return rotate_locked();
}

Status RotatingLogFile::rotate_locked() {
  // Another process holding the lock is rotating this very file; its new
  // file is followed at the next line.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return {};
  // Under the lock nobody else moves files; if the path still names ours,
  // it is still ours to rotate.
  struct stat held {};
  struct stat named {};
  Status status;
  if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && same_file(held, named)) {
    for (int index = rotation_.old_files - 1; index >= 1 && status; --index) {
      const fs::path from = rotated_name(path_, index);
      if (::rename(from.c_str(), rotated_name(path_, index + 1).c_str()) != 0 && errno != ENOENT) {
        status = failed("cannot rotate", from);
      }
    }
    if (status) {
      const int moved = rotation_.old_files > 0
                            ? ::rename(path_.c_str(), rotated_name(path_, 1).c_str())
                            : ::unlink(path_.c_str());
      if (moved != 0) status = failed("cannot rotate", path_);
    }
  }
  ::flock(fd_, LOCK_UN);
  if (!status) return status;
  return reopen();
}

Status RotatingLogFile::reopen() {
  const int fd = open_for_append(path_);
  if (fd < 0) return failed("cannot open", path_);
  ::close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace halvora
