// The X11 backend against a real private display (Xvfb): real xterm
// windows, a real clipboard owner (xclip, or a small owner of our own),
// real captures of the screen's pixels. A machine that cannot start the
// display fails these tests with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/core/config.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
#include "halvora/observations/sources/perceptual_hash.hpp"
#include "halvora/observations/sources/screen_source.hpp"
#include "halvora/platform/clock.hpp"
#include "tests/support/images.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Xvfb;
using testing::XvfbOptions;
using testing::LogCapture;

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(XvfbOptions options) {
    clipboard_.reset();
    screen_.reset();
    tracker_.reset();
    xvfb_.reset();
    try {
      xvfb_ = std::make_unique<Xvfb>(std::move(options));
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    display_.emplace("DISPLAY", xvfb_->display());
    tracker_ = std::make_unique<ActiveAppTracker>(
        make_x11_desktop_tools(xvfb_->display(), system_process_runner()), config_,
        system_clock());
    ScreenSourceOptions options_for_screen;
    options_for_screen.capture_dir = tmp_ / "captures";
    options_for_screen.state_file = tmp_ / "screen_recording.json";
    options_for_screen.pixel_hasher = [this](const BgrxPixels& pixels) {
      ++hashes_;
      return perceptual_hash(pixels);
    };
    screen_ = std::make_unique<ScreenSource>(*tracker_, std::move(options_for_screen));
    clipboard_ = std::make_unique<ClipboardSource>(*tracker_);
  }

  // A new front window, and the Observer's probe at the start of a cycle.
  std::unique_ptr<ChildProcess> bring_up(const std::string& title) {
    std::string window;
    auto xterm = xvfb_->open_window(title, &window);
    xvfb_->activate(window);
    static_cast<void>(tracker_->active_app());
    return xterm;
  }

  TempDir tmp_;
  Config config_;
  std::unique_ptr<Xvfb> xvfb_;
  std::optional<ScopedEnv> display_;
  std::unique_ptr<ActiveAppTracker> tracker_;
  std::unique_ptr<ScreenSource> screen_;
  std::unique_ptr<ClipboardSource> clipboard_;
  int hashes_ = 0;  // captures made and hashed
};

bool is_jpeg(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[3] = {};
  return in.read(head, 3) && head[0] == '\xff' && head[1] == '\xd8' && head[2] == '\xff';
}

TEST_F(X11DesktopTest, TheFrontWindowAndTheClipboardAreRead) {
  const auto window = bring_up("Quarterly plan \xe2\x80\x94 draft");
  const ActiveApp active = tracker_->get_active_app();
  EXPECT_EQ(active.app, "xterm");
  EXPECT_EQ(active.title, "Quarterly plan \xe2\x80\x94 draft");

  xvfb_->set_clipboard("  Notes for Bea: harbour at ten\n");
  const std::optional<Observation> copied = clipboard_->collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "Notes for Bea: harbour at ten");
}

TEST_F(X11DesktopTest, AnUnchangedScreenIsDroppedAfterTheFirstAndANewWindowIsKept) {
  const std::optional<Observation> first = screen_->capture_screenshot_if_changed();
  ASSERT_TRUE(first);
  EXPECT_TRUE(screen_->screen_recording_granted());
  EXPECT_TRUE(is_jpeg(first->image_path)) << "written once, as the vision model takes it";
  EXPECT_EQ(read_screen_recording_state(tmp_ / "screen_recording.json")->state,
            ScreenPermission::kGranted);

  // The display says nothing was drawn: no capture, no hash.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(screen_->capture_screenshot_if_changed());
  EXPECT_EQ(hashes_, 1);

  const auto window = bring_up("Harbour trip");
  const std::optional<Observation> after = screen_->capture_screenshot_if_changed();
  ASSERT_TRUE(after) << "a large new window is a new screen";
  EXPECT_NE(after->image_path, first->image_path);
  EXPECT_TRUE(fs::exists(first->image_path)) << "the receiver owns returned files";
}

// Without MIT-SHM the screen comes by a plain request; without DAMAGE
// every capture is made and hashed, and the hash alone drops the same
// screen, as before.
TEST_F(X11DesktopTest, WithoutSharedMemoryOrDamageTheScreenIsStillCaptured) {
  start({.without_extensions = {"MIT-SHM", "DAMAGE"}});
  ASSERT_TRUE(screen_->capture_screenshot_if_changed());
  EXPECT_FALSE(screen_->capture_screenshot_if_changed());
  EXPECT_EQ(hashes_, 2);
  const auto window = bring_up("Harbour trip");
  EXPECT_TRUE(screen_->capture_screenshot_if_changed());
}

