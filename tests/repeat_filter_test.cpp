#include "halvora/core/repeat_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace halvora {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class RepeatFilterTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_{Instant(seconds(1775361600))};
  RepeatFilter filter_{clock_};
};

TEST_F(RepeatFilterTest, RepeatsAreWrittenAtMostOnceAnIntervalWithTheirCount) {
  // One warning every 15 s, as a source failing every fifth cycle would.
  struct Step {
    seconds after;  // since the previous step
    const char* text;
    std::optional<std::string> written;
  };
  const Step steps[] = {
      {seconds(0), "gws CLI not found on PATH", "gws CLI not found on PATH"},
      {seconds(15), "gws CLI not found on PATH", std::nullopt},
      {seconds(15), "gws CLI not found on PATH", std::nullopt},
      {minutes(9) + seconds(29), "gws CLI not found on PATH", std::nullopt},
      // Ten minutes after the line that was written: out, with the three
      // held back.
      {seconds(1), "gws CLI not found on PATH",
       "gws CLI not found on PATH (repeated 3 times in the last 10 min)"},
      {seconds(15), "gws CLI not found on PATH", std::nullopt},
      {minutes(12), "gws CLI not found on PATH",
       "gws CLI not found on PATH (repeated once in the last 12 min)"},
      // Quiet for longer than the interval: nothing was held back.
      {minutes(11), "gws CLI not found on PATH", "gws CLI not found on PATH"},
      // Another text from the same source shows at once and starts over.
      {seconds(15), "gws gmail list timed out", "gws gmail list timed out"},
      {seconds(15), "gws gmail list timed out", std::nullopt},
      {seconds(15), "gws CLI not found on PATH", "gws CLI not found on PATH"},
  };
  for (const Step& step : steps) {
    clock_.advance(step.after);
    EXPECT_EQ(step.written, filter_.admit("gws", step.text)) << step.text;
  }
}

TEST_F(RepeatFilterTest, SourcesAreCountedApartAndASuccessStartsOver) {
  EXPECT_TRUE(filter_.admit("Email collector error", "Email collector error: down"));
  EXPECT_TRUE(filter_.admit("Drive collector error", "Drive collector error: down"));
  clock_.advance(seconds(15));
  EXPECT_FALSE(filter_.admit("Email collector error", "Email collector error: down"));
  EXPECT_FALSE(filter_.admit("Drive collector error", "Drive collector error: down"));

  filter_.succeeded("Email collector error");
  clock_.advance(seconds(15));
  EXPECT_EQ("Email collector error: down",
            filter_.admit("Email collector error", "Email collector error: down"));
  EXPECT_FALSE(filter_.admit("Drive collector error", "Drive collector error: down"));
  filter_.succeeded("never failed");  // nothing to forget: no effect
}

TEST_F(RepeatFilterTest, LinesGoToTheLogAsAdmittedAndAllOfThemWithoutAFilter) {
  testing::LogCapture log;
  const auto logger = get_logger("halvora.test.repeats");
  for (int i = 0; i < 3; ++i) {
    log_repeating(*logger, spdlog::level::warn, &filter_, "tool", "tool missing");
    log_repeating(*logger, spdlog::level::err, nullptr, "tool", "store broken");
  }
  const std::vector<std::string> lines = log.lines_of("halvora.test.repeats");
  ASSERT_EQ(4u, lines.size()) << log.text();
  EXPECT_NE(std::string::npos, lines[0].find(" WARNING tool missing"));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(std::string::npos, lines[i].find(" ERROR store broken")) << lines[i];
  }
}

}  // namespace
}  // namespace halvora
