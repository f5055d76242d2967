#include "halvora/platform/clock.hpp"

#include <thread>

namespace halvora {

Instant SystemClock::now_utc() const {
  return std::chrono::floor<Micros>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::microseconds duration) {
  if (duration > std::chrono::microseconds::zero()) std::this_thread::sleep_for(duration);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace halvora
