// A temporary folder only the user can enter, removed with everything in it
// when the object goes, whatever happened in between. For private copies of
// other programs' files, which must not be left lying about.
#pragma once

#include <filesystem>
#include <string_view>

#include "halvora/base/result.hpp"

namespace halvora {

class PrivateTempDir {
 public:
  // A new folder "<prefix>XXXXXX" (a unique name) under the system's
  // temporary folder (TMPDIR), mode 0700. An error names the folder tried.
  static Result<PrivateTempDir> create(std::string_view prefix);

  ~PrivateTempDir();
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace halvora
