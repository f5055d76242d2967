#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/child_process.hpp"

namespace recorder {

// What the machine plays (the other side of a call), delivered as 16 kHz mono
// signed 16-bit little-endian samples.
class SystemCapture {
 public:
  using OnAudio = std::function<void(std::span<const std::byte> samples)>;
  using OnStreamError = std::function<void(const std::string& error)>;

  virtual ~SystemCapture() = default;
  // Blocks until capture runs; afterwards `on_audio` is called from the
  // backend's own thread until `stop`. Returns the error text on failure.
  virtual std::optional<std::string> start(OnAudio on_audio, OnStreamError on_error) = 0;
  // Returns once no more `on_audio` calls are made.
  virtual void stop() = 0;
};

// Everything the recorder takes from its platform.
struct Backend {
  std::function<std::unique_ptr<SystemCapture>()> make_system_capture;
  // ffmpeg's input for the default microphone.
  std::vector<std::string> mic_input;
  // Where ffmpeg is looked for before PATH.
  std::vector<std::filesystem::path> preferred_ffmpeg;
  // Prepares each ffmpeg child; on Linux it is interrupted when the recorder
  // dies, so a killed recorder leaves no microphone recording on.
  ChildSetup child_setup = nullptr;
};

// Defined by the platform's backend (linux/ here).
Backend platform_backend();

}  // namespace recorder
