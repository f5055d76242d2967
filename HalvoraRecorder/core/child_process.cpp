#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace recorder {
namespace {

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

[[noreturn]] void exec_child(char* const* args, int report_fd, ChildSetup setup) {
  if (setup != nullptr) setup();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
  }
  // The recorder's own signal settings are not the child's.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  ::execv(args[0], args);
  const int code = errno;
  (void)!::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::launch(const std::vector<std::string>& argv,
                                                   std::string& error, ChildSetup setup) {
  if (argv.empty()) {
    error = "no program given";
    return nullptr;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // exec's failure travels back through a pipe that closes on success.
  int report[2];
  if (::pipe(report) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return nullptr;
  }
  if (pid == 0) exec_child(args.data(), report[1], setup);
  ::close(report[1]);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    error = std::string(std::strerror(code)) + ": " + argv.front();
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (!exit_status()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

std::optional<int> ChildProcess::exit_status() {
  if (status_) return status_;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = decode_status(raw);
  return status_;
}

void ChildProcess::interrupt() {
  if (!exit_status()) ::kill(pid_, SIGINT);
}

int ChildProcess::wait() {
  while (!status_) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, 0);
    if (got == pid_) {
      status_ = decode_status(raw);
    } else if (got < 0 && errno != EINTR) {
      status_ = -1;
    }
  }
  return *status_;
}

std::optional<int> run_to_end(const std::vector<std::string>& argv, std::string& error,
                              ChildSetup setup) {
  auto child = ChildProcess::launch(argv, error, setup);
  if (!child) return std::nullopt;
  return child->wait();
}

}  // namespace recorder
