#include "core/audio_recorder.hpp"

#include <cmath>
#include <system_error>

#include "core/ffmpeg.hpp"
#include "core/level.hpp"
#include "core/session_dir.hpp"

namespace recorder {
namespace fs = std::filesystem;

namespace {

// A microphone file no larger than this holds no audio worth a chunk
// (ffmpeg writes its header even when it gets no sound at all).
constexpr std::uintmax_t kMinMicFileBytes = 4096;

bool holds_mic_audio(const fs::path& mic) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(mic, error);
  return !error && size > kMinMicFileBytes;
}

}  // namespace

std::string silence_message(double silence_seconds) {
  const auto whole = static_cast<long long>(std::llround(silence_seconds));
  std::string amount;
  if (whole % 60 == 0) {
    const long long minutes = whole / 60;
    amount = std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  } else {
    amount = std::to_string(whole) + (whole == 1 ? " second" : " seconds");
  }
  return amount + " of silence \u2014 auto-stopping";
}

AudioRecorder::AudioRecorder(fs::path output_dir, RecorderSettings settings, Backend backend,
                             std::optional<fs::path> ffmpeg, const Clock& clock, LogSink log)
    : output_dir_(std::move(output_dir)),
      settings_(settings),
      backend_(std::move(backend)),
      ffmpeg_(std::move(ffmpeg)),
      clock_(clock),
      log_(std::move(log)),
      chunk_start_time_(clock.now()),
      last_loud_time_(chunk_start_time_) {}

AudioRecorder::~AudioRecorder() {
  // Only reached without stop() when the process is ending abnormally:
  // the capture thread must not outlive the object.
  is_recording_ = false;
  if (system_capture_task_.joinable()) system_capture_task_.join();
  if (stream_) stream_->stop();
}

void AudioRecorder::start() {
  is_recording_ = true;
  {
    std::lock_guard lock(chunk_mutex_);
    last_loud_time_ = clock_.now();
  }
  // ffmpeg first, so the microphone file begins before chunk 0.
  start_mic_capture();
  system_capture_task_ = std::thread([this] { start_system_capture(); });
}

void AudioRecorder::stop() {
  if (!is_recording_.exchange(false)) return;
  if (system_capture_task_.joinable()) system_capture_task_.join();
  std::unique_ptr<SystemCapture> stream;
  {
    std::lock_guard lock(chunk_mutex_);
    stream = std::move(stream_);
  }
  // Outside the lock: the capture thread may be waiting for it.
  if (stream) stream->stop();
  {
    std::lock_guard lock(chunk_mutex_);
    finalize_current_chunk();
  }
  stop_mic_capture();
  merge_audio();
  log_("Recording stopped");
}

bool AudioRecorder::check_silence() {
  std::lock_guard lock(chunk_mutex_);
  if (seconds_between(last_loud_time_, clock_.now()) < settings_.silence_seconds) {
    return false;
  }
  log_(silence_message(settings_.silence_seconds));
  return true;
}

void AudioRecorder::check_mic() {
  if (!mic_process_) return;
  const std::optional<int> status = mic_process_->exit_status();
  if (!status) return;
  log_("WARNING: mic capture failed: ffmpeg exited with status " + std::to_string(*status) +
       " \u2014 system audio only");
  mic_process_.reset();
}

bool AudioRecorder::wait_for_stop_request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stop_mutex_);
  return stop_requested_changed_.wait_for(lock, timeout, [this] { return stop_requested_; });
}

void AudioRecorder::request_stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_requested_changed_.notify_all();
}

void AudioRecorder::on_audio(std::span<const std::byte> samples) {
  if (!is_recording_) return;
  const bool loud = is_loud(rms_s16le(samples));
  std::lock_guard lock(chunk_mutex_);
  // A buffer racing stop() must not reach a finalized chunk.
  if (!is_recording_ || !stream_) return;
  const Instant now = clock_.now();
  if (loud) last_loud_time_ = now;
  rotate_chunk_if_needed(now);
  if (!current_writer_) return;
  if (auto failed = current_writer_->append(samples)) {
    log_("ERROR: chunk writer failed: " + *failed);
    finalize_current_chunk();
    request_stop();
  }
}

void AudioRecorder::on_stream_error(const std::string& error) {
  log_("System audio stream error: " + error);
}

void AudioRecorder::start_system_capture() {
  std::unique_ptr<SystemCapture> capture;
  if (backend_.make_system_capture) capture = backend_.make_system_capture();
  std::optional<std::string> failed =
      capture ? capture->start([this](std::span<const std::byte> samples) { on_audio(samples); },
                               [this](const std::string& error) { on_stream_error(error); })
              : std::optional<std::string>("no system audio capture on this platform");
  if (failed) {
    log_("System audio capture failed: " + *failed + " \u2014 mic-only mode");
    return;
  }
  std::lock_guard lock(chunk_mutex_);
  stream_ = std::move(capture);
  log_("System audio capture started");
  start_new_chunk(clock_.now());
}

