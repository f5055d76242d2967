// Waiting in tests for what another process or thread does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace halvora::testing {

// Polls `condition` until it holds; false once `limit` has passed. The bound
// only keeps a broken build from hanging.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace halvora::testing