// Screens the probe will not hold: one warning naming why, no capture, no
// file; the other probes go on.
TEST_F(X11DesktopTest, ATooLargeOrUnusualScreenIsRefusedWithOneWarning) {
  struct Case {
    const char* screen;
    const char* reason;
  } cases[] = {
      // Just over the limit (an 8K display's pixels): a 16k x 16k root is
      // refused the same way, by its size, before anything is allocated.
      {"7696x4320x24", "the screen is 7696x4320, more than the 33177600 pixels"},
      {"1280x800x16", "the screen's pixels are 16-bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    start({.screen = c.screen, .without_extensions = {}});
    LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(screen_->capture_screenshot_if_changed());
    EXPECT_EQ(hashes_, 0);
    const std::string text = log.text();
    const std::size_t warned = text.find(c.reason);
    EXPECT_NE(warned, std::string::npos) << text;
    EXPECT_EQ(text.find(c.reason, warned + 1), std::string::npos) << text;
    EXPECT_TRUE(!fs::exists(tmp_ / "captures") || fs::is_empty(tmp_ / "captures"));
    const auto window = bring_up("Harbour trip");
    EXPECT_EQ(tracker_->get_active_app().title, "Harbour trip");
  }
}

// The X server killed mid-run: one warning, then nothing is asked of it
// again; collection itself goes on.
TEST_F(X11DesktopTest, ADisplayThatGoesAwayIsOneWarningAndThenQuiet) {
  const auto window = bring_up("Harbour trip");
  ASSERT_TRUE(screen_->capture_screenshot_if_changed());
  xvfb_->kill();
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    const ActiveApp active = tracker_->get_active_app();
    EXPECT_EQ(active.app, "Unknown");
    EXPECT_FALSE(clipboard_->collect_clipboard());
    EXPECT_FALSE(screen_->capture_screenshot_if_changed());
  }
  const std::string warning = "The X display went away";
  const std::size_t first = log.text().find(warning);
  EXPECT_NE(first, std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(warning, first + 1), std::string::npos) << log.text();
  EXPECT_EQ(hashes_, 1);
}

TEST_F(X11DesktopTest, APrivateWindowInFrontKeepsTheScreenAndClipboardOut) {
  const auto private_window = bring_up("Bank \xe2\x80\x94 Mozilla Firefox Private Browsing");
  xvfb_->set_clipboard("IBAN DE02 1203 0000 0000 2020 51");
  EXPECT_FALSE(clipboard_->collect_clipboard());
  EXPECT_FALSE(screen_->capture_screenshot_if_changed());
  EXPECT_FALSE(fs::exists(tmp_ / "captures") && !fs::is_empty(tmp_ / "captures"));

  // Away from the private window, the text copied there stays unrecorded.
  const auto normal_window = bring_up("Harbour trip");
  EXPECT_FALSE(clipboard_->collect_clipboard());
  EXPECT_TRUE(screen_->capture_screenshot_if_changed());
  xvfb_->set_clipboard("harbour at ten");
  ASSERT_TRUE(clipboard_->collect_clipboard());

  // A private application (here the terminal itself) counts as well.
  config_.PRIVATE_APPS = {"XTerm"};
  static_cast<void>(tracker_->active_app());
  xvfb_->set_clipboard("another secret");
  EXPECT_FALSE(clipboard_->collect_clipboard());
  EXPECT_FALSE(screen_->capture_screenshot_if_changed());
}

// A server that stops answering (stopped, wedged) costs each probe its time
// limit and says so; once it answers again, so do the probes.
TEST_F(X11DesktopTest, AServerThatStopsAnsweringCostsEachProbeItsTimeLimit) {
  ActiveAppTracker desktop(make_x11_desktop_tools(xvfb_->display(), system_process_runner(),
                                                  {.timeout = std::chrono::milliseconds(300)}),
                           config_, system_clock());
  ClipboardSource clipboard(desktop);
  ScreenSource screen(desktop, ScreenSourceOptions{tmp_ / "paused", {}, {}, {}, {}});
  const auto window = bring_up("Harbour trip");
  xvfb_->set_clipboard("harbour at ten");

  xvfb_->pause();
  LogCapture log;
  EXPECT_EQ(desktop.get_active_app().app, "Unknown");
  EXPECT_FALSE(clipboard.collect_clipboard());
  EXPECT_FALSE(screen.capture_screenshot_if_changed());
  xvfb_->resume();

  const std::string text = log.text();
  EXPECT_NE(text.find("Failed to get active app name: the X display did not answer in time"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Clipboard collection failed: the X display did not answer in time"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X11 capture timed out"), std::string::npos) << text;

  EXPECT_EQ(desktop.get_active_app().title, "Harbour trip");
  const std::optional<Observation> copied = clipboard.collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "harbour at ten");
  EXPECT_TRUE(screen.capture_screenshot_if_changed());
}

