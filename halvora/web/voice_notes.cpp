#include "halvora/web/voice_notes.hpp"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "halvora/base/digest.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/platform/process_runner.hpp"
#include "halvora/wiki/identity.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;

constexpr std::uintmax_t kMinWavBytes = 4096;
constexpr milliseconds kInterruptWait{5000};
constexpr milliseconds kKillWait{2000};
// An ffmpeg that cannot open the device ends within this; one still
// running by then is recording.
constexpr milliseconds kEarlyExitWait{300};
constexpr std::string_view kHomebrewFfmpeg = "/opt/homebrew/bin/ffmpeg";
constexpr std::string_view kAutoStopReason = "auto-stop (safety timeout)";

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.mic"); }

std::string ffmpeg_executable(MicBackend backend) {
  if (backend == MicBackend::kAvfoundation &&
      ::access(std::string(kHomebrewFfmpeg).c_str(), X_OK) == 0) {
    return std::string(kHomebrewFfmpeg);
  }
  return "ffmpeg";
}

class VoiceNotes {
 public:
  VoiceNotes(ProcessServices& services, ConversationStore& conversation, VoiceNoteOptions options)
      : services_(services),
        conversation_(conversation),
        options_(options),
        timer_([this] { run_timer(); }) {}

  ~VoiceNotes() {
    {
      const std::lock_guard lock(timer_mutex_);
      shutting_down_ = true;
    }
    timer_woken_.notify_all();
    timer_.join();
  }
  VoiceNotes(const VoiceNotes&) = delete;
  VoiceNotes& operator=(const VoiceNotes&) = delete;

