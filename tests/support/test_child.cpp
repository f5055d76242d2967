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
//   serve                   sleeps until killed
// Started under the name `halvora` (through a symlink) it serves whatever the
// arguments, standing in for a running agent.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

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

int spawn_grandchild(const char* lock_file, bool then_exit) {
  int ready[2];
  if (::pipe(ready) != 0) return 3;
  const pid_t grandchild = ::fork();
  if (grandchild < 0) return 3;
  if (grandchild == 0) {
    const int fd = ::open(lock_file, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    write_all(ready[1], "x", 1);
    sleep_forever();
  }
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) return 3;
  std::cout << "grandchild " << grandchild << " locked" << std::endl;
  if (then_exit) return 0;
  sleep_forever();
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
  if (mode == "spawn-grandchild-and-sleep") return spawn_grandchild(arg, false);
  if (mode == "spawn-grandchild-and-exit") return spawn_grandchild(arg, true);
  if (mode == "serve") sleep_forever();
  return 2;
}
