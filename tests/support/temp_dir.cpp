#include "tests/support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "halvora/base/iso_time.hpp"
#include "halvora/core/templates.hpp"

namespace halvora::testing {
namespace {

// Tests never reach the developer's desktop session: the monitors and
// probes they start see no display unless a test starts its own (Xvfb).
[[maybe_unused]] const bool kNoDesktopSession = [] {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halvora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  env_.emplace("TZ", tz);
  reload_time_zone();
}

ScopedTimeZone::~ScopedTimeZone() {
  env_.reset();  // restores the old TZ before the zone is reloaded
  reload_time_zone();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void install_default_templates(const std::filesystem::path& wiki_dir) {
  const Result<std::vector<std::string>> installed = prompts::install_defaults(wiki_dir);
  if (!installed) throw std::runtime_error(installed.error().message);
}

Config rooted_settings(const std::filesystem::path& root) {
  Config config;
  config.user_home = root / "home";
  config.HALVORA_HOME = root / "state";
  config.WIKI_DIR = root / "wiki";
  config.OBSERVATIONS_LOG = config.HALVORA_HOME / "observations.jsonl";
  config.INTEGRATIONS_LOG = config.HALVORA_HOME / "integrations.jsonl";
  return config;
}

Config wiki_settings(const std::filesystem::path& wiki_dir, const std::filesystem::path& home) {
  Config config;
  config.WIKI_DIR = wiki_dir;
  config.user_home = home;
  return config;
}

std::string controlled_path(const std::filesystem::path& bin,
                            std::initializer_list<std::string_view> tools) {
  std::filesystem::create_directories(bin);
  const char* path = std::getenv("PATH");
  for (const std::string_view tool : tools) {
    std::optional<std::filesystem::path> found;
    std::string_view dirs = path == nullptr ? "/usr/bin:/bin" : path;
    while (!found && !dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::filesystem::path candidate =
          std::filesystem::path(dirs.substr(0, colon)) / tool;
      if (::access(candidate.c_str(), X_OK) == 0) found = candidate;
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    if (!found) throw std::runtime_error("tool not found on PATH: " + std::string(tool));
    std::filesystem::create_symlink(*found, bin / tool);
  }
  return bin.string();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace halvora::testing