void AudioRecorder::start_new_chunk(Instant now) {
  const std::string name = chunk_wav_name(current_chunk_index_);
  std::string error;
  auto writer = WavFile::create(output_dir_ / name, error);
  if (!writer) {
    // Nothing more can be written here (unwritable folder, full disk): end
    // the recording with what is finished rather than lose audio unseen.
    log_("ERROR: chunk writer failed: " + error);
    request_stop();
    return;
  }
  current_writer_ = std::move(writer);
  chunk_start_time_ = now;
  chunk_starts_.push_back({current_chunk_index_, now});
  log_("Started chunk " + std::to_string(current_chunk_index_));
}

void AudioRecorder::finalize_current_chunk() {
  if (!current_writer_) return;
  current_writer_->close();
  current_writer_.reset();
  // The marker only after the WAV is complete: the agent reads on sight.
  (void)create_empty_file(output_dir_ / chunk_done_name(current_chunk_index_));
  log_("Finalized chunk " + std::to_string(current_chunk_index_));
}

void AudioRecorder::rotate_chunk_if_needed(Instant now) {
  if (!current_writer_) return;
  if (seconds_between(chunk_start_time_, now) < settings_.chunk_seconds) return;
  finalize_current_chunk();
  ++current_chunk_index_;
  start_new_chunk(now);
}

void AudioRecorder::start_mic_capture() {
  mic_wav_path_ = output_dir_ / kMicRawFileName;
  if (!ffmpeg_) {
    log_("WARNING: mic capture failed: ffmpeg not found \u2014 system audio only");
    return;
  }
  std::string error;
  mic_start_time_ = clock_.now();
  mic_process_ = ChildProcess::launch(
      mic_capture_args(*ffmpeg_, backend_.mic_input, *mic_wav_path_), error, backend_.child_setup);
  if (!mic_process_) {
    log_("WARNING: mic capture failed: " + error + " \u2014 system audio only");
    return;
  }
  mic_launched_ = true;
  log_("Mic capture started (ffmpeg)");
}

void AudioRecorder::stop_mic_capture() {
  check_mic();
  if (!mic_process_) return;
  mic_process_->interrupt();
  (void)mic_process_->wait();  // ffmpeg's status says nothing the file does not
  mic_process_.reset();
  log_("Mic capture stopped");
}

void AudioRecorder::merge_audio() {
  // Only a file this recorder's ffmpeg wrote is mixed in, never a leftover.
  if (!mic_launched_ || !mic_wav_path_ || !holds_mic_audio(*mic_wav_path_)) {
    log_("No mic audio to merge");
    if (mic_launched_ && mic_wav_path_) {
      std::error_code ignored;
      fs::remove(*mic_wav_path_, ignored);
    }
    return;
  }
  const fs::path mic = *mic_wav_path_;
  std::vector<ChunkStart> chunks;
  {
    std::lock_guard lock(chunk_mutex_);
    chunks = chunk_starts_;
  }
  std::error_code ignored;
  if (chunks.empty()) {
    fs::rename(mic, output_dir_ / chunk_wav_name(0), ignored);
    (void)create_empty_file(output_dir_ / chunk_done_name(0));
    log_("No system audio, using mic-only as chunk-000");
    return;
  }
  for (const ChunkStart& chunk : chunks) merge_chunk(chunk, mic);
  fs::remove(mic, ignored);
}

void AudioRecorder::merge_chunk(const ChunkStart& chunk, const fs::path& mic) {
  const std::string name = chunk_wav_name(chunk.index);
  const fs::path chunk_path = output_dir_ / name;
  const fs::path merged = output_dir_ / merged_name(name);
  std::error_code ignored;
  if (!fs::exists(chunk_path, ignored)) return;
  // Each chunk hears the microphone from its own start on.
  const double offset = seconds_between(mic_start_time_, chunk.start);
  const auto offset_samples =
      offset > 0 ? static_cast<std::int64_t>(std::llround(offset * kSampleRateHz)) : 0;
  std::string error;
  const std::optional<int> status = run_to_end(
      merge_args(*ffmpeg_, chunk_path, mic, offset_samples, merged), error, backend_.child_setup);
  if (!status) {
    log_("Merge error: " + error);
    return;
  }
  if (*status != 0) {
    log_("Merge failed for " + name + ", keeping system-only");
    fs::remove(merged, ignored);
    return;
  }
  // rename replaces the chunk in one step, so a reader never finds it gone.
  fs::rename(merged, chunk_path, ignored);
  if (ignored) {
    log_("Merge failed for " + name + ", keeping system-only");
    fs::remove(merged, ignored);
    return;
  }
  log_("Merged mic into " + name);
}

}  // namespace recorder
