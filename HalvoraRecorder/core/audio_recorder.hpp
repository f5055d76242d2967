#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/system_capture.hpp"
#include "core/wav_file.hpp"

namespace recorder {

// Five-minute chunks and a five-minute silence limit unless shortened.
struct RecorderSettings {
  double chunk_seconds = 300;
  double silence_seconds = 300;
};

// "5 minutes of silence — auto-stopping" for the default limit; the limit
// in whole minutes or else in seconds for shorter ones.
std::string silence_message(double silence_seconds);

// Records one meeting into its session directory: system audio in chunks
// with done markers, the microphone through ffmpeg, mixed in at stop.
class AudioRecorder {
 public:
  static constexpr double kSampleRateHz = kSampleRate;

  AudioRecorder(std::filesystem::path output_dir, RecorderSettings settings, Backend backend,
                std::optional<std::filesystem::path> ffmpeg, const Clock& clock, LogSink log);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  void start();
  // Finalizes the last chunk, stops and merges the microphone; a second
  // call does nothing.
  void stop();

  // True, after logging the auto-stop line, once system audio has been
  // quiet for the silence limit.
  bool check_silence();
  // Logs once when the microphone's ffmpeg has ended on its own.
  void check_mic();
  // Waits up to `timeout` for the recording to ask to be stopped (a chunk
  // could not be written); true when it has.
  bool wait_for_stop_request(std::chrono::milliseconds timeout);

  // The capture backend's callbacks.
  void on_audio(std::span<const std::byte> samples);
  void on_stream_error(const std::string& error);

 private:
  struct ChunkStart {
    std::int64_t index;
    Instant start;
  };

  void start_mic_capture();
  void stop_mic_capture();
  void merge_audio();
  void merge_chunk(const ChunkStart& chunk, const std::filesystem::path& mic);
  void start_system_capture();
  // These three run with chunk_mutex_ held.
  void start_new_chunk(Instant now);
  void finalize_current_chunk();
  void rotate_chunk_if_needed(Instant now);
  void request_stop();

  const std::filesystem::path output_dir_;
  const RecorderSettings settings_;
  const Backend backend_;
  const std::optional<std::filesystem::path> ffmpeg_;
  const Clock& clock_;
  const LogSink log_;

  std::atomic<bool> is_recording_{false};
  std::thread system_capture_task_;

  // Shared by the capture thread and the main thread.
  std::mutex chunk_mutex_;
  std::unique_ptr<SystemCapture> stream_;
  std::int64_t current_chunk_index_ = 0;
  std::unique_ptr<WavFile> current_writer_;
  Instant chunk_start_time_;
  Instant last_loud_time_;
  std::vector<ChunkStart> chunk_starts_;

  // Main thread only.
  std::unique_ptr<ChildProcess> mic_process_;
  std::optional<std::filesystem::path> mic_wav_path_;
  bool mic_launched_ = false;
  Instant mic_start_time_;

  std::mutex stop_mutex_;
  std::condition_variable stop_requested_changed_;
  bool stop_requested_ = false;
};

}  // namespace recorder
