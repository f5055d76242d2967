#include "halvora/observations/sources/screen_source.hpp"

#include <array>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "halvora/core/logging.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/perceptual_hash.hpp"
#include "halvora/observations/sources/screen_image.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.screen"); }

constexpr std::string_view kCapturePrefix = "capture-";
constexpr std::string_view kPendingText = "(pending vision description)";

bool is_png(const fs::path& file) {
  static constexpr std::array<char, 8> kSignature = {'\x89', 'P',  'N',    'G',
                                                     '\r',   '\n', '\x1a', '\n'};
  std::ifstream in(file, std::ios::binary);
  std::array<char, 8> head{};
  return in.read(head.data(), head.size()) && head == kSignature;
}

void remove_quietly(const fs::path& file) {
  std::error_code ignored;  // already gone, or the folder's owner will see it
  fs::remove(file, ignored);
}

// Captures a killed monitor never handed on, removed even when this process
// takes no screenshots: they show whatever the user had open. This process
// has made none yet.
void remove_leftover_captures(const fs::path& dir) {
  std::error_code ec;  // no folder yet: nothing left over
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kCapturePrefix) && (name.ends_with(".png") || name.ends_with(".jpg"))) {
      remove_quietly(entry.path());
    }
  }
}

std::string random_token() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
  return fmt::format("{:016x}", value);
}

}  // namespace

bool CapturePermission::may_capture(std::chrono::steady_clock::time_point now) const {
  return state_ != ScreenPermission::kDenied || now - denied_at_ >= kRetryInterval;
}

bool CapturePermission::mark_denied(std::chrono::steady_clock::time_point now) {
  state_ = ScreenPermission::kDenied;
  denied_at_ = now;
  const bool first = !notified_;
  notified_ = true;
  return first;
}

ScreenSource::ScreenSource(ActiveAppTracker& desktop, ScreenSourceOptions options)
    : desktop_(desktop), options_(std::move(options)), run_token_(random_token()) {
  if (!options_.hasher)
    options_.hasher = [](const fs::path& image) { return perceptual_hash(image); };
  if (!options_.pixel_hasher) {
    options_.pixel_hasher = [](const BgrxPixels& pixels) { return perceptual_hash(pixels); };
  }
  remove_leftover_captures(options_.capture_dir);
  publish_state();
}

std::vector<Observation> ScreenSource::collect() {
  std::vector<Observation> out;
  if (std::optional<Observation> observation = capture_screenshot_if_changed()) {
    out.push_back(std::move(*observation));
  }
  return out;
}

fs::path ScreenSource::prepare_capture_path(std::string_view extension) {
  const fs::path& dir = options_.capture_dir;
  if (!capture_dir_ready_) {
    fs::create_directories(dir);
    // Screenshots show whatever the user had open: no one else may read them.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    capture_dir_ready_ = true;
  }
  const fs::path path =
      dir / fmt::format("{}{}-{}{}", kCapturePrefix, run_token_, ++capture_count_, extension);
  remove_quietly(path);
  return path;
}

std::optional<Observation> ScreenSource::capture_screenshot_if_changed() {
  if (!permission_.may_capture(desktop_.clock().monotonic())) return std::nullopt;
  if (desktop_.is_private(desktop_.current())) {
    logger()->debug("Private window in front; no screenshot");
    return std::nullopt;
  }

  const LocalTime taken = desktop_.clock().now_local();
  std::optional<fs::path> image =
      desktop_.tools().captures_pixels() ? capture_in_memory() : capture_to_file();
  if (!image) return std::nullopt;
  return Observation{std::string(source_names::kScreenshot),
                     "screen",
                     std::string(kPendingText),
                     format_iso(taken),
                     "screen-" + format_local(taken, "%H%M%S"),
                     std::move(*image)};
}

bool ScreenSource::is_new_screen(const Result<std::uint64_t>& hash) {
  if (!hash.ok()) {
    logger()->error("Perceptual-hash comparison failed, continuing without it: {}",
                    hash.error().message);
    return true;
  }
  if (last_kept_hash_ && hamming_distance(*last_kept_hash_, *hash) < kNewScreenBits) return false;
  last_kept_hash_ = *hash;
  return true;
}

