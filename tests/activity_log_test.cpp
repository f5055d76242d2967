#include "halvora/core/activity_log.hpp"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::read_text;

constexpr const char* kPreamble =
    "# Log\n\n*Append-only record of what the agent has done to the wiki. Newest entries at the "
    "bottom.*\n\n";

class ActivityLogTest : public ::testing::Test {
 protected:
  std::filesystem::path wiki() const { return tmp_ / "wiki"; }
  std::string log() const { return read_text(wiki() / "log.md"); }

  testing::TempDir tmp_;
  testing::ScopedTimeZone tz_{"Asia/Kolkata"};
  // 2026-04-05T04:00:59Z is 09:30:59 in Kolkata.
  testing::ManualClock clock_{Instant(std::chrono::seconds(1775361659))};
};

TEST_F(ActivityLogTest, FirstEntryCreatesFileWithPreambleAndLocalMinute) {
  ASSERT_TRUE(append_log_entry(wiki(), clock_, "cycle", "3 signals, 2 pages").ok());
  EXPECT_EQ(std::string(kPreamble) + "- **[2026-04-05 09:30]** cycle \xe2\x80\x94 3 signals, 2 pages\n",
            log());
}

TEST_F(ActivityLogTest, WhiteSpaceCollapsesAndEmptyTypeIsUnknown) {
  ASSERT_TRUE(append_log_entry(wiki(), clock_, "  ", "one\ntwo  \tthree").ok());
  ASSERT_TRUE(append_log_entry(wiki(), clock_, "chat\n", "").ok());
  EXPECT_EQ(std::string(kPreamble) +
                "- **[2026-04-05 09:30]** unknown \xe2\x80\x94 one two three\n"
                "- **[2026-04-05 09:30]** chat \xe2\x80\x94 \n",
            log());
}

TEST_F(ActivityLogTest, DeletedLogIsRecreatedWithPreamble) {
  ASSERT_TRUE(append_log_entry(wiki(), clock_, "cycle", "first").ok());
  std::filesystem::remove(wiki() / "log.md");
  clock_.advance(std::chrono::minutes(5));
  ASSERT_TRUE(append_log_entry(wiki(), clock_, "reflect", "second").ok());
  EXPECT_EQ(std::string(kPreamble) + "- **[2026-04-05 09:35]** reflect \xe2\x80\x94 second\n", log());
}

TEST_F(ActivityLogTest, TornLastLineIsFollowedByAFreshLine) {
  testing::write_text(wiki() / "log.md", std::string(kPreamble) + "- **[2026-04-05 09:00]** cyc");
  ASSERT_TRUE(append_log_entry(wiki(), clock_, "cycle", "after crash").ok());
  EXPECT_EQ(std::string(kPreamble) +
                "- **[2026-04-05 09:00]** cyc\n- **[2026-04-05 09:30]** cycle \xe2\x80\x94 after crash\n",
            log());
}

TEST_F(ActivityLogTest, UnwritableLogIsReportedNeverThrown) {
  testing::write_text(tmp_ / "file", "x");
  std::filesystem::create_directories(wiki() / "log.md");
  struct Case {
    std::filesystem::path wiki;
    std::string message_start;
  };
  const Case cases[] = {
      // The wiki path runs through a regular file: nothing can be created there.
      {tmp_ / "file" / "wiki", "cannot create the wiki folder " + (tmp_ / "file" / "wiki").string()},
      {wiki(), "cannot append to " + (wiki() / "log.md").string()},
  };
  for (const Case& c : cases) {
    Status appended;
    EXPECT_NO_THROW(appended = append_log_entry(c.wiki, clock_, "cycle", "lost"));
    ASSERT_FALSE(appended.ok()) << c.wiki;
    EXPECT_EQ(appended.message().rfind(c.message_start, 0), 0u) << appended.message();
  }
}

}  // namespace
}  // namespace halvora
