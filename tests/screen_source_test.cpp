// The desktop sources over an in-memory desktop: the screenshot's sameness
// check, its permission state machine, private windows, and the clipboard's
// text and identity rules. The tools themselves are tested in
// desktop_tools_test.cpp and desktop_x11_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvora/base/digest.hpp"
#include "halvora/core/config.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/screen_source.hpp"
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
using testing::TempDir;
using testing::write_text;

// What the desktop answers, set by each test; captures write `image`.
class FakeDesktop final : public DesktopTools {
 public:
  ToolAnswer app{ToolStatus::kOk, "Safari\n", {}};
  ToolAnswer title{ToolStatus::kOk, "Inbox\n", {}};
  ToolAnswer clipboard{ToolStatus::kOk, "", {}};
  ToolAnswer formats{ToolStatus::kOk, "TARGETS\nUTF8_STRING\n", {}};
  std::vector<std::chrono::milliseconds> format_limits;  // one per listing
  std::function<void()> while_reading;                   // inside each text read
  // Written by each capture; nullopt: no file. Or the capture times out.
  std::optional<std::string> image;
  bool capture_times_out = false;
  int captures = 0;
  int notifications = 0;
  int app_probes = 0;

  ToolAnswer active_app_name() override {
    ++app_probes;
    return app;
  }
  ToolAnswer active_window_title() override { return title; }
  ToolAnswer clipboard_text() override {
    if (while_reading) while_reading();
    return clipboard;
  }
  ToolAnswer clipboard_types(std::chrono::milliseconds limit) override {
    format_limits.push_back(limit);
    return formats;
  }
  ToolAnswer capture_screen(const fs::path& png) override {
    ++captures;
    if (image) write_text(png, *image);
    if (capture_times_out) return {ToolStatus::kTimedOut, {}, "screencapture timed out"};
    return {ToolStatus::kOk, {}, {}};
  }
  void notify_capture_denied() override { ++notifications; }
  CaptureTraits capture_traits() const override { return MacDesktopTools(dummy_).capture_traits(); }

 private:
  struct NoRunner final : ProcessRunner {
    ProcessResult run(const ProcessRequest&) override { return {}; }
  };
  mutable NoRunner dummy_;
};

class DesktopSourcesTest : public ::testing::Test {
 protected:
  DesktopSourcesTest() {
    auto fake = std::make_unique<FakeDesktop>();
    desktop_ = fake.get();
    desktop_->image = testing::noise_png(64, 64);
    tracker_ = std::make_unique<ActiveAppTracker>(std::move(fake), config_, clock_);
  }

  ScreenSource& screen() {
    if (!screen_) {
      screen_ = std::make_unique<ScreenSource>(
          *tracker_, ScreenSourceOptions{tmp_ / "captures", tmp_ / "screen_recording.json",
                                         [this](const fs::path&) -> Result<std::uint64_t> {
                                           ++hashes_;
                                           if (!next_hash_) return Error{"cannot decode", {}};
                                           return *next_hash_;
                                         }});
    }
    return *screen_;
  }

  std::optional<Observation> capture(std::optional<std::uint64_t> hash) {
    next_hash_ = hash;
    return screen().capture_screenshot_if_changed();
  }

  std::size_t files_in_captures() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp_ / "captures", ec)) {
      static_cast<void>(entry);
      ++count;
    }
    return count;
  }

  std::string state_in_file() const {
    return std::string(
        permission_name(read_screen_recording_state(tmp_ / "screen_recording.json").value().state));
  }

  TempDir tmp_;
  Config config_;
  ManualClock clock_{Instant{} + std::chrono::hours(24 * 365 * 56)};
  FakeDesktop* desktop_ = nullptr;
  std::unique_ptr<ActiveAppTracker> tracker_;
  std::unique_ptr<ScreenSource> screen_;
  std::optional<std::uint64_t> next_hash_;
  int hashes_ = 0;
};

using ScreenSourceTest = DesktopSourcesTest;