void ScreenSource::confirm_capture(const CaptureTraits& traits) {
  if (permission_.state() == ScreenPermission::kGranted) return;
  permission_.mark_granted();
  logger()->info("{}", traits.permission_ok);
  publish_state();
}

std::optional<fs::path> ScreenSource::capture_to_file() {
  const fs::path path = prepare_capture_path(".png");
  const CaptureTraits traits = desktop_.tools().capture_traits();
  const ToolAnswer answer = desktop_.tools().capture_screen(path);
  // The tool's exit status says nothing reliable: only the file counts.
  if (answer.status == ToolStatus::kTimedOut) {
    logger()->warn("{} timed out", traits.tool);
    remove_quietly(path);
    return std::nullopt;
  }
  if (answer.status == ToolStatus::kMissing) {
    remove_quietly(path);  // the backend has said once what is missing
    return std::nullopt;
  }
  if (answer.status == ToolStatus::kCancelled) {
    // The monitor is stopping: a capture cut short says nothing about the
    // permission, and a half-written file must not outlive the process.
    remove_quietly(path);
    return std::nullopt;
  }

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    mark_denied();
    return std::nullopt;
  }
  if (size < traits.min_image_bytes) {
    remove_quietly(path);
    mark_denied();
    return std::nullopt;
  }
  if (!is_png(path)) {
    // Not what the tool should write; the vision call could not read it.
    logger()->warn("Screen capture is not a PNG image ({} bytes); dropped", size);
    remove_quietly(path);
    return std::nullopt;
  }
  confirm_capture(traits);
  if (!is_new_screen(options_.hasher(path))) {
    remove_quietly(path);
    return std::nullopt;
  }
  return path;
}

std::optional<fs::path> ScreenSource::capture_in_memory() {
  DesktopTools& tools = desktop_.tools();
  // Nothing drawn since the last capture began: whatever that capture's
  // verdict was (kept, or like the one kept before it), this one's is
  // "like the last kept one", and it costs neither a capture nor a hash.
  if (!tools.screen_may_have_changed()) return std::nullopt;

  const fs::path path = prepare_capture_path(screen_image_extension(options_.kept_form));
  bool kept = false;
  Status written;
  const ToolAnswer answer = tools.capture_pixels([&](const BgrxPixels& pixels) {
    if (!is_new_screen(options_.pixel_hasher(pixels))) return;
    kept = true;
    written = write_screen_image(pixels, path, options_.kept_form);
  });
  switch (answer.status) {
    case ToolStatus::kOk:
      break;
    case ToolStatus::kFailed:
      // A screen this probe will not hold (too large, an unusual pixel
      // layout): said once for each reason, then quietly skipped.
      if (answer.error != refused_because_) {
        refused_because_ = answer.error;
        logger()->warn("Screen not captured: {}", answer.error);
      }
      return std::nullopt;
    case ToolStatus::kTimedOut:
      logger()->warn("{} timed out", tools.capture_traits().tool);
      return std::nullopt;
    case ToolStatus::kMissing:    // the backend has said once what is missing
    case ToolStatus::kCancelled:  // the monitor is stopping
      return std::nullopt;
  }
  refused_because_.clear();
  confirm_capture(tools.capture_traits());
  if (!kept) return std::nullopt;
  if (!written) {
    logger()->error("Screen capture could not be written: {}", written.message());
    remove_quietly(path);
    return std::nullopt;
  }
  return path;
}

void ScreenSource::mark_denied() {
  const bool changed = permission_.state() != ScreenPermission::kDenied;
  if (permission_.mark_denied(desktop_.clock().monotonic())) {
    logger()->warn("{}", desktop_.tools().capture_traits().permission_denied);
    desktop_.tools().notify_capture_denied();
  }
  if (changed) publish_state();
}

void ScreenSource::publish_state() {
  if (options_.state_file.empty()) return;
  const Status written = write_screen_recording_state(options_.state_file, permission_.state(),
                                                      desktop_.clock().now_utc());
  if (!written) {
    logger()->warn("Failed to write {}: {}", options_.state_file.filename().string(),
                   written.message());
  }
}

}  // namespace halvora
