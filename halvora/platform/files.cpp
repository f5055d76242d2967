#include "halvora/platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace halvora {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

const std::filesystem::file_time_type kProcessStart = std::filesystem::file_time_type::clock::now();

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes on scope exit; an explicit close() reports the error a late write
// (on NFS, say) may only surface there.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens a new file beside the target. The name holds the pid and a counter so
// concurrent writers never share one; O_EXCL guards against a leftover from
// a crashed process that had the same pid.
int open_temp_beside(const std::filesystem::path& target, std::filesystem::path* temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp = target;
    temp->replace_filename("." + target.filename().string() + std::string(kTempSuffix) +
                           "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The permission bits of the file about to be replaced, so the new content
// is no more readable than the old; nullopt for a new file. A symbolic link
// counts with its target's bits: the rename replaces the link, but the link
// stood for the target.
std::optional<mode_t> permissions_to_keep(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 0777;
}

std::error_code write_replace(const std::filesystem::path& path, const std::filesystem::path& temp,
                              Fd& fd, std::string_view content) {
  // Set before any byte is written, so the content is never readable more
  // widely than the file it replaces.
  if (const std::optional<mode_t> mode = permissions_to_keep(path)) {
    if (::fchmod(fd.get(), *mode) != 0) return last_error();
  }
  if (auto ec = write_all(fd.get(), content)) return ec;
  if (::fsync(fd.get()) != 0) return last_error();
  if (auto ec = fd.close()) return ec;
  if (::rename(temp.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place; a failed folder sync only weakens
  // durability across a power cut, and some file systems refuse it outright.
  if (dir.valid()) ::fsync(dir.get());
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view content) {
  if (path.filename().empty()) return std::make_error_code(std::errc::is_a_directory);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;

  std::filesystem::path temp;
  Fd fd(open_temp_beside(path, &temp));
  if (!fd.valid()) return last_error();
  ec = write_replace(path, temp, fd, content);
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  sync_folder(folder);
  return {};
}

std::error_code append_whole_line(const std::filesystem::path& path, std::string_view line) {
  // Read access only for peeking at the last byte; O_APPEND still puts every
  // write at the end.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return last_error();

  // Another appender's write can be seen half done (its size grows while it
  // copies), which would pass for a torn line and add a blank one. The lock
  // makes the peek and the write one step among appenders; should locking
  // fail, appending unlocked risks only that blank line.
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  bool torn = false;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return last_error();
    torn = last != '\n';
  }

  std::string buffer;
  buffer.reserve(line.size() + 2);
  if (torn) buffer += '\n';
  buffer += line;
  if (line.empty() || line.back() != '\n') buffer += '\n';

  // One write() to an O_APPEND file lands as a unit, so concurrent appenders
  // never interleave inside a line. A local file system only writes short on
  // a full disk or a signal; finishing the rest then beats leaving a torn line.
  if (auto ec = write_all(fd.get(), buffer)) return ec;
  return fd.close();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  return Status::from_code(replace_file(path, content), "cannot write " + path.string());
}

Status append_line(const std::filesystem::path& path, std::string_view line) {
  return Status::from_code(append_whole_line(path, line), "cannot append to " + path.string());
}

bool is_atomic_temp_name(std::string_view name) {
  // Takes ".<digits>" off the end of the text.
  const auto drop_number = [](std::string_view& text) {
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == text.size()) return false;
    const std::string_view digits = text.substr(dot + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    text = text.substr(0, dot);
    return true;
  };
  if (!name.starts_with('.')) return false;
  std::string_view rest = name.substr(1);  // "<target>.tmp.<pid>.<counter>"
  if (!drop_number(rest) || !drop_number(rest)) return false;
  return rest.size() > kTempSuffix.size() && rest.ends_with(kTempSuffix);
}

std::filesystem::file_time_type process_start_time() { return kProcessStart; }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;

  std::string content;
  if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace halvora
