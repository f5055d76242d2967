// Resident memory of the recorder's core over a simulated 30-minute session
// with 5-second chunks: system audio fed in 100 ms buffers as fast as the
// core takes them, on a simulated clock. The memory must stay flat: nothing
// may grow with the number of buffers or chunks written.
//
// Usage: recorder_memory [minutes]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_recorder.hpp"

namespace {

using namespace recorder;

class SimulatedClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_ = std::chrono::system_clock::now();
};

class SimulatedCapture final : public SystemCapture {
 public:
  std::optional<std::string> start(OnAudio, OnStreamError) override { return std::nullopt; }
  void stop() override {}
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 30;
  std::string pattern = (std::filesystem::temp_directory_path() / "recorder-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path session = pattern;

  SimulatedClock clock;
  std::mutex log_mutex;
  long chunks_started = 0;
  AudioRecorder recorder(
      session, {5, 300},
      Backend{[] { return std::make_unique<SimulatedCapture>(); }, {}, {}, nullptr}, std::nullopt,
      clock, [&](std::string_view message) {
        std::lock_guard lock(log_mutex);
        if (message.rfind("Started chunk", 0) == 0) ++chunks_started;
      });
  recorder.start();
  while (true) {
    std::lock_guard lock(log_mutex);
    if (chunks_started > 0) break;
  }

  // 100 ms of speech-like level per buffer.
  std::vector<std::byte> buffer(3200);
  for (std::size_t i = 0; i < buffer.size(); i += 2) {
    buffer[i + 1] = static_cast<std::byte>(i % 8 < 4 ? 0x10 : 0xF0);
  }
  std::printf("minute  resident KiB  chunks\n");
  const long start_kib = resident_kib();
  std::printf("%6d  %12ld  %6ld\n", 0, start_kib, chunks_started);
  long peak_kib = start_kib;
  const auto wall_start = std::chrono::steady_clock::now();
  for (int minute = 1; minute <= minutes; ++minute) {
    for (int i = 0; i < 600; ++i) {
      clock.advance(std::chrono::milliseconds(100));
      recorder.on_audio(buffer);
    }
    const long kib = resident_kib();
    peak_kib = std::max(peak_kib, kib);
    std::lock_guard lock(log_mutex);
    if (minute % 5 == 0) std::printf("%6d  %12ld  %6ld\n", minute, kib, chunks_started);
  }
  recorder.stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("growth over the session: %ld KiB (peak %ld KiB); %d simulated minutes in %.1f s\n",
              peak_kib - start_kib, peak_kib, minutes, seconds);
  std::filesystem::remove_all(session);
  return 0;
}
