// A clock moved by hand: sleeps return at once and move the clock instead,
// so loops and time limits run in tests without waiting.
#pragma once

#include <chrono>
#include <mutex>

#include "halvora/platform/clock.hpp"

namespace halvora::testing {

class ManualClock final : public halvora::Clock {
 public:
  explicit ManualClock(Instant start) : now_(start) {}

  Instant now_utc() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  // Advances both clocks by the duration (negative counts as zero) and
  // records it as slept.
  void sleep_for(std::chrono::microseconds duration) override {
    if (duration < std::chrono::microseconds::zero()) duration = std::chrono::microseconds::zero();
    std::lock_guard lock(mutex_);
    now_ += duration;
    steady_ += duration;
    slept_ += duration;
  }

  // Moves the wall clock only, as a user or NTP setting the time would.
  void set(Instant now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

  // Lets time pass without anyone sleeping; `duration` must not be negative.
  void advance(std::chrono::microseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    steady_ += duration;
  }

  // Total of every sleep_for so far.
  std::chrono::microseconds slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_;
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::microseconds slept_{0};
};

}  // namespace halvora::testing
