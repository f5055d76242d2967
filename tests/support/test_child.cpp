// A child for process tests, driven by its arguments:
//   echo-args A...          prints each argument on its own line
//   exit N                  exits with status N
//   stdout-stderr           writes one line to each stream
//   cat                     copies standard input to standard output
//   flood N                 writes N bytes to each of standard output and error
//   sleep SECONDS           sleeps (fractions allowed)
//   pwd                     prints the current folder
//   signal-self N           raises signal N
//   spawn-grandchild-and-sleep LOCK_FILE
//                           forks a grandchild that locks LOCK_FILE (flock) and
//                           sleeps holding the pipes; once it holds the lock,
//                           prints "grandchild PID locked" and sleeps too
//   spawn-grandchild-and-exit LOCK_FILE
//                           the same, but exits 0 instead of sleeping
//   spawn-quiet-grandchild-and-exit LOCK_FILE
//                           the same, but the grandchild closes its output
//                           before it says it holds the lock
//   stubborn LOCK_FILE [quiet|close-on-term]
//                           ignores SIGTERM (so does its grandchild), then as
//                           spawn-grandchild-and-sleep; with "quiet" both close
//                           their output once the lock is held, with
//                           "close-on-term" 0.1 s after a SIGTERM (and go on)
//   env NAME...             prints NAME=value, or "NAME unset", per name
//   stdin-and-tty           prints what reading standard input gives ("stdin:
//                           end of file", "stdin: data", "stdin: error") and
//                           whether the controlling terminal opens ("tty:
//                           open", "tty: none")
//   serve                   sleeps until killed
//   protocol-stdio          takes standard output for a protocol, then writes
//                           "stray" to standard output every usual way and
//                           "frame: " + the first line of standard input
//                           through the protocol's channel
// Started under the name `halvora` (through a symlink) it serves whatever the
// arguments, standing in for a running agent.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "halvora/platform/protocol_stdio.hpp"

namespace {

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(3);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

int flood(std::size_t total) {
  const std::string chunk(4096, 'x');
  for (std::size_t done = 0; done < total; done += chunk.size()) {
    const std::size_t n = std::min(chunk.size(), total - done);
    write_all(STDOUT_FILENO, chunk.data(), n);
    write_all(STDERR_FILENO, chunk.data(), n);
  }
  return 0;
}

int cat() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) return 3;
    write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(n));
  }
}

enum class AfterSpawn { kSleep, kExit, kExitQuietly, kCloseOutput, kCloseOutputOnTerm };

volatile std::sig_atomic_t term_received = 0;

void close_output() {
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
}

// What child and grandchild do once the lock is held.
[[noreturn]] void idle(AfterSpawn after) {
  if (after == AfterSpawn::kCloseOutput) close_output();
  if (after == AfterSpawn::kCloseOutputOnTerm) {
    // Blocked while the flag is checked, so a SIGTERM cannot slip in between
    // the check and the wait and be missed.
    sigset_t term;
    sigset_t others;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &others);
    while (term_received == 0) ::sigsuspend(&others);
    ::sigprocmask(SIG_SETMASK, &others, nullptr);
    // Late enough that whoever sent the signal has moved on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close_output();
  }
  sleep_forever();
}

int spawn_grandchild(const char* lock_file, AfterSpawn after) {
  int ready[2];
  if (::pipe(ready) != 0) return 3;
  const pid_t grandchild = ::fork();
  if (grandchild < 0) return 3;
  if (grandchild == 0) {
    const int fd = ::open(lock_file, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    if (after == AfterSpawn::kCloseOutput || after == AfterSpawn::kExitQuietly) close_output();
    write_all(ready[1], "x", 1);
    idle(after);
  }
  char byte = 0;
  // A SIGTERM noted by a handler interrupts the wait; it is not the answer.
  ssize_t got = 0;
  while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got != 1) return 3;
  std::cout << "grandchild " << grandchild << " locked" << std::endl;
  if (after == AfterSpawn::kExit || after == AfterSpawn::kExitQuietly) return 0;
  idle(after);
}

// Ignores SIGTERM, or with kCloseOutputOnTerm only notes it.
int stubborn(const char* lock_file, std::string_view how) {
  AfterSpawn after = AfterSpawn::kSleep;
  if (how == "quiet") after = AfterSpawn::kCloseOutput;
  if (how == "close-on-term") after = AfterSpawn::kCloseOutputOnTerm;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (after == AfterSpawn::kCloseOutputOnTerm) {
    action.sa_handler = [](int) { term_received = 1; };
  } else {
    action.sa_handler = SIG_IGN;
  }
  ::sigaction(SIGTERM, &action, nullptr);
  return spawn_grandchild(lock_file, after);
}

void print_variables(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const char* value = std::getenv(argv[i]);
    if (value == nullptr) {
      std::cout << argv[i] << " unset\n";
    } else {
      std::cout << argv[i] << "=" << value << '\n';
    }
  }
}

void describe_stdin_and_tty() {
  char byte = 0;
  const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
  std::cout << (n == 0 ? "stdin: end of file" : n > 0 ? "stdin: data" : "stdin: error") << '\n';
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  std::cout << (tty >= 0 ? "tty: open" : "tty: none") << '\n';
}

int protocol_stdio() {
  halvora::Result<halvora::ProtocolStdio> stdio = halvora::ProtocolStdio::open();
  if (!stdio) return 3;
  std::cout << "stray cout" << std::endl;
  std::printf("stray printf\n");
  std::fflush(stdout);
  (void)!::write(STDOUT_FILENO, "stray write\n", 12);
  std::string line;
  char c = 0;
  while (stdio.value().read(&c, 1).value_or(0) == 1 && c != '\n') line += c;
  return stdio.value().write("frame: " + line + "\n") ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::filesystem::path(argv[0]).filename() == "halvora") sleep_forever();
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  const char* arg = argc > 2 ? argv[2] : "0";

  if (mode == "echo-args") {
    for (int i = 2; i < argc; ++i) std::cout << argv[i] << '\n';
    return 0;
  }
  if (mode == "exit") return std::atoi(arg);
  if (mode == "stdout-stderr") {
    std::cout << "to stdout" << std::endl;
    std::cerr << "to stderr" << std::endl;
    return 0;
  }
  if (mode == "cat") return cat();
  if (mode == "flood") return flood(std::strtoull(arg, nullptr, 10));
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(arg)));
    return 0;
  }
  if (mode == "pwd") {
    std::cout << std::filesystem::current_path().string() << '\n';
    return 0;
  }
  if (mode == "signal-self") {
    ::raise(std::atoi(arg));
    return 4;  // the signal was caught or ignored
  }
  if (mode == "spawn-grandchild-and-sleep") return spawn_grandchild(arg, AfterSpawn::kSleep);
  if (mode == "spawn-grandchild-and-exit") return spawn_grandchild(arg, AfterSpawn::kExit);
  if (mode == "spawn-quiet-grandchild-and-exit") {
    return spawn_grandchild(arg, AfterSpawn::kExitQuietly);
  }
  if (mode == "stubborn") return stubborn(arg, argc > 3 ? argv[3] : "");
  if (mode == "env") {
    print_variables(argc, argv);
    return 0;
  }
  if (mode == "stdin-and-tty") {
    describe_stdin_and_tty();
    return 0;
  }
  if (mode == "serve") sleep_forever();
  if (mode == "protocol-stdio") return protocol_stdio();
  return 2;
}
