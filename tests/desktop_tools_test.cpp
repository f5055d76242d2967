// The macOS backend through the real process runner, with fake `osascript`,
// `pbpaste` and `screencapture` on PATH that record their argument vectors
// and answer from files the test writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "halvora/core/config.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
#include "halvora/observations/sources/screen_source.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/images.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ManualClock;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

constexpr char kFrontAppScript[] =
    "tell application \"System Events\" to get name of first process whose frontmost is true";
constexpr char kNotificationScript[] =
    "display notification \"Grant Screen Recording access in System Settings \xe2\x86\x92 "
    "Privacy & Security to enable screenshots.\" with title \"Halvora\" sound name \"Basso\"";

// Each fake appends its arguments to <dir>/<tool>.calls, NUL after each
// argument and a record separator after each call.
constexpr char kRecord[] =
    "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$FAKE/$(basename "
    "\"$0\").calls\"; printf '\\036' >> \"$FAKE/$(basename \"$0\").calls\"\n";

class MacDesktopToolsTest : public ::testing::Test {
 protected:
  MacDesktopToolsTest() {
    install("osascript",
            "case \"$*\" in\n"
            "  *NSPasteboard*) cat \"$FAKE/types\" ;;\n"
            "  *'display notification'*) exit 0 ;;\n"
            "  *'front window'*) cat \"$FAKE/title\" ;;\n"
            "  *) cat \"$FAKE/app\" ;;\n"
            "esac\n");
    install("pbpaste", "cat \"$FAKE/clipboard\"\n");
    install("screencapture",
            "case \"$(cat \"$FAKE/mode\")\" in\n"
            "  real) cp \"$FAKE/real.png\" \"$3\" ;;\n"
            "  tiny) printf 'x' > \"$3\" ;;\n"
            "  hang) cp \"$FAKE/real.png\" \"$3\"; exec sleep 30 ;;\n"
            "esac\n");
    write_text(dir_ / "app", "Safari\n");
    write_text(dir_ / "title", "Inbox \xe2\x80\x94 Ada\n");
    write_text(dir_ / "clipboard", "");
    write_text(dir_ / "types", "public.utf8-plain-text\n");
    write_text(dir_ / "mode", "real");
    write_text(dir_ / "real.png", testing::noise_png(64, 64));
    auto tools = std::make_unique<MacDesktopTools>(
        system_process_runner(), DesktopToolOptions{std::chrono::milliseconds(500)});
    tracker_ = std::make_unique<ActiveAppTracker>(std::move(tools), config_, clock_);
  }

  void install(const std::string& tool, const std::string& body) {
    write_text(bin_ / tool, "#!/bin/sh\n" + std::string(kRecord) + body);
    fs::permissions(bin_ / tool, fs::perms::owner_all);
  }

  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(dir_ / (tool + ".calls"))) return out;
    std::istringstream records(read_text(dir_ / (tool + ".calls")));
    for (std::string record; std::getline(records, record, '\036');) {
      std::vector<std::string> args;
      std::istringstream fields(record);
      for (std::string arg; std::getline(fields, arg, '\0');) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }

  ScreenSource make_screen() {
    return ScreenSource(*tracker_,
                        ScreenSourceOptions{dir_ / "captures", {}, testing::average_hash});
  }

  TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path bin_ = tmp_ / "bin";
  ScopedEnv path_{"PATH", testing::controlled_path(bin_, {"cat", "cp", "sleep", "basename"})};
  ScopedEnv fake_{"FAKE", dir_.string()};
  Config config_;
  ManualClock clock_{Instant{} + std::chrono::hours(24 * 365 * 56)};
  std::unique_ptr<ActiveAppTracker> tracker_;
};

TEST_F(MacDesktopToolsTest, AsksSystemEventsForTheFrontAppAndItsWindow) {
  const ActiveApp active = tracker_->get_active_app();
  EXPECT_EQ(active.app, "Safari");
  EXPECT_EQ(active.title, "Inbox \xe2\x80\x94 Ada");
  const auto asked = calls("osascript");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (std::vector<std::string>{"-e", kFrontAppScript}));
  ASSERT_EQ(asked[1].size(), 2u);
  EXPECT_EQ(asked[1][0], "-e");
  EXPECT_NE(asked[1][1].find("name of front window of frontProcess"), std::string::npos);
  EXPECT_NE(asked[1][1].find("(count of windows of frontProcess) > 0"), std::string::npos);
}

