#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// Runs in the child between fork and exec; must be async-signal-safe.
using ChildSetup = void (*)();

// An outside program (ffmpeg) run from an argument vector, with standard
// input, output and error on the null device. A child that outlives this
// object is killed.
class ChildProcess {
 public:
  // nullptr with `error` set when the program cannot be started.
  static std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& argv,
                                              std::string& error, ChildSetup setup = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status once the child has ended (128 + signal when killed by
  // one), without waiting.
  std::optional<int> exit_status();
  // Ctrl-C: ffmpeg completes its output file and exits.
  void interrupt();
  int wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

// Runs `argv` to its end; the exit status, or nullopt with `error` set when
// it could not be started.
std::optional<int> run_to_end(const std::vector<std::string>& argv, std::string& error,
                              ChildSetup setup = nullptr);

}  // namespace recorder
