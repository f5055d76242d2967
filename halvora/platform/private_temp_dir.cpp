#include "halvora/platform/private_temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halvora {

Result<PrivateTempDir> PrivateTempDir::create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    // Name the setting that pointed nowhere, so the line says what to fix.
    const char* tmpdir = std::getenv("TMPDIR");
    return Error::from_code(
        ec, tmpdir != nullptr ? "no temporary folder at " + std::string(tmpdir)
                              : std::string("no temporary folder"));
  }
  std::string pattern = (base / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp picks a name nobody holds and creates the folder 0700 in one
  // step, so no other user can slip in between.
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Error::from_code(std::error_code(errno, std::generic_category()),
                            "cannot create " + pattern);
  }
  return PrivateTempDir(std::filesystem::path(buffer.data()));
}

PrivateTempDir::~PrivateTempDir() { remove(); }

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void PrivateTempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // Nothing to do about a failure here: the folder is private and under the
  // temporary folder, which the system clears.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace halvora