TEST_F(MacDesktopToolsTest, MissingToolsAreNamedOnceAndGiveNothing) {
  fs::remove(bin_ / "osascript");
  fs::remove(bin_ / "pbpaste");
  fs::remove(bin_ / "screencapture");
  LogCapture log;
  ClipboardSource clipboard(*tracker_);
  ScreenSource screen = make_screen();
  for (int i = 0; i < 3; ++i) {
    const ActiveApp active = tracker_->get_active_app();
    EXPECT_EQ(active.app, "Unknown");
    EXPECT_EQ(active.title, "");
    EXPECT_FALSE(clipboard.collect_clipboard());
    EXPECT_FALSE(screen.capture_screenshot_if_changed());
  }
  const std::string text = log.text();
  for (const char* line : {"WARNING osascript not found", "WARNING pbpaste not found",
                           "WARNING screencapture not found"}) {
    const std::size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "said once: " << line;
  }
  EXPECT_EQ(screen.permission(), ScreenPermission::kUnknown) << "a missing tool is no denial";
}

TEST_F(MacDesktopToolsTest, AHugeClipboardIsReadWithinItsCapAndCut) {
  std::string huge(8 << 20, 'a');
  huge.replace(0, 5, "\n\n  b");
  write_text(dir_ / "clipboard", huge);
  ClipboardSource clipboard(*tracker_);
  const std::optional<Observation> copied = clipboard.collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "b" + std::string(499, 'a'));
  EXPECT_EQ(calls("pbpaste").size(), 1u);
}

TEST_F(MacDesktopToolsTest, APasteboardMarkedConcealedOrTransientIsNotRecorded) {
  ClipboardSource clipboard(*tracker_);
  write_text(dir_ / "clipboard", "hunter2-correct-horse");
  write_text(dir_ / "types",
             "public.utf8-plain-text\nNSStringPboardType\norg.nspasteboard.ConcealedType\n");
  EXPECT_FALSE(clipboard.collect_clipboard());
  write_text(dir_ / "clipboard", "one-time code 482913");
  write_text(dir_ / "types", "org.nspasteboard.TransientType\npublic.utf8-plain-text\n");
  EXPECT_FALSE(clipboard.collect_clipboard());
  write_text(dir_ / "clipboard", "harbour at ten");
  write_text(dir_ / "types", "public.utf8-plain-text\nNSStringPboardType\n");
  EXPECT_TRUE(clipboard.collect_clipboard());

  // The pasteboard's types, asked of AppKit through JavaScript for Automation.
  std::vector<std::vector<std::string>> listed;
  for (const auto& call : calls("osascript")) {
    if (!call.empty() && call[0] == "-l") listed.push_back(call);
  }
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_EQ(listed[0].size(), 4u);
  EXPECT_EQ(std::vector<std::string>(listed[0].begin(), listed[0].begin() + 3),
            (std::vector<std::string>{"-l", "JavaScript", "-e"}));
  EXPECT_NE(listed[0][3].find("$.NSPasteboard.generalPasteboard.types"), std::string::npos);
}

TEST_F(MacDesktopToolsTest, CapturesSilentlyWithTheCursorIntoAPrivateFile) {
  ScreenSource screen = make_screen();
  const std::optional<Observation> shot = screen.capture_screenshot_if_changed();
  ASSERT_TRUE(shot);
  EXPECT_EQ(read_text(shot->image_path), read_text(dir_ / "real.png"));
  const auto captured = calls("screencapture");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], (std::vector<std::string>{"-x", "-C", shot->image_path.string()}));
  EXPECT_FALSE(screen.capture_screenshot_if_changed()) << "the same screen again";
  EXPECT_EQ(calls("screencapture").size(), 2u);
}

