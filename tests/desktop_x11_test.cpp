// The X11 backend against a real private display (Xvfb): real xterm
// windows, the real clipboard through xclip, real screenshots with
// ImageMagick's import. A machine that cannot start the display fails these
// tests with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "halvora/core/config.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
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

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      xvfb_ = std::make_unique<Xvfb>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    display_.emplace("DISPLAY", xvfb_->display());
    tracker_ = std::make_unique<ActiveAppTracker>(
        std::make_unique<X11DesktopTools>(system_process_runner()), config_, system_clock());
    screen_ = std::make_unique<ScreenSource>(
        *tracker_, ScreenSourceOptions{tmp_ / "captures", tmp_ / "screen_recording.json",
                                       testing::average_hash});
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
};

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
  EXPECT_TRUE(testing::average_hash(first->image_path).ok()) << "a real PNG of the screen";
  EXPECT_EQ(read_screen_recording_state(tmp_ / "screen_recording.json")->state,
            ScreenPermission::kGranted);

  EXPECT_FALSE(screen_->capture_screenshot_if_changed()) << "nothing changed";

  const auto window = bring_up("Harbour trip");
  const std::optional<Observation> after = screen_->capture_screenshot_if_changed();
  ASSERT_TRUE(after) << "a large new window is a new screen";
  EXPECT_NE(after->image_path, first->image_path);
  EXPECT_TRUE(fs::exists(first->image_path)) << "the receiver owns returned files";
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