  json::value start() {
    const std::lock_guard control(control_);
    {
      const std::lock_guard lock(state_mutex_);
      if (process_) {
        return json::object{
            {"recording", true}, {"reason", "already recording"}, {"started_at", started_at_}};
      }
    }
    const fs::path folder = services_.config().AUDIO_DIR;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const Instant now = services_.clock().now_utc();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    const fs::path wav = folder / ("session-" + std::to_string(seconds) + ".wav");
    std::string error;
    std::unique_ptr<ChildProcess> child =
        ChildProcess::start(mic_capture_argv(options_.backend, wav), {}, &error);
    if (!child) {
      if (error.starts_with("executable not found")) {
        return json::object{{"recording", false}, {"error", "ffmpeg not installed"}};
      }
      return json::object{{"recording", false}, {"error", "ffmpeg spawn failed: " + error}};
    }
    if (const std::optional<int> status = child->wait_for(kEarlyExitWait)) {
      std::error_code ignored;
      fs::remove(wav, ignored);
      logger()->warn("mic_start: ffmpeg exited at once (status {})", *status);
      return json::object{{"recording", false},
                          {"error", "ffmpeg exited at once (status " + std::to_string(*status) +
                                        "): no microphone to record from?"}};
    }
    const std::string started_at = format_iso_utc(now);
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(state_mutex_);
      process_ = std::move(child);
      wav_ = wav;
      started_at_ = started_at;
      generation = ++generation_;
    }
    arm_timer(generation);
    return json::object{
        {"recording", true},
        {"started_at", started_at},
        {"auto_stop_sec",
         std::chrono::duration_cast<std::chrono::seconds>(options_.auto_stop).count()}};
  }

  json::value stop(std::string_view reason) { return stop_recording(reason, std::nullopt); }

  json::value status() const {
    const std::lock_guard lock(state_mutex_);
    return json::object{{"recording", process_ != nullptr},
                        {"started_at", process_ ? json::value(started_at_) : json::value(nullptr)}};
  }

 private:
  // `timer_generation`: set when the safety timer stops the recording it
  // was armed for, which may have ended (and another begun) meanwhile.
  json::value stop_recording(std::string_view reason,
                             std::optional<std::uint64_t> timer_generation) {
    std::unique_lock control(control_);
    std::unique_ptr<ChildProcess> child;
    fs::path wav;
    std::string started_at;
    {
      const std::lock_guard lock(state_mutex_);
      if (timer_generation && *timer_generation != generation_) {
        return json::object{{"recording", false}, {"reason", "no active session"}};
      }
      if (!timer_generation) disarm_timer();
      if (!process_ || wav_.empty()) {
        process_.reset();
        wav_.clear();
        return json::object{{"recording", false}, {"reason", "no active session"}};
      }
      child = std::move(process_);
      wav = std::exchange(wav_, {});
      started_at = std::exchange(started_at_, {});
    }
    child->interrupt();
    if (!child->wait_for(kInterruptWait)) {
      child->kill();
      (void)child->wait_for(kKillWait);  // a child that outlives a kill is left to the destructor
    }
    child.reset();
    control.unlock();

    std::error_code ec;
    const std::uintmax_t size = fs::exists(wav, ec) ? fs::file_size(wav, ec) : 0;
    if (ec || size < kMinWavBytes) {
      logger()->warn("mic_stop: wav too small ({} bytes) at {}", ec ? 0 : size, wav.string());
      fs::remove(wav, ec);
      return json::object{{"recording", false},
                          {"reason", "no audio captured (" + std::string(reason) + ")"}};
    }
    logger()->info("mic_stop: wav={} size={} bytes", wav.string(), size);
    std::string transcript;
    std::string failure;
    try {
      transcript = services_.gemini().transcribe_audio(wav);
    } catch (const std::exception& error) {
      logger()->error("mic_stop: transcription failed: {}", error.what());
      failure = error.what();
    }
    if (!transcript.empty()) {
      fs::remove(wav, ec);
    } else {
      logger()->warn("mic_stop: empty transcript, keeping wav for debug at {}", wav.string());
    }
    transcript = std::string(trim(transcript));
    if (transcript.empty()) {
      return json::object{{"recording", false},
                          {"reason", reason},
                          {"transcript", ""},
                          {"error", failure.empty() ? "no speech detected" : failure}};
    }
    store_note(transcript);
    return json::object{{"recording", false},
                        {"reason", reason},
                        {"started_at", started_at},
                        {"transcript", transcript}};
  }

  void store_note(const std::string& transcript) {
    const Config& config = services_.config();
    const std::string first_name = load_user(config.WIKI_DIR, config.USER_SLUG).first_name;
    const std::string timestamp = format_iso_utc(services_.clock().now_utc());
    const std::string key =
        "mic-" + md5_hex(timestamp + "-" + truncate_code_points(transcript, 200)).substr(0, 16);
    if (const Status stored =
            conversation_.append(json::array{json::object{{"role", "user"},
                                                          {"content", transcript},
                                                          {"timestamp", timestamp},
                                                          {"source", "voice"}}});
        !stored) {
      logger()->error("mic_stop: could not store the note in the conversation: {}",
                      stored.message());
    }
    Observation note{"chat", "You", transcript, timestamp, key, {}};
    (void)append_observation(config.OBSERVATIONS_LOG, note,
                             ObservationWriter::kVoiceNote);  // silent by design
    (void)append_log_entry(
        config.WIKI_DIR, services_.clock(), "chat",  // best effort
        first_name + " (spoken): " + truncate_code_points(collapse_whitespace(transcript), 120));
  }

  void arm_timer(std::uint64_t generation) {
    {
      const std::lock_guard lock(timer_mutex_);
      deadline_ = std::chrono::steady_clock::now() + options_.auto_stop;
      armed_for_ = generation;
    }
    timer_woken_.notify_all();
  }

  // With state_mutex_ held; takes timer_mutex_ (never the other way round).
  void disarm_timer() {
    {
      const std::lock_guard lock(timer_mutex_);
      deadline_.reset();
    }
    timer_woken_.notify_all();
  }

  void run_timer() {
    std::unique_lock lock(timer_mutex_);
    for (;;) {
      if (shutting_down_) return;
      if (!deadline_) {
        timer_woken_.wait(lock);
        continue;
      }
      if (timer_woken_.wait_until(lock, *deadline_) == std::cv_status::no_timeout) continue;
      if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) continue;
      deadline_.reset();
      const std::uint64_t generation = armed_for_;
      lock.unlock();
      try {
        (void)stop_recording(kAutoStopReason, generation);  // the answer goes nowhere
      } catch (const std::exception& error) {
        logger()->error("mic auto-stop failed: {}", error.what());
      }
      lock.lock();
    }
  }

  ProcessServices& services_;
  ConversationStore& conversation_;
  const VoiceNoteOptions options_;

  // Serialises start and stop up to the end of ffmpeg: the mic is one device.
  std::mutex control_;
  mutable std::mutex state_mutex_;
  std::unique_ptr<ChildProcess> process_;
  fs::path wav_;
  std::string started_at_;
  std::uint64_t generation_ = 0;

  std::mutex timer_mutex_;
  std::condition_variable timer_woken_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t armed_for_ = 0;
  bool shutting_down_ = false;
  std::thread timer_;  // last: it starts once everything above exists
};

}  // namespace

MicBackend host_mic_backend() {
#if defined(__APPLE__)
  return MicBackend::kAvfoundation;
#else
  return MicBackend::kPulse;
#endif
}

std::vector<std::string> mic_capture_argv(MicBackend backend, const fs::path& wav) {
  const bool mac = backend == MicBackend::kAvfoundation;
  return {ffmpeg_executable(backend),
          "-f",
          mac ? "avfoundation" : "pulse",
          "-i",
          mac ? ":0" : "default",
          "-ar",
          "16000",
          "-ac",
          "1",
          "-y",
          "-loglevel",
          "error",
          wav.string()};
}

void add_voice_note_routes(RouteTable& routes, ProcessServices& services,
                           ConversationStore& conversation, VoiceNoteOptions options) {
  auto notes = std::make_shared<VoiceNotes>(services, conversation, options);
  routes.add("POST", "/api/mic/start", Body::kNone,
             [notes](const HttpRequest&, const json::object&) { return notes->start(); });
  routes.add("POST", "/api/mic/stop", Body::kNone,
             [notes](const HttpRequest&, const json::object&) { return notes->stop("manual"); });
  routes.add("GET", "/api/mic/status", Body::kNone,
             [notes](const HttpRequest&, const json::object&) { return notes->status(); });
}

}  // namespace halvora