TEST_F(MacDesktopToolsTest, ADeniedCaptureNotifiesOnceAndRetriesAfterAMinute) {
  write_text(dir_ / "mode", "tiny");
  ScreenSource screen = make_screen();
  EXPECT_FALSE(screen.capture_screenshot_if_changed());
  clock_.advance(std::chrono::seconds(30));
  EXPECT_FALSE(screen.capture_screenshot_if_changed());
  EXPECT_EQ(calls("screencapture").size(), 1u);
  clock_.advance(std::chrono::seconds(30));
  EXPECT_FALSE(screen.capture_screenshot_if_changed());
  EXPECT_EQ(calls("screencapture").size(), 2u);
  std::vector<std::vector<std::string>> notified;
  for (const auto& call : calls("osascript")) {
    if (call.size() == 2 && call[1].find("display notification") != std::string::npos) {
      notified.push_back(call);
    }
  }
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0], (std::vector<std::string>{"-e", kNotificationScript}));
  EXPECT_EQ(screen.permission(), ScreenPermission::kDenied);
}

TEST_F(MacDesktopToolsTest, AHangingCaptureIsKilledAtItsTimeLimitAndItsFileDeleted) {
  write_text(dir_ / "mode", "hang");
  LogCapture log;
  ScreenSource screen = make_screen();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(screen.capture_screenshot_if_changed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(log.text().find("WARNING screencapture timed out"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "captures"));
  EXPECT_EQ(screen.permission(), ScreenPermission::kUnknown);
}

TEST_F(MacDesktopToolsTest, ACaptureCancelledByTheStoppingMonitorIsNoDenial) {
  SystemProcessRunner runner;
  ActiveAppTracker tracker(std::make_unique<MacDesktopTools>(runner), config_, clock_);
  ScreenSource screen(tracker, ScreenSourceOptions{dir_ / "captures", dir_ / "state.json",
                                                   testing::average_hash});
  runner.cancel_all();
  LogCapture log;
  EXPECT_FALSE(screen.capture_screenshot_if_changed());
  EXPECT_EQ(screen.permission(), ScreenPermission::kUnknown);
  EXPECT_EQ(read_screen_recording_state(dir_ / "state.json")->state, ScreenPermission::kUnknown);
  EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
  EXPECT_TRUE(fs::is_empty(dir_ / "captures"));
}

// Without a display, or with one that cannot be opened, each probe finds nothing
// and the missing piece is named once.
TEST(DesktopToolsFallback, MissingPiecesAreNamedOnceAndProbesFindNothing) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<DesktopTools>()> make;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no display",
       [] { return make_desktop_tools(system_process_runner()); },
       {"WARNING No X11 display (DISPLAY is not set) \xe2\x80\x94 the active-window, clipboard "
        "and screenshot probes are off"}},
#if defined(HALVORA_HAVE_XCB)
      {"an X display that is not there",
       [] { return make_x11_desktop_tools(":4093", system_process_runner()); },
       {"WARNING cannot open the X display :4093 \xe2\x80\x94 the active-window, clipboard and "
        "screenshot probes are off"}},
#endif
  };
  TempDir tmp;
  ScopedEnv path("PATH", (tmp / "empty-bin").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    ManualClock clock{Instant{}};
    ActiveAppTracker tracker(c.make(), config, clock);
    ClipboardSource clipboard(tracker);
    ScreenSource screen(tracker, ScreenSourceOptions{tmp / "captures", {}, testing::average_hash});
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
      const ActiveApp active = tracker.get_active_app();
      EXPECT_EQ(active.app, "Unknown");
      EXPECT_EQ(active.title, "");
      EXPECT_FALSE(clipboard.collect_clipboard());
      EXPECT_FALSE(screen.capture_screenshot_if_changed());
      clock.advance(std::chrono::seconds(61));
    }
    for (const std::string& warning : c.warnings) {
      const std::size_t first = log.text().find(warning);
      EXPECT_NE(first, std::string::npos) << warning << "\n" << log.text();
      EXPECT_EQ(log.text().find(warning, first + 1), std::string::npos) << warning;
    }
    EXPECT_EQ(screen.permission(), ScreenPermission::kUnknown);
  }
}

}  // namespace
}  // namespace halvora
