// FIFOs where a program expects files, and calls that could block on them
// forever, run so that a test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace halvora::testing {

inline void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make a FIFO at " + path.string());
  }
}

// Runs `call` on a thread of its own and tells whether it returned within
// `deadline`. When it did not, it is set free before this returns: each of
// `fifos` is opened for writing and closed again, again and again, which
// ends an open() or read() waiting on one with an empty file. The deadline
// is only the point at which waiting is given up; a call that works never
// comes near it.
template <typename Call>
bool returns_within(std::chrono::seconds deadline, const std::vector<std::filesystem::path>& fifos,
                    Call&& call) {
  std::packaged_task<void()> task(std::forward<Call>(call));
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  const bool in_time = done.wait_for(deadline) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    for (const std::filesystem::path& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  thread.join();
  done.get();  // the call's own failure, if it threw
  return in_time;
}

}  // namespace halvora::testing