// Between two polls the user goes to a private window, copies there and
// comes back: the display told of the switch as it happened.
TEST_F(X11DesktopTest, ATextCopiedInAPrivateWindowBetweenPollsIsNotRecorded) {
  const auto normal = bring_up("Harbour trip");
  xvfb_->set_clipboard("harbour at ten");
  ASSERT_TRUE(clipboard_->collect_clipboard());

  std::string private_id;
  const auto private_window =
      xvfb_->open_window("Bank \xe2\x80\x94 Mozilla Firefox Private Browsing", &private_id);
  std::string normal_id;
  const auto other = xvfb_->open_window("Notes", &normal_id);
  xvfb_->activate(private_id);
  xvfb_->set_clipboard("IBAN DE02 1203 0000 0000 2020 51");
  xvfb_->activate(normal_id);
  EXPECT_FALSE(clipboard_->collect_clipboard());
  EXPECT_FALSE(clipboard_->collect_clipboard()) << "and not later either";

  // A window of a private application that owns the clipboard keeps it
  // private wherever the user is.
  xvfb_->set_clipboard("correct horse battery", {}, "Bank \xe2\x80\x94 Incognito");
  EXPECT_FALSE(clipboard_->collect_clipboard());
  xvfb_->set_clipboard("lunch at one", {}, "Notes");
  EXPECT_TRUE(clipboard_->collect_clipboard());
}

// Large clipboards come in INCR transfers: the part the source reads is
// kept, the rest read and dropped, and the owner is left free to serve the
// next request. One that never answers costs the time limit, no more.
TEST_F(X11DesktopTest, IncrementalAndHungClipboardOwnersAreBounded) {
  const auto window = bring_up("Harbour trip");
  struct Case {
    std::vector<std::string> options;
    std::string text;
    std::size_t expected_chars;
  } cases[] = {
      {{"--incr"}, "harbour at ten, pier four", 25},
      {{"--incr", "--repeat=5000"}, "0123456789abcdef ", ClipboardSource::kMaxChars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    xvfb_->own_clipboard(c.options, c.text);
    for (int poll = 0; poll < 2; ++poll) {
      const std::optional<Observation> copied = clipboard_->collect_clipboard();
      ASSERT_TRUE(copied);
      EXPECT_EQ(copied->text.size(), c.expected_chars);
      EXPECT_EQ(copied->text.substr(0, 10), c.text.substr(0, 10));
    }
  }

  ActiveAppTracker impatient(
      make_x11_desktop_tools(xvfb_->display(), system_process_runner(),
                             {.timeout = std::chrono::milliseconds(300)}),
      config_, system_clock());
  ClipboardSource clipboard(impatient);
  xvfb_->own_clipboard({"--silent"}, "never sent");
  LogCapture log;
  EXPECT_FALSE(clipboard.collect_clipboard());
  EXPECT_NE(log.text().find("Clipboard collection failed: the clipboard's owner did not answer"),
            std::string::npos)
      << log.text();
}

TEST_F(X11DesktopTest, AClipboardMarkedByAPasswordManagerIsNotRecorded) {
  const auto window = bring_up("Bank \xe2\x80\x94 sign in");
  // KeePassXC and Bitwarden offer the hint beside the text; some write the
  // target's newer name.
  xvfb_->set_clipboard("hunter2-correct-horse", {"x-kde-passwordManagerHint"});
  EXPECT_FALSE(clipboard_->collect_clipboard());
  xvfb_->set_clipboard("482913", {"text/x-kde-passwordManagerHint"});
  EXPECT_FALSE(clipboard_->collect_clipboard());

  // A clipboard manager that keeps the password once its owner is gone
  // offers it unmarked: still not recorded.
  xvfb_->set_clipboard("hunter2-correct-horse");
  EXPECT_FALSE(clipboard_->collect_clipboard());

  xvfb_->set_clipboard("harbour at ten", {"text/html"});
  const std::optional<Observation> copied = clipboard_->collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "harbour at ten");
}

}  // namespace
}  // namespace halvora
