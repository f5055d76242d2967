// A private PulseAudio server for tests that record real sound: its own
// runtime folder (so the developer's session is never touched), a null
// sink as the default output and that sink's monitor as the default input,
// so what a test plays into it is what a recorder hears from the system and
// from "the microphone". The server and its helper are children of the
// test, ended with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "halvora/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora::testing {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the server runs; else why it could not start.
  const std::string& error() const { return error_; }

  // Plays a WAV file into the null sink and returns once it has played.
  bool play(const std::filesystem::path& wav) const;

 private:
  TempDir dir_;
  std::optional<ScopedEnv> runtime_;
  std::optional<ScopedEnv> state_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> keep_rendering_;
  std::string error_;
};

// Speech in a WAV file, made with espeak-ng; false when it could not be made.
bool speak_to_file(const std::string& words, const std::filesystem::path& wav);

}  // namespace halvora::testing
