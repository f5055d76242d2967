#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace recorder::testing {

// A private folder removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Launch {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> stderr_file;
  // Replaces PATH for the child when set.
  std::optional<std::string> path_env;
  // RLIMIT_FSIZE for the child, in bytes.
  std::optional<unsigned long> file_size_limit;
  // NAME=value settings added to the child's environment.
  std::vector<std::string> extra_env = {};
};

// A started program, killed at destruction if still running.
class Program {
 public:
  explicit Program(const Launch& launch);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal), or nullopt when it did not end in time.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void signal(int number);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs a program to its end; its exit status.
int run(const std::vector<std::string>& argv);

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Whether a live process (not a zombie) has `argument` among its arguments.
bool running_with_argument(const std::string& argument);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace recorder::testing
