#include "halvora/platform/private_temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces this many X's.
constexpr std::size_t kUniqueChars = 6;
constexpr std::string_view kLockFile = ".in-use";

// A folder of this user's own, not a link to one.
bool is_own_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// A regular file, not a link to one.
bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool changed_before_this_process(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type changed = fs::last_write_time(path, ec);
  return !ec && changed < process_start_time();
}

}  // namespace

Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    // Name the setting that pointed nowhere, so the line says what to fix.
    const char* tmpdir = std::getenv("TMPDIR");
    return Error::from_code(
        ec, tmpdir != nullptr ? "no temporary folder at " + std::string(tmpdir)
                              : std::string("no temporary folder"));
  }
  std::string pattern = (base / std::string(prefix)).string() + std::string(kUniqueChars, 'X');
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp picks a name nobody holds and creates the folder 0700 in one
  // step, so no other user can slip in between.
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Error::from_code(std::error_code(errno, std::generic_category()),
                            "cannot create " + pattern);
  }
  const fs::path path(buffer.data());
  Result<FileLock> lock = FileLock::try_acquire(path / kLockFile);
  if (!lock) {
    fs::remove_all(path, ec);
    return lock.error();
  }
  return PrivateTempDir(path, std::move(lock).value());
}

int PrivateTempDir::remove_abandoned(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return 0;
  int removed = 0;
  fs::directory_iterator it(base, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& folder = it->path();
    const std::string name = folder.filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kUniqueChars) continue;
    if (!is_own_folder(folder)) continue;
    const fs::path lock_file = folder / kLockFile;
    // Held while the folder goes, so a second process cleaning up at the
    // same moment leaves it to this one.
    std::optional<FileLock> lock;
    if (is_plain_file(lock_file)) {
      Result<FileLock> taken = FileLock::try_acquire(lock_file);
      if (!taken) continue;  // its maker is still at work
      lock.emplace(std::move(taken).value());
    } else {
      std::error_code exists_ec;
      if (fs::exists(fs::symlink_status(lock_file, exists_ec)) ||
          !changed_before_this_process(folder)) {
        continue;
      }
    }
    std::error_code remove_ec;
    fs::remove_all(folder, remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, std::nullopt)) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::exchange(other.lock_, std::nullopt);
  }
  return *this;
}

void PrivateTempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // Nothing to do about a failure here: the folder is private and under the
  // temporary folder, which the system clears, and with the lock let go
  // the next process removes it.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
  // Only now: a folder still being removed is not anybody's leftover.
  lock_.reset();
}

}  // namespace halvora
