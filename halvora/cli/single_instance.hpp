// One running instance per service role ("monitor", "web"). The running
// instance keeps <role>.lock in the state folder locked for its whole life
// and names itself in it; the lock file is never removed, so deleting it
// while an instance runs is the only way around the rule. Beside it,
// <role>.pid holds the same process id for other programs (the menu-bar app
// reads it) and goes at exit; deleting it lets no second instance start. A
// newcomer ends the running instance and takes over; it never signals a
// process that is not this program in the same role, whatever number either
// file holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/platform/clock.hpp"
#include "halvora/platform/file_lock.hpp"

namespace halvora {

// The role an argument vector runs, if it is this program: argv[0]'s file
// name is "halvora" and the first argument that is not an option names the
// role; none means "monitor", the default command.
std::optional<std::string> halvora_role(const std::vector<std::string>& args);

// How long a newcomer keeps trying when the lock's holder is nothing it may
// end (another program, another user's process) before it gives up.
inline constexpr std::chrono::seconds kTakeOverLimit{10};

class SingleInstance {
 public:
  // Takes the lock on <home>/<role>.lock and writes this process's id into
  // it and into <home>/<role>.pid. While another process holds the lock, the
  // process the lock file names is ended if it is this program in `role`
  // (SIGTERM, up to one second's grace, then SIGKILL), and the lock is tried
  // again. An instance from a build that locked the pid file instead (it
  // names itself there, and holds no lock file) is ended the same way. Of
  // several instances started at once exactly one remains. Throws
  // std::system_error when a file cannot be opened or written, or when the
  // holder is still there after kTakeOverLimit.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& home,
                                                 std::string_view role, Clock& clock);

  // Removes the pid file, unless it names another process, then lets go of
  // the lock (the lock file stays).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(FileLock lock, std::filesystem::path pid_file);
  FileLock lock_;
  std::filesystem::path pid_file_;
};

}  // namespace halvora
