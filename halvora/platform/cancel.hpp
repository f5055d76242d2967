// A one-way stop request shared between the code that decides to stop (the
// monitor's signal handler) and the blocking work it wants to end early
// (model calls, child processes). Set from any thread; work in progress
// polls it, so it ends within a fraction of a second.
#pragma once

#include <atomic>

namespace halvora {

class CancelToken {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace halvora
