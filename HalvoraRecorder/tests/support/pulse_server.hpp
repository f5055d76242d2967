#pragma once

#include <filesystem>
#include <memory>

#include "support/processes.hpp"

namespace recorder::testing {

// A private PulseAudio server with a null sink as the default sink, reached
// by every child of the test through PULSE_RUNTIME_PATH; never the user's.
class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  // Plays a WAV file into the null sink and returns when it has been played.
  void play(const std::filesystem::path& wav) const;

 private:
  TempDir home_;
  std::unique_ptr<Program> server_;
  std::unique_ptr<Program> keep_running_;
};

}  // namespace recorder::testing
