// The child-process seam for every outside tool (git, gws, qmd, ffmpeg,
// security, ...). Children get an argument vector, never a shell, so no
// outside text can change what runs. Asio and Boost.Process stay out of this
// header on purpose: most units only need these plain records.
//
// What every child of the runner gets, whatever the caller asks:
// - a session and process group of its own, so it has no controlling
//   terminal (a hook or signing prompt that asks there fails at once instead
//   of waiting for an answer no one gives) and one signal reaches it with all
//   its descendants; once the child has exited, the rest of its group is
//   killed, after 0.1 s more of reading when something it left running
//   still holds its output (the run then says so in error_message);
// - standard input at end of file unless the request gives data;
// - this process's environment without the model service's keys
//   (GEMINI_API_KEY, GOOGLE_API_KEY) and without git's location overrides
//   (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, which would point a git call at
//   another repository), with GIT_TERMINAL_PROMPT=0, then the request's own
//   variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvora {

struct ProcessRequest {
  // argv[0] is looked up on PATH unless it holds a '/'.
  std::vector<std::string> argv;
  // After this the child and its whole process group are killed.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Written to the child's standard input, which is then closed; without it
  // the child's standard input is empty.
  std::optional<std::string> stdin_data;
  // Empty: the current directory.
  std::filesystem::path working_dir;
  // Output beyond this many bytes per stream is read and dropped, so a
  // runaway child cannot exhaust memory.
  std::size_t max_output_bytes = std::size_t{64} << 20;
  // Variables for this child on top of the environment every child gets
  // (see above); a name given here wins.
  std::vector<std::pair<std::string, std::string>> env;
};

enum class ProcessOutcome {
  kExited,         // ran to the end; see exit_code
  kNotFound,       // the executable does not exist (or is not on PATH)
  kTimedOut,       // killed at the time limit
  kFailedToStart,  // exists but could not be started (permissions, ...)
  kCancelled,      // ended by cancel_all(), or not started after it
};

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::kFailedToStart;
  // Exit status when outcome is kExited; a child ended by a signal reports
  // 128 + the signal number, as a shell would.
  int exit_code = -1;
  std::string out;
  std::string err;
  // Why the child did not run or was stopped, for log lines.
  std::string error_message;

  bool ok() const { return outcome == ProcessOutcome::kExited && exit_code == 0; }
};

// Why a child failed, for one log line: the runner's message when it did not
// run to its end, else its trimmed standard error (or output) cut to 200
// characters, else its exit status.
std::string failure_summary(const ProcessResult& result);

// Runs one child to completion. Implementations are thread-safe: callers on
// the event loop hand the call to a worker thread.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const ProcessRequest& request) = 0;

  // For shutting down: ends every child in flight with its whole process
  // group, and every later run() returns kCancelled without starting one.
  // There is no way back. Safe from any thread. Runners without children of
  // their own (test doubles) have nothing to end.
  virtual void cancel_all() {}
};

// The real runner, on Boost.Process v2. cancel_all() sends SIGTERM to each
// child's group, so tools that clean up after themselves (git removes its
// lock files) can, and SIGKILL half a second later to whatever is left.
class SystemProcessRunner final : public ProcessRunner {
 public:
  SystemProcessRunner();
  ~SystemProcessRunner() override;
  SystemProcessRunner(const SystemProcessRunner&) = delete;
  SystemProcessRunner& operator=(const SystemProcessRunner&) = delete;

  ProcessResult run(const ProcessRequest& request) override;
  void cancel_all() override;

 private:
  struct InFlight;
  struct Registry;
  std::unique_ptr<Registry> registry_;
};

// A process-wide SystemProcessRunner for entry points; units receive a
// ProcessRunner&.
ProcessRunner& system_process_runner();

// A long-running child (a recording ffmpeg, say) that the caller stops.
// It gets what every child of the runner gets (above): its own session and
// process group, standard input at end of file, the environment without the
// model keys and git's overrides, then `env`. Standard output and error go
// to the given file (appended) or are discarded. Once the child has ended,
// whatever it left running in its group is killed; the destructor kills the
// group if the child still runs.
class ChildProcess {
 public:
  // nullptr with *error set when the executable is missing or cannot start.
  static std::unique_ptr<ChildProcess> start(
      const std::vector<std::string>& argv, const std::filesystem::path& output_file,
      std::string* error, const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const;
  void interrupt();  // SIGINT to the group: ask it to finish cleanly
  void kill();       // SIGKILL to the group
  // Waits up to the limit; the exit status (as in ProcessResult) once the
  // child has ended (and its group with it), nullopt while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvora
