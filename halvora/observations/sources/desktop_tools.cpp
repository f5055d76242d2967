#include "halvora/observations/sources/desktop_tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/process_identity.hpp"
#if defined(HALVORA_HAVE_XCB)
#include "halvora/platform/x11_display.hpp"
#endif

namespace halvora {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.desktop"); }

constexpr std::string_view kFrontAppScript =
    "tell application \"System Events\" to get name of first process whose frontmost is true";

// The empty text when the front process has no window (the Finder with
// every window closed, a menu-bar app).
constexpr std::string_view kFrontWindowScript =
    "tell application \"System Events\"\n"
    "  set frontProcess to first process whose frontmost is true\n"
    "  if (count of windows of frontProcess) > 0 then\n"
    "    return name of front window of frontProcess\n"
    "  else\n"
    "    return \"\"\n"
    "  end if\n"
    "end tell";

// One type a line; an empty pasteboard has no types at all (nil).
constexpr std::string_view kPasteboardTypesScript =
    "ObjC.import(\"AppKit\");\n"
    "(ObjC.deepUnwrap($.NSPasteboard.generalPasteboard.types) || []).join(\"\\n\")";

constexpr std::string_view kDeniedNotificationScript =
    "display notification \"Grant Screen Recording access in System Settings \xe2\x86\x92 Privacy "
    "& Security to enable screenshots.\" with title \"Halvora\" sound name \"Basso\"";

// A capture writes a file and prints nothing worth keeping.
constexpr std::size_t kSmallOutput = std::size_t{64} << 10;

}  // namespace

ToolAnswer ToolRunningDesktop::run(std::vector<std::string> argv, std::string_view missing_hint,
                                   std::size_t max_output,
                                   std::optional<std::chrono::milliseconds> limit) {
  ProcessRequest request;
  const std::string tool = argv.front();
  request.argv = std::move(argv);
  request.timeout = limit ? std::min(*limit, options_.timeout) : options_.timeout;
  request.max_output_bytes = max_output;
  ProcessResult result = runner_.run(request);
  switch (result.outcome) {
    case ProcessOutcome::kExited:
      if (result.exit_code == 0) return {ToolStatus::kOk, std::move(result.out), {}};
      // What a failing tool printed is still its answer for some callers
      // (the clipboard's).
      return {ToolStatus::kFailed, std::move(result.out), failure_summary(result)};
    case ProcessOutcome::kTimedOut:
      return {ToolStatus::kTimedOut, {}, tool + " timed out"};
    case ProcessOutcome::kNotFound: {
      std::lock_guard lock(mutex_);
      if (warned_.insert(tool).second) {
        if (missing_hint.empty()) {
          logger()->warn("{} not found", tool);
        } else {
          logger()->warn("{} not found on PATH \xe2\x80\x94 {}", tool, missing_hint);
        }
      }
      return {ToolStatus::kMissing, {}, tool + " not found"};
    }
    case ProcessOutcome::kCancelled:
      return {ToolStatus::kCancelled, {}, tool + " cancelled"};
    case ProcessOutcome::kFailedToStart:
      break;
  }
  return {ToolStatus::kFailed, {}, failure_summary(result)};
}

ToolAnswer MacDesktopTools::active_app_name() {
  return run({"osascript", "-e", std::string(kFrontAppScript)}, {});
}

ToolAnswer MacDesktopTools::active_window_title() {
  return run({"osascript", "-e", std::string(kFrontWindowScript)}, {});
}

ToolAnswer MacDesktopTools::clipboard_text() {
  return run({"pbpaste"}, {}, options().max_clipboard_bytes);
}

ToolAnswer MacDesktopTools::clipboard_types(std::chrono::milliseconds limit) {
  return run({"osascript", "-l", "JavaScript", "-e", std::string(kPasteboardTypesScript)}, {},
             kSmallOutput, limit);
}

