// One running instance per service role ("monitor", "web"), through a pid
// file in the state folder. A newcomer ends the running instance and takes
// over; it never signals a process that is not this program in the same
// role, whatever number the pid file holds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/platform/clock.hpp"

namespace halvora {

// The role an argument vector runs, if it is this program: argv[0]'s file
// name is "halvora" and the first argument that is not an option names the
// role; none means "monitor", the default command.
std::optional<std::string> halvora_role(const std::vector<std::string>& args);

class SingleInstance {
 public:
  // Ends a running instance of the role (SIGTERM, up to one second's grace,
  // then SIGKILL), then writes this process's id to <home>/<role>.pid. A pid
  // file that is garbage, stale or names another program is overwritten
  // without any signal. Throws std::system_error when the file cannot be
  // written.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& home,
                                                 std::string_view role, Clock& clock);

  // Removes the pid file, unless a newer instance has taken it over.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  explicit SingleInstance(std::filesystem::path pid_file);
  std::filesystem::path pid_file_;
};

}  // namespace halvora
