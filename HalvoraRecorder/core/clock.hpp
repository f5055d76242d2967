#pragma once

#include <chrono>

namespace recorder {

using Instant = std::chrono::system_clock::time_point;

// Wall-clock time, replaceable so tests can run a half-hour session at once.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::system_clock::now(); }
};

inline double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace recorder