ToolAnswer MacDesktopTools::capture_screen(const std::filesystem::path& png) {
  // -x: no shutter sound; -C: the cursor too.
  return run({"screencapture", "-x", "-C", png.string()}, {}, kSmallOutput);
}

void MacDesktopTools::notify_capture_denied() {
  // Whatever happens, the warning in the process log has been written.
  static_cast<void>(run({"osascript", "-e", std::string(kDeniedNotificationScript)}, {}));
}

CaptureTraits MacDesktopTools::capture_traits() const {
  return {"screencapture", "Screen Recording permission confirmed \xe2\x80\x94 screenshots active",
          "Screen Recording permission not granted \xe2\x80\x94 screenshots disabled. Grant in "
          "System Settings \xe2\x86\x92 Privacy & Security \xe2\x86\x92 Screen Recording.",
          1024};
}

#if defined(HALVORA_HAVE_XCB)
namespace {

// A window's WM_NAME comes as stored. A title outside Latin-1 is
// often stored as compound text, where the UTF-8 runs sit between the
// escape sequences ESC % G and ESC % @; without them it is plain UTF-8.
// Anything else that is not UTF-8 is replaced later, with the rest of the
// title's cleaning.
std::string without_utf8_switches(std::string text) {
  for (const std::string_view escape : {std::string_view("\x1b%G"), std::string_view("\x1b%@")}) {
    for (std::size_t at = text.find(escape); at != std::string::npos; at = text.find(escape, at)) {
      text.erase(at, escape.size());
    }
  }
  return text;
}


ToolStatus status_of(X11Status status) {
  switch (status) {
    case X11Status::kOk:
      return ToolStatus::kOk;
    case X11Status::kTimedOut:
      return ToolStatus::kTimedOut;
    case X11Status::kGone:
      return ToolStatus::kMissing;
    case X11Status::kFailed:
      break;
  }
  return ToolStatus::kFailed;
}

ToolAnswer tool_answer(X11Answer answer) {
  return {status_of(answer.status), std::move(answer.text), std::move(answer.error)};
}

// The process name stands for the application, as on macOS.
std::string app_of(const X11WindowInfo& info) {
  if (!info.pid) return {};
  return process_name(*info.pid).value_or(std::string());
}

WindowSeen seen(const X11WindowInfo& info) {
  return {app_of(info), without_utf8_switches(info.title)};
}

}  // namespace

X11DesktopTools::X11DesktopTools(std::unique_ptr<X11Display> display, ProcessRunner& runner,
                                 DesktopToolOptions options)
    : ToolRunningDesktop(runner, options), display_(std::move(display)) {}

X11DesktopTools::~X11DesktopTools() = default;

bool X11DesktopTools::lost() {
  if (!display_->gone()) return false;
  std::call_once(lost_warning_, [] {
    logger()->warn(
        "The X display went away \xe2\x80\x94 the active-window, clipboard and screenshot "
        "probes are off until the monitor starts again");
  });
  return true;
}

FrontWindow X11DesktopTools::front_window() {
  X11WindowInfo info;
  const X11Answer answer = display_->active_window(&info);
  if (answer.status != X11Status::kOk) {
    static_cast<void>(lost());
    const ToolAnswer failed = tool_answer(answer);
    return {failed, failed};
  }
  ToolAnswer title{ToolStatus::kOk, without_utf8_switches(info.title), {}};
  if (!info.pid) return {{ToolStatus::kFailed, {}, "the active window names no process"}, title};
  std::optional<std::string> name = process_name(*info.pid);
  if (!name) return {{ToolStatus::kFailed, {}, "no process " + std::to_string(*info.pid)}, title};
  return {{ToolStatus::kOk, std::move(*name), {}}, title};
}

ToolAnswer X11DesktopTools::clipboard_text() {
  ToolAnswer answer =
      tool_answer(display_->clipboard_text(options().timeout, options().max_clipboard_bytes));
  static_cast<void>(lost());
  return answer;
}

