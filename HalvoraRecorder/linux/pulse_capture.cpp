// System audio on Linux: the default sink's monitor source through the
// PulseAudio client library (PulseAudio itself or PipeWire's Pulse server).

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>

#include <array>
#include <atomic>
#include <thread>

#include "core/system_capture.hpp"

namespace recorder {
namespace {

// 100 ms per read: ten wake-ups a second, and stop() waits at most that long.
constexpr std::size_t kReadBytes = 3200;

class PulseMonitorCapture final : public SystemCapture {
 public:
  ~PulseMonitorCapture() override { stop(); }

  std::optional<std::string> start(OnAudio on_audio, OnStreamError on_error) override {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    // Without a small fragment size the server hands over audio in
    // seconds-long blocks.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(kReadBytes);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "HalvoraRecorder", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                            "meeting system audio", &spec, nullptr, &attributes, &error);
    if (stream_ == nullptr) return std::string(pa_strerror(error));
    reader_ = std::thread([this, on_audio = std::move(on_audio), on_error = std::move(on_error)] {
      read_until_stopped(on_audio, on_error);
    });
    return std::nullopt;
  }

  void stop() override {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (stream_ != nullptr) {
      pa_simple_free(stream_);
      stream_ = nullptr;
    }
  }

 private:
  void read_until_stopped(const OnAudio& on_audio, const OnStreamError& on_error) {
    std::array<std::byte, kReadBytes> buffer{};
    while (!stopping_) {
      int error = 0;
      if (pa_simple_read(stream_, buffer.data(), buffer.size(), &error) < 0) {
        on_error(pa_strerror(error));
        return;
      }
      on_audio(buffer);
    }
  }

  pa_simple* stream_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
};

// SIGINT, not SIGKILL: ffmpeg then completes the microphone file that a
// killed recorder leaves behind.
void interrupt_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGINT); }

}  // namespace

Backend platform_backend() {
  return Backend{[] { return std::make_unique<PulseMonitorCapture>(); },
                 // About 100 ms fragments (the server's format is usually 48 kHz stereo
                 // 16-bit): with ffmpeg's default the server sends seconds at a time, and
                 // a stop within the first seconds would find no audio delivered yet.
                 {"-f", "pulse", "-fragment_size", "19200", "-i", "default"},
                 {},
                 interrupt_with_parent};
}

}  // namespace recorder
