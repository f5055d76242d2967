// The clock seam. Every unit that asks for the time or waits takes a Clock,
// so loops, slots and time limits are tested with a clock moved by hand.
#pragma once

#include <chrono>

#include "halvora/base/iso_time.hpp"

namespace halvora {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now_utc() const = 0;
  // Wall-clock time in the current zone (TZ).
  virtual LocalTime now_local() const { return to_local(now_utc()); }
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // Blocks the calling thread; a manual clock advances instead of waiting.
  virtual void sleep_for(std::chrono::microseconds duration) = 0;
};

// The real clocks. Thread-safe; one instance serves the whole process.
class SystemClock final : public Clock {
 public:
  Instant now_utc() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void sleep_for(std::chrono::microseconds duration) override;
};

// A process-wide SystemClock for entry points; units receive a Clock&.
Clock& system_clock();

}  // namespace halvora