ToolAnswer X11DesktopTools::clipboard_types(std::chrono::milliseconds limit) {
  ToolAnswer answer = tool_answer(display_->clipboard_targets(std::min(limit, options().timeout)));
  static_cast<void>(lost());
  return answer;
}

ToolAnswer X11DesktopTools::capture_screen(const std::filesystem::path&) {
  return {ToolStatus::kMissing, {}, "the X11 backend captures in memory"};
}

bool X11DesktopTools::screen_may_have_changed() { return display_->screen_changed(); }

ToolAnswer X11DesktopTools::capture_pixels(const std::function<void(const BgrxPixels&)>& use) {
  ToolAnswer answer = tool_answer(display_->capture(use));
  static_cast<void>(lost());
  return answer;
}

DesktopChanges X11DesktopTools::take_changes() {
  DesktopChanges changes;
  for (const X11Event& event : display_->take_events(&changes.incomplete)) {
    if (event.kind == X11Event::Kind::kWindowActivated) {
      changes.activated.push_back(seen(event.window));
    } else {
      changes.clipboard_owners.push_back(seen(event.window));
    }
  }
  return changes;
}

std::optional<WindowSeen> X11DesktopTools::clipboard_owner() {
  X11WindowInfo info;
  if (display_->clipboard_owner(&info).status != X11Status::kOk) return std::nullopt;
  return seen(info);
}

void X11DesktopTools::notify_capture_denied() {
  // Best effort, like the macOS notification; the process log has the warning.
  static_cast<void>(run(
      {"notify-send", "Halvora", "Halvora could not capture the screen; screenshots are paused."},
      "install libnotify-bin for desktop notifications"));
}

CaptureTraits X11DesktopTools::capture_traits() const {
  return {"X11 capture", "Screen capture confirmed \xe2\x80\x94 screenshots active",
          "Screen capture produced no image \xe2\x80\x94 screenshots paused, retrying every 60 "
          "seconds. Is the X display reachable?",
          1};
}

std::unique_ptr<DesktopTools> make_x11_desktop_tools(const std::string& display,
                                                     ProcessRunner& runner,
                                                     DesktopToolOptions options) {
  std::string error;
  std::unique_ptr<X11Display> opened =
      X11Display::open(display, X11Options{options.timeout, options.max_capture_pixels}, &error);
  if (!opened) {
    return std::make_unique<NoDisplayDesktopTools>(
        error + " \xe2\x80\x94 the active-window, clipboard and screenshot probes are off");
  }
  return std::make_unique<X11DesktopTools>(std::move(opened), runner, options);
}
#endif

ToolAnswer NoDisplayDesktopTools::missing() {
  std::call_once(warned_, [this] { logger()->warn("{}", reason_); });
  return {ToolStatus::kMissing, {}, reason_};
}

CaptureTraits NoDisplayDesktopTools::capture_traits() const {
  return {"screen capture", "Screen capture confirmed \xe2\x80\x94 screenshots active",
          "Screen capture produced no image \xe2\x80\x94 screenshots paused", 1};
}

std::unique_ptr<DesktopTools> make_desktop_tools(ProcessRunner& runner,
                                                 DesktopToolOptions options) {
#if defined(__APPLE__)
  return std::make_unique<MacDesktopTools>(runner, options);
#else
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    return make_x11_desktop_tools(display, runner, options);
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') {
    return std::make_unique<NoDisplayDesktopTools>(
        "Wayland session without an X11 display (DISPLAY is not set) \xe2\x80\x94 the "
        "active-window, clipboard and screenshot probes are off; enable XWayland to use them");
  }
  return std::make_unique<NoDisplayDesktopTools>(
      "No X11 display (DISPLAY is not set) \xe2\x80\x94 the active-window, clipboard and "
      "screenshot probes are off");
#endif
}

}  // namespace halvora
