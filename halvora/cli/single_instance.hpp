// One running instance per service role ("monitor", "web"), through a pid
// file in the state folder that the running instance keeps locked for its
// whole life. A newcomer ends the running instance and takes over; it never
// signals a process that is not this program in the same role, whatever
// number the pid file holds.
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
  // Takes the lock on <home>/<role>.pid and writes this process's id into
  // it. While another process holds the lock, the process the file names is
  // ended if it is this program in `role` (SIGTERM, up to one second's
  // grace, then SIGKILL), and the lock is tried again. An instance from a
  // build before the lock (it names itself in the file but holds nothing) is
  // ended the same way. Of several instances started at once exactly one
  // remains. Throws std::system_error when the file cannot be opened or
  // written, or when the holder is still there after kTakeOverLimit.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& home,
                                                 std::string_view role, Clock& clock);

  // Removes the pid file, unless it names another process, then lets go of
  // the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  explicit SingleInstance(FileLock lock);
  FileLock lock_;
};

}  // namespace halvora
