// A child program driven over its standard streams, for tests of servers
// that speak a line protocol on standard input and output. The child
// inherits the test's environment; its standard error is collected in the
// background so it can never block on a full pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvora::testing {

class StdioChild {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit StdioChild(const std::vector<std::string>& argv);
  ~StdioChild();  // kills the child if it still runs
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  // False once the child stopped reading.
  bool write(std::string_view bytes);
  void close_stdin();

  // The next line of standard output without its line feed; nullopt at end
  // of output or when none came within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The exit status (128 + signal when killed), nullopt while it still runs
  // after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Standard error, once wait() returned a status.
  std::string error_text();

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string out_buffer_;
  bool out_ended_ = false;
  std::optional<int> status_;
  std::thread err_reader_;
  std::string err_text_;
  int err_fd_ = -1;
};

}  // namespace halvora::testing