TEST_F(ScreenSourceTest, FirstCaptureIsReturnedWithItsImageAndTimeOfDayKey) {
  testing::ScopedTimeZone utc("UTC");
  clock_.set(*parse_iso_instant("2026-04-06T09:31:07+00:00"));
  const std::optional<Observation> shot = capture(0x0);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->source, "screenshot");
  EXPECT_EQ(shot->sender, "screen");
  EXPECT_EQ(shot->text, "(pending vision description)");
  EXPECT_EQ(shot->timestamp, "2026-04-06T09:31:07");
  EXPECT_EQ(shot->id_key, "screen-093107");
  EXPECT_TRUE(fs::exists(shot->image_path));
  EXPECT_EQ(shot->image_path.parent_path(), tmp_ / "captures");
  EXPECT_EQ(fs::status(tmp_ / "captures").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(screen().screen_recording_granted());
}

TEST_F(ScreenSourceTest, ACaptureUnder8BitsFromTheLastKeptOneIsDroppedAndItsFileDeleted) {
  struct Case {
    std::uint64_t hash;
    bool kept;
  } cases[] = {
      {0b0111'1111, false},  // 7 bits from the first: dropped
      {0b1111'1111, true},   // 8 bits from the first: new, and now the last kept
      {0b1111'1110, false},  // 1 bit from the last kept
      // 7 bits from the last kept, though 8 from the capture just dropped:
      // drift is measured against what was returned, not what was seen.
      {0x7fff, false},
  };
  ASSERT_TRUE(capture(0x0));
  for (const Case& c : cases) {
    const std::optional<Observation> shot = capture(c.hash);
    EXPECT_EQ(shot.has_value(), c.kept) << std::hex << c.hash;
    EXPECT_EQ(files_in_captures(), c.kept ? 2u : 1u) << "a dropped capture's file is deleted";
    if (shot) fs::remove(shot->image_path);
  }
}

TEST_F(ScreenSourceTest, AFailedHashKeepsTheCaptureAndSaysSo) {
  LogCapture log;
  ASSERT_TRUE(capture(0x0));
  EXPECT_TRUE(capture(std::nullopt)) << "returned without a comparison";
  EXPECT_NE(log.text().find("Perceptual-hash comparison failed, continuing without it: cannot "
                            "decode"),
            std::string::npos);
  EXPECT_FALSE(capture(0x1)) << "the last kept hash is still the first one";
}

TEST_F(ScreenSourceTest, DeniedPermissionWarnsOnceRetriesAfterAMinuteAndRecovers) {
  LogCapture log;
  const std::string warning =
      "Screen Recording permission not granted \xe2\x80\x94 screenshots disabled. Grant in "
      "System Settings \xe2\x86\x92 Privacy & Security \xe2\x86\x92 Screen Recording.";
  static_cast<void>(screen());
  EXPECT_EQ(state_in_file(), "unknown") << "a new process knows nothing yet";

  desktop_->image = std::string(200, 'x');  // the almost empty image of a denied capture
  EXPECT_FALSE(capture(0x0));
  EXPECT_EQ(desktop_->captures, 1);
  EXPECT_EQ(desktop_->notifications, 1);
  EXPECT_EQ(screen().permission(), ScreenPermission::kDenied);
  EXPECT_EQ(state_in_file(), "denied");
  EXPECT_EQ(files_in_captures(), 0u) << "the tiny image is deleted";

  clock_.advance(std::chrono::seconds(59));
  EXPECT_FALSE(capture(0x0));
  EXPECT_EQ(desktop_->captures, 1) << "no capture within 60 seconds of the denial";

  clock_.advance(std::chrono::seconds(1));
  desktop_->image.reset();  // this time nothing is written at all
  EXPECT_FALSE(capture(0x0));
  EXPECT_EQ(desktop_->captures, 2);
  EXPECT_EQ(desktop_->notifications, 1) << "one notification per process";

  clock_.advance(std::chrono::seconds(30));
  EXPECT_FALSE(capture(0x0));
  EXPECT_EQ(desktop_->captures, 2) << "the 60 seconds restart at each denial";

  clock_.advance(std::chrono::seconds(30));
  desktop_->image = testing::noise_png(64, 64);
  EXPECT_TRUE(capture(0x0));
  EXPECT_TRUE(screen().screen_recording_granted());
  EXPECT_EQ(state_in_file(), "granted");

  std::size_t warnings = 0;
  for (std::size_t at = log.text().find(warning); at != std::string::npos;
       at = log.text().find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_NE(
      log.text().find("INFO Screen Recording permission confirmed \xe2\x80\x94 screenshots active"),
      std::string::npos);
}

TEST_F(ScreenSourceTest, BadCapturesLeaveNoFileBehind) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> setup;
    const char* log;
    ScreenPermission state;
  } cases[] = {
      {"timed out", [](FakeDesktop& d) { d.capture_times_out = true; }, "screencapture timed out",
       ScreenPermission::kUnknown},
      {"not a PNG", [](FakeDesktop& d) { d.image = std::string(4096, 'J'); },
       "Screen capture is not a PNG image (4096 bytes); dropped", ScreenPermission::kUnknown},
      {"zero bytes", [](FakeDesktop& d) { d.image = ""; },
       "Screen Recording permission not granted", ScreenPermission::kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_.reset();
    desktop_->image = testing::noise_png(64, 64);
    desktop_->capture_times_out = false;
    c.setup(*desktop_);
    LogCapture log;
    EXPECT_FALSE(capture(0x0));
    EXPECT_EQ(files_in_captures(), 0u);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_EQ(screen().permission(), c.state);
  }
  EXPECT_EQ(hashes_, 0) << "nothing bad reaches the hash";
}

TEST_F(ScreenSourceTest, LeftoverCapturesOfAnEarlierProcessAreRemoved) {
  write_text(tmp_ / "captures" / "capture-0123456789abcdef-4.png", "old");
  write_text(tmp_ / "captures" / "notes.txt", "not ours");
  static_cast<void>(screen());
  EXPECT_FALSE(fs::exists(tmp_ / "captures" / "capture-0123456789abcdef-4.png"))
      << "gone before any capture: this process may take none";
  EXPECT_TRUE(fs::exists(tmp_ / "captures" / "notes.txt"));
  const std::optional<Observation> shot = capture(0x0);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(fs::exists(tmp_ / "captures" / "notes.txt"));
}

TEST(ScreenRecordingState, ReadsWhatTheMonitorWroteAndNothingElse) {
  TempDir tmp;
  const fs::path file = tmp / "screen_recording.json";
  EXPECT_FALSE(read_screen_recording_state(file));
  ASSERT_TRUE(write_screen_recording_state(file, ScreenPermission::kDenied,
                                           *parse_iso_instant("2026-04-06T09:31:07Z")));
  EXPECT_EQ(read_text(file),
            "{\n  \"state\": \"denied\",\n  \"updated\": \"2026-04-06T09:31:07+00:00\"\n}");
  const auto record = read_screen_recording_state(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, ScreenPermission::kDenied);
  EXPECT_EQ(record->updated, "2026-04-06T09:31:07+00:00");
  for (const char* bad : {"", "{", "[]", "{\"state\": \"maybe\"}", "{\"state\": 1}"}) {
    write_text(file, bad);
    EXPECT_FALSE(read_screen_recording_state(file)) << bad;
  }
}

// --- the front window --------------------------------------------------------

using ActiveAppTrackerTest = DesktopSourcesTest;

TEST_F(ActiveAppTrackerTest, AnswersAreCleanedAndFailuresKeepTheDefaults) {
  struct Case {
    ToolAnswer app;
    ToolAnswer title;
    std::string want_app;
    std::string want_title;
  } cases[] = {
      {{ToolStatus::kOk, "Safari\n", {}},
       {ToolStatus::kOk, "Inbox (3)\n", {}},
       "Safari",
       "Inbox (3)"},
      {{ToolStatus::kOk, "  \n", {}}, {ToolStatus::kOk, "", {}}, "Unknown", ""},
      {{ToolStatus::kTimedOut, {}, "osascript timed out"},
       {ToolStatus::kMissing, {}, "osascript not found"},
       "Unknown",
       ""},
      {{ToolStatus::kFailed, "junk", "exit 1"},
       {ToolStatus::kFailed, "junk", "exit 1"},
       "Unknown",
       ""},
      // Hostile titles: bad bytes, escapes and line breaks never reach a log line.
      {{ToolStatus::kOk, "Ed\x1b[31mitor", {}},
       {ToolStatus::kOk, "a\xff\xfe b\n\tc\r\x07", {}},
       "Ed [31mitor",
       "a\xef\xbf\xbd\xef\xbf\xbd b c"},
  };
  for (const Case& c : cases) {
    desktop_->app = c.app;
    desktop_->title = c.title;
    const ActiveApp active = tracker_->get_active_app();
    EXPECT_EQ(active.app, c.want_app);
    EXPECT_EQ(active.title, c.want_title);
  }
}

TEST_F(ActiveAppTrackerTest, ATimeoutIsLoggedUnderItsOwnName) {
  LogCapture log;
  desktop_->app = {ToolStatus::kTimedOut, {}, "osascript timed out"};
  desktop_->title = {ToolStatus::kTimedOut, {}, "osascript timed out"};
  static_cast<void>(tracker_->get_active_app());
  EXPECT_NE(log.text().find("ERROR Failed to get active app name: osascript timed out"),
            std::string::npos);
  EXPECT_NE(log.text().find("ERROR Failed to get window title: osascript timed out"),
            std::string::npos);
}

TEST_F(ActiveAppTrackerTest, SourcesReuseTheCycleAnswerWhileFresh) {
  static_cast<void>(tracker_->active_app());
  static_cast<void>(tracker_->current());
  EXPECT_EQ(desktop_->app_probes, 1);
  clock_.advance(ActiveAppTracker::kFresh);
  static_cast<void>(tracker_->current());
  EXPECT_EQ(desktop_->app_probes, 2);
}

// --- private windows ---------------------------------------------------------

using PrivateWindowTest = DesktopSourcesTest;

TEST_F(PrivateWindowTest, PrivateAppsAndTitlesAreRecognisedWithoutRegardToCase) {
  struct Case {
    const char* app;
    const char* title;
    bool is_private;
  } cases[] = {
      {"1Password", "Vault", true},
      {"keepassxc", "db.kdbx", true},  // a Linux process name
      {"Firefox", "News \xe2\x80\x94 Mozilla Firefox Private Browsing", true},
      {"Google Chrome", "New Tab - INCOGNITO", true},
      {"Microsoft Edge", "InPrivate - Bing", true},
      {"Safari", "Private notes for Friday", false},
      {"Password", "1Password", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracker_->is_private({c.app, c.title}), c.is_private) << c.app << " / " << c.title;
  }
  config_.PRIVATE_APPS.clear();
  config_.PRIVATE_TITLE_PATTERNS.clear();
  EXPECT_FALSE(tracker_->is_private({"1Password", "Incognito"}));
}

TEST_F(PrivateWindowTest, NothingIsCapturedOrRecordedAndThePrivateTextStaysUnrecorded) {
  ClipboardSource clipboard(*tracker_);
  LogCapture log;
  desktop_->app = {ToolStatus::kOk, "1Password", {}};
  desktop_->clipboard = {ToolStatus::kOk, "hunter2-correct-horse", {}};
  static_cast<void>(tracker_->active_app());  // the Observer's probe, start of cycle
  EXPECT_FALSE(clipboard.collect_clipboard());
  EXPECT_FALSE(capture(0x0));
  EXPECT_EQ(desktop_->captures, 0);
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(log.text().find("1Password"), std::string::npos);

  // The user switches away with the password still on the clipboard.
  clock_.advance(std::chrono::seconds(3));
  desktop_->app = {ToolStatus::kOk, "Safari", {}};
  static_cast<void>(tracker_->active_app());
  EXPECT_FALSE(clipboard.collect_clipboard()) << "first seen behind a private window";
  EXPECT_TRUE(capture(0x0));

  desktop_->clipboard = {ToolStatus::kOk, "meeting at ten", {}};
  const std::optional<Observation> copied = clipboard.collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "meeting at ten");
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

TEST_F(PrivateWindowTest, AClipboardAskOfAnEarlierCycleNeverStandsInForTheFrontWindow) {
  // Screenshots off, so nothing asks at the start of a cycle; cycles a
  // second apart (observe_interval: 1).
  ClipboardSource clipboard(*tracker_);
  desktop_->clipboard = {ToolStatus::kOk, "meeting at ten", {}};
  ASSERT_TRUE(clipboard.collect_clipboard());
  clock_.advance(std::chrono::seconds(1));
  desktop_->app = {ToolStatus::kOk, "1Password", {}};
  desktop_->clipboard = {ToolStatus::kOk, "hunter2-correct-horse", {}};
  EXPECT_FALSE(clipboard.collect_clipboard());
}

TEST_F(PrivateWindowTest, ATextCopiedBehindAPrivateWindowBeforeTheUserSwitchedBackStaysOut) {
  ClipboardSource clipboard(*tracker_);
  desktop_->clipboard = {ToolStatus::kOk, "meeting at ten", {}};
  static_cast<void>(tracker_->active_app());
  ASSERT_TRUE(clipboard.collect_clipboard());

  // A poll with the password manager in front, before anything is copied.
  clock_.advance(std::chrono::seconds(3));
  desktop_->app = {ToolStatus::kOk, "KeePassXC", {}};
  static_cast<void>(tracker_->active_app());
  EXPECT_FALSE(clipboard.collect_clipboard());

  // The user copies the password and is back in the browser by the next poll.
  clock_.advance(std::chrono::seconds(3));
  desktop_->app = {ToolStatus::kOk, "Firefox", {}};
  desktop_->clipboard.text = "hunter2-correct-horse";
  static_cast<void>(tracker_->active_app());
  EXPECT_FALSE(clipboard.collect_clipboard()) << "changed while a private window was in front";
  clock_.advance(std::chrono::seconds(3));
  static_cast<void>(tracker_->active_app());
  EXPECT_FALSE(clipboard.collect_clipboard()) << "and remembered";

  // Copied after a poll with an ordinary window in front: recorded.
  desktop_->clipboard.text = "lunch on friday";
  const std::optional<Observation> copied = clipboard.collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "lunch on friday");
}

// --- the clipboard -----------------------------------------------------------

using ClipboardSourceTest = DesktopSourcesTest;

TEST_F(ClipboardSourceTest, APasswordManagersMarkerKeepsTheTextOutForGood) {
  ClipboardSource clipboard(*tracker_);
  struct Case {
    const char* formats;
    bool marked;
  } cases[] = {
      {"TARGETS\nUTF8_STRING\nx-kde-passwordManagerHint\n", true},  // KeePassXC, Bitwarden
      {"TARGETS\r\nTEXT\r\n text/x-kde-passwordManagerHint \r\n", true},
      {"public.utf8-plain-text\norg.nspasteboard.ConcealedType", true},
      {"org.nspasteboard.TransientType\npublic.utf8-plain-text\n", true},
      {"TARGETS\nUTF8_STRING\nTEXT\n", false},
      {"public.utf8-plain-text\norg.nspasteboard.AutoGeneratedType\n", false},
      {"x-kde-passwordManagerHint-like\nmy-x-kde-passwordManagerHint\n", false},
      {"", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    desktop_->clipboard.text = "copied text " + std::to_string(n++);
    desktop_->formats.text = c.formats;
    EXPECT_EQ(clipboard.collect_clipboard().has_value(), !c.marked) << c.formats;
  }
  // A clipboard manager that keeps the text once the password manager has
  // gone offers it without the marker.
  desktop_->clipboard.text = "copied text 0";
  desktop_->formats.text = "TARGETS\nUTF8_STRING\n";
  EXPECT_FALSE(clipboard.collect_clipboard());
}

TEST_F(ClipboardSourceTest, FormatsAreListedForANewTextOnlyAndWithinTheProbesBudget) {
  ClipboardSource clipboard(*tracker_);
  LogCapture log;
  desktop_->clipboard.text = "harbour at ten";
  desktop_->while_reading = [&] { clock_.advance(std::chrono::seconds(4)); };
  ASSERT_TRUE(clipboard.collect_clipboard());
  ASSERT_TRUE(clipboard.collect_clipboard());
  ASSERT_EQ(desktop_->format_limits.size(), 1u) << "an unchanged text is not judged again";
  EXPECT_EQ(desktop_->format_limits[0], std::chrono::seconds(1)) << "what the read left";

  // A read that took the whole budget leaves no time to list the formats:
  // nothing is recorded, and the next poll decides.
  desktop_->clipboard.text = "lunch on friday";
  desktop_->while_reading = [&] { clock_.advance(ClipboardSource::kProbeBudget); };
  EXPECT_FALSE(clipboard.collect_clipboard());
  EXPECT_EQ(desktop_->format_limits.size(), 1u);
  desktop_->while_reading = nullptr;
  EXPECT_TRUE(clipboard.collect_clipboard());

  // A listing that timed out decides nothing either; one the clipboard's
  // owner refused has no marker.
  desktop_->clipboard.text = "third";
  desktop_->formats = {ToolStatus::kTimedOut, "", "xclip timed out"};
  EXPECT_FALSE(clipboard.collect_clipboard());
  desktop_->formats = {ToolStatus::kFailed, "", "Error: target TARGETS not available"};
  EXPECT_TRUE(clipboard.collect_clipboard());
  for (const char* line :
       {"ERROR Clipboard collection failed: no time left to list the clipboard's formats",
        "ERROR Clipboard collection failed: xclip timed out"}) {
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
}

TEST_F(ClipboardSourceTest, CredentialShapedTextsAreNeverRecorded) {
  register_secret("clipboard-test-model-key-0123");
  ClipboardSource clipboard(*tracker_);
  LogCapture log;
  const std::string texts[] = {
      "AKIAIOSFODNN7EXAMPLE",
      "export GITHUB_TOKEN=ghp_gJTeKdNnFRIBXuDL7DxtpYlSXpfKtHF4vUCs",
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(2000, 'b') + "\n",
      "the key is clipboard-test-model-key-0123, keep it safe",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlc2ln",
      // Beyond the part an observation keeps, in the same clipboard.
      std::string(600, 'a') + "\nxoxb-123456789012-1234567890123-AbCdEfGhIjKl",
  };
  for (const std::string& text : texts) {
    desktop_->clipboard.text = text;
    EXPECT_FALSE(clipboard.collect_clipboard()) << text;
  }
  EXPECT_TRUE(desktop_->format_limits.empty()) << "judged by its text alone";
  EXPECT_EQ(log.text().find("AKIA"), std::string::npos) << log.text();

  desktop_->clipboard.text = "https://github.com/halvora/halvora/pull/42?tab=files";
  EXPECT_TRUE(clipboard.collect_clipboard());
}


TEST_F(ClipboardSourceTest, TextIsTrimmedCutAndKeyedByItsDigest) {
  ClipboardSource clipboard(*tracker_);
  testing::ScopedTimeZone utc("UTC");
  clock_.set(*parse_iso_instant("2026-04-06T09:31:07.250000+00:00"));
  desktop_->clipboard = {ToolStatus::kOk, "  \n Lunch with Bea on Friday \n", {}};
  const std::optional<Observation> copied = clipboard.collect_clipboard();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->source, "clipboard");
  EXPECT_EQ(copied->sender, "clipboard");
  EXPECT_EQ(copied->text, "Lunch with Bea on Friday");
  EXPECT_EQ(copied->timestamp, "2026-04-06T09:31:07.250000");
  EXPECT_EQ(copied->id_key, "clip-" + md5_hex("Lunch with Bea on Friday").substr(0, 16));
  EXPECT_EQ(clipboard.collect_clipboard()->id_key, copied->id_key) << "same text, same key";

  const std::string long_a = std::string(500, 'a') + "first ending";
  const std::string long_b = std::string(500, 'a') + "second ending";
  desktop_->clipboard.text = long_a;
  const std::optional<Observation> a = clipboard.collect_clipboard();
  desktop_->clipboard.text = long_b;
  const std::optional<Observation> b = clipboard.collect_clipboard();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, std::string(500, 'a'));
  EXPECT_EQ(a->id_key, b->id_key);
}

TEST_F(ClipboardSourceTest, EmptyFailedAndHostileClipboards) {
  ClipboardSource clipboard(*tracker_);
  struct Case {
    ToolAnswer answer;
    std::optional<std::string> text;
  } cases[] = {
      {{ToolStatus::kOk, "", {}}, std::nullopt},
      {{ToolStatus::kOk, " \n\t \r\n", {}}, std::nullopt},
      {{ToolStatus::kFailed, "", "Error: target STRING not available"}, std::nullopt},
      // A failing tool's output still counts, as the tool gave it.
      {{ToolStatus::kFailed, "partial\n", "exit 1"}, "partial"},
      {{ToolStatus::kTimedOut, "", "pbpaste timed out"}, std::nullopt},
      {{ToolStatus::kMissing, "", "pbpaste not found"}, std::nullopt},
      // Binary bytes: control characters go, invalid UTF-8 is replaced.
      {{ToolStatus::kOk, std::string("\x89PNG\r\n\x1a\n\0\0\x01ok\xff", 14), {}},
       "\xef\xbf\xbdPNG\r\n\nok\xef\xbf\xbd"},
      {{ToolStatus::kOk, "line one\n\tline two", {}}, "line one\n\tline two"},
  };
  for (const Case& c : cases) {
    desktop_->clipboard = c.answer;
    const std::optional<Observation> copied = clipboard.collect_clipboard();
    ASSERT_EQ(copied.has_value(), c.text.has_value()) << c.answer.text;
    if (copied) {
      EXPECT_EQ(copied->text, *c.text);
    }
  }
}

}  // namespace
}  // namespace halvora
