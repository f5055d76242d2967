// The screen: a screenshot when the Observer asks for one, dropped when it
// looks like the last one kept, otherwise returned as an observation that
// carries its PNG file (the receiver describes it, then deletes the file).
//
// Capture permission. Without it (macOS Screen Recording; on X11 a display
// that cannot be read) the tool writes nothing or, on macOS, an almost
// empty image (under 1 KiB).
// State: unknown -> granted on the first real image; unknown or granted ->
// denied on a missing or tiny one; while denied one new attempt is made 60
// seconds (monotonic clock) after the last denial. The first denial of the
// process is logged as a warning and shown as one notification; later ones
// are not. Each change is written to screen_recording.json for the web
// process (screen_recording_state.hpp).
//
// Sameness: a 64-bit perceptual hash; a capture less than 8 bits from the
// last kept hash is dropped, and the last kept hash stays, so slow drift is
// measured against the last screenshot returned. A backend that captures in
// memory (X11) is first asked whether anything was drawn since the last
// capture; when not, nothing is captured or hashed. Its pixels are hashed
// where they are, and only a kept screen is encoded, once.
//
// Nothing is captured while a private window is in front.
// Called from the Observer's worker thread only. Logger
// "halvora.observations.screen".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "halvora/base/result.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/observations/sources/screen_image.hpp"
#include "halvora/observations/sources/screen_recording_state.hpp"

namespace halvora {

// The permission state machine alone, over monotonic time points.
class CapturePermission {
 public:
  static constexpr std::chrono::seconds kRetryInterval{60};

  ScreenPermission state() const { return state_; }
  // False only while denied and within the retry interval of the denial.
  bool may_capture(std::chrono::steady_clock::time_point now) const;
  // True when this is the first denial of the process (tell the user).
  bool mark_denied(std::chrono::steady_clock::time_point now);
  void mark_granted() { state_ = ScreenPermission::kGranted; }

 private:
  ScreenPermission state_ = ScreenPermission::kUnknown;
  std::chrono::steady_clock::time_point denied_at_{};
  bool notified_ = false;
};

using ImageHasher = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
using PixelHasher = std::function<Result<std::uint64_t>(const BgrxPixels&)>;

struct ScreenSourceOptions {
  // Where captures are written until the receiver deletes them; created
  // owner-only (0700) at the first capture. Leftovers of an earlier process
  // are removed when the source is made.
  std::filesystem::path capture_dir;
  // The state file for other processes; empty: none is written.
  std::filesystem::path state_file;
  // Empty: perceptual_hash.
  ImageHasher hasher;
  // For backends that capture in memory; empty: perceptual_hash.
  PixelHasher pixel_hasher{};
  // How a capture made in memory is written once kept: straight in the
  // vision model's form, or a full PNG when the whole screen is retained.
  ScreenImageForm kept_form = ScreenImageForm::kVisionJpeg;
};

class ScreenSource final : public ObservationSource {
 public:
  // A capture this many bits or more from the last kept one is new.
  static constexpr int kNewScreenBits = 8;

  // `desktop` must outlive the source. Removes leftover captures and writes
  // the state file ("unknown"): whatever an earlier process found is stale
  // now.
  ScreenSource(ActiveAppTracker& desktop, ScreenSourceOptions options);

  SourceId id() const override { return SourceId::kScreen; }
  std::vector<Observation> collect() override;

  // One observation (with its image path) or none. Throws only for faults
  // outside the capture itself (an unusable capture folder).
  std::optional<Observation> capture_screenshot_if_changed();

  bool screen_recording_granted() const {
    return permission_.state() == ScreenPermission::kGranted;
  }
  ScreenPermission permission() const { return permission_.state(); }

 private:
  std::filesystem::path prepare_capture_path(std::string_view extension);
  // A capture through the tool's file, or through the pixels in memory:
  // the kept image's path, or none.
  std::optional<std::filesystem::path> capture_to_file();
  std::optional<std::filesystem::path> capture_in_memory();
  // Against the last kept hash; a new one becomes the last kept.
  bool is_new_screen(const Result<std::uint64_t>& hash);
  void confirm_capture(const CaptureTraits& traits);
  void mark_denied();
  void publish_state();

  ActiveAppTracker& desktop_;
  ScreenSourceOptions options_;
  CapturePermission permission_;
  std::optional<std::uint64_t> last_kept_hash_;
  bool capture_dir_ready_ = false;
  std::uint64_t capture_count_ = 0;
  std::string run_token_;
  std::string refused_because_;
};

}  // namespace halvora
