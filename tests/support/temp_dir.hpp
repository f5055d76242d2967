// Test fixtures shared by every suite: temporary roots and scoped variables.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/core/config.hpp"

namespace halvora::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ for a scope and reloads the zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// A PATH for a test's child processes that reaches `bin` (the test's own
// folder, for its fake tools) and nothing else: each named tool is linked
// into `bin` from where the current PATH finds it, so no other program of
// the developer's machine can take part. Throws when a tool is not found.
std::string controlled_path(const std::filesystem::path& bin,
                            std::initializer_list<std::string_view> tools);

// Installs the shipped templates and the wiki schema into a test wiki, as
// the monitor does: the copy built into the program, never replacing a file.
void install_default_templates(const std::filesystem::path& wiki_dir);

// Default settings whose roots are folders below `root`: the user's home
// "home", the state folder "state" (with the observation and integration
// logs in it) and the wiki "wiki".
Config rooted_settings(const std::filesystem::path& root);

// Default settings whose wiki folder and user's home are test folders.
Config wiki_settings(const std::filesystem::path& wiki_dir, const std::filesystem::path& home);

}  // namespace halvora::testing
