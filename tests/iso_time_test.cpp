#include "halvora/base/iso_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvora/platform/clock.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::ManualClock;
using testing::ScopedTimeZone;

Instant unix_micros(std::int64_t micros) { return Instant{Micros{micros}}; }

LocalTime wall(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
               std::int64_t micros = 0) {
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  return std::chrono::local_days{date} + hours{hour} + std::chrono::minutes{minute} +
         seconds{second} + Micros{micros};
}

// Golden values worked out independently under the same TZ: the epoch
// seconds a wall-clock time names, and that instant's wall-clock text.
struct ZoneCase {
  const char* tz;
  const char* wall;
  std::int64_t epoch_micros;
  const char* read_back;
  const char* why;
};

constexpr ZoneCase kZoneCases[] = {
    {"America/New_York", "2026-01-15T08:00:00", 1768482000000000, "2026-01-15T08:00:00",
     "winter, -05:00"},
    {"America/New_York", "2026-07-01T12:00:00.000123", 1782921600000123,
     "2026-07-01T12:00:00.000123", "summer, -04:00"},
    {"America/New_York", "2026-03-08T01:59:59.500000", 1772953199500000,
     "2026-03-08T01:59:59.500000", "last moment before the gap"},
    {"America/New_York", "2026-03-08T02:30:00", 1772955000000000, "2026-03-08T03:30:00",
     "in the gap: read with -05:00"},
    {"America/New_York", "2026-03-08T03:00:00", 1772953200000000, "2026-03-08T03:00:00",
     "first moment after the gap"},
    {"America/New_York", "2026-11-01T01:30:00", 1793511000000000, "2026-11-01T01:30:00",
     "ambiguous: the earlier (-04:00)"},
    {"America/New_York", "2026-11-01T02:00:00", 1793516400000000, "2026-11-01T02:00:00",
     "after the repeat"},
    {"Asia/Kolkata", "2026-04-05T09:30:00", 1775361600000000, "2026-04-05T09:30:00",
     "half-hour offset"},
    {"Asia/Kolkata", "1970-01-01T05:30:00", 0, "1970-01-01T05:30:00", "the epoch"},
    {"Asia/Kolkata", "1970-01-01T05:29:59.500000", -500000, "1970-01-01T05:29:59.500000",
     "before the epoch"},
    {"Australia/Adelaide", "2026-01-10T12:00:00", 1768008600000000, "2026-01-10T12:00:00",
     "summer, +10:30"},
    {"Australia/Adelaide", "2026-07-10T12:00:00", 1783650600000000, "2026-07-10T12:00:00",
     "winter, +09:30"},
    {"Australia/Adelaide", "2026-04-05T02:30:00", 1775318400000000, "2026-04-05T02:30:00",
     "ambiguous: the earlier (+10:30)"},
    {"Australia/Adelaide", "2026-10-04T02:15:00", 1791045900000000, "2026-10-04T03:15:00",
     "in the gap: read with +09:30"},
    {"UTC", "2026-04-05T09:30:00", 1775381400000000, "2026-04-05T09:30:00", "no offset"},
};

// The rows switch zones back and forth, so a zone that is not reloaded shows.
TEST(LocalTimeZone, ConvertsBothWaysThroughGapsAndFolds) {
  for (const ZoneCase& c : kZoneCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.wall + " (" + c.why + ")");
    ScopedTimeZone zone(c.tz);
    const auto parsed = parse_iso(c.wall);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(from_local(parsed->wall), unix_micros(c.epoch_micros));
    EXPECT_EQ(parsed->instant(), unix_micros(c.epoch_micros));
    EXPECT_EQ(format_iso(to_local(unix_micros(c.epoch_micros))), c.read_back);
  }
}

TEST(LocalTimeZone, ReadsTheLaterInstantOfARepeatedHour) {
  {
    ScopedTimeZone zone("America/New_York");
    EXPECT_EQ(to_local(unix_micros(1793514600000000)), wall(2026, 11, 1, 1, 30));
  }
  {
    ScopedTimeZone zone("Australia/Adelaide");
    EXPECT_EQ(to_local(unix_micros(1775322000000000)), wall(2026, 4, 5, 2, 30));
  }
}

TEST(IsoFormat, WritesMicrosecondsOnlyWhenPresent) {
  const struct {
    LocalTime local;
    const char* expected;
  } cases[] = {
      {wall(2026, 4, 5, 9, 30), "2026-04-05T09:30:00"},
      {wall(2026, 4, 5, 9, 30, 0, 123), "2026-04-05T09:30:00.000123"},
      {wall(2026, 12, 31, 23, 59, 59, 999999), "2026-12-31T23:59:59.999999"},
      {wall(1, 1, 1), "0001-01-01T00:00:00"},
      {wall(999, 6, 7, 8, 9, 10), "0999-06-07T08:09:10"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso(c.local), c.expected);

  const struct {
    Instant instant;
    const char* expected;
  } utc_cases[] = {
      {unix_micros(0), "1970-01-01T00:00:00+00:00"},
      {unix_micros(-1), "1969-12-31T23:59:59.999999+00:00"},
      {unix_micros(1775381400123456), "2026-04-05T09:30:00.123456+00:00"},
  };
  for (const auto& c : utc_cases) EXPECT_EQ(format_iso_utc(c.instant), c.expected);
}

TEST(IsoParse, AcceptsTheTimestampForms) {
  const struct {
    const char* text;
    const char* wall;
    std::optional<std::int64_t> offset_seconds;
  } cases[] = {
      {"2026-04-05", "2026-04-05T00:00:00", std::nullopt},
      {"2026-04-05T09", "2026-04-05T09:00:00", std::nullopt},
      {"2026-04-05T09:30", "2026-04-05T09:30:00", std::nullopt},
      {"2026-04-05 09:30:00", "2026-04-05T09:30:00", std::nullopt},
      {"2026-04-05T09:30:00.1", "2026-04-05T09:30:00.100000", std::nullopt},
      {"2026-04-05T09:30:00,123", "2026-04-05T09:30:00.123000", std::nullopt},
      {"2026-04-05T09:30:00.000123", "2026-04-05T09:30:00.000123", std::nullopt},
      {"2026-04-05T09:30:00.123456789", "2026-04-05T09:30:00.123456", std::nullopt},
      {"2024-02-29T23:59:59.999999", "2024-02-29T23:59:59.999999", std::nullopt},
      {"2000-02-29", "2000-02-29T00:00:00", std::nullopt},
      {"0001-01-01", "0001-01-01T00:00:00", std::nullopt},
      {"9999-12-31T23:59:59", "9999-12-31T23:59:59", std::nullopt},
      {"2026-04-05T09:30:00Z", "2026-04-05T09:30:00", 0},
      {"2026-04-05T09Z", "2026-04-05T09:00:00", 0},
      {"2026-04-05T09:30:00+05:30", "2026-04-05T09:30:00", 19800},
      {"2026-04-05T09:30:00+0530", "2026-04-05T09:30:00", 19800},
      {"2026-04-05T09:30:00-03:00", "2026-04-05T09:30:00", -10800},
      {"2026-04-05T09:30:00-0330", "2026-04-05T09:30:00", -12600},
      {"2026-04-05T09:30:00+05:30:15", "2026-04-05T09:30:00", 19815},
      {"2026-04-05T09:30:00-00:00", "2026-04-05T09:30:00", 0},
      {"2026-04-05T09:30:00+23:59", "2026-04-05T09:30:00", 86340},
      {"2026-04-05T09:30:00.5-05:00", "2026-04-05T09:30:00.500000", -18000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_iso(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(format_iso(parsed->wall), c.wall);
    const std::optional<std::int64_t> offset =
        parsed->utc_offset ? std::optional<std::int64_t>(parsed->utc_offset->count())
                           : std::nullopt;
    EXPECT_EQ(offset, c.offset_seconds);
  }
}

TEST(IsoParse, RejectsMalformedAndOutOfRange) {
  using std::string_view_literals::operator""sv;
  const std::string_view errors[] = {
      ""sv,
      " 2026-04-05"sv,
      "2026-04-05 "sv,
      "2026-04-05T"sv,
      "2026-04-05\0"sv,
      "2026-4-05"sv,
      "+2026-04-05"sv,
      "2026/04/05"sv,
      "0000-01-01"sv,
      "2026-13-01"sv,
      "2026-00-10"sv,
      "2026-04-00"sv,
      "2026-04-31"sv,
      "2026-02-29"sv,
      "1900-02-29"sv,
      "2026-04-05T24:00"sv,
      "2026-04-05T09:60"sv,
      "2026-04-05T09:30:60"sv,
      "2026-04-05T9:30"sv,
      "2026-04-05T09:3"sv,
      "2026-04-05T09:30:00."sv,
      "2026-04-05T09:30:00.1234567890"sv,
      "2026-04-05T09:30:00.1x"sv,
      "2026-04-05Z"sv,
      "2026-04-05T09:30:00z"sv,
      "2026-04-05T09:30:00+"sv,
      "2026-04-05T09:30:00+24:00"sv,
      "2026-04-05T09:30:00+05:60"sv,
      "2026-04-05T09:30:00+5:30"sv,
      "2026-04-05T09:30:00+05:3"sv,
      "2026-04-05T09:30:00+05:30:"sv,
      "2026-04-05T09:30:00+05:30x"sv,
      "2026-04-05T09:30:00Z+01:00"sv,
  };
  for (const std::string_view text : errors) {
    EXPECT_FALSE(parse_iso(text).has_value()) << '"' << text << '"';
    EXPECT_FALSE(parse_iso_instant(text).has_value()) << '"' << text << '"';
  }
}

// Every prefix sits in a buffer of exactly its size, so a read past the end
// trips the address sanitizer; only whole forms may parse.
TEST(IsoParse, PrefixesParseOnlyAtFormBoundaries) {
  const std::string full = "2026-04-05T09:30:00.123456+05:30";
  const std::set<std::size_t> accepted = {10, 13, 16, 19, 21, 22, 23, 24, 25, 26, 32};
  for (std::size_t length = 0; length <= full.size(); ++length) {
    const auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
    std::memcpy(buffer.get(), full.data(), length);
    const std::string_view text(buffer.get(), length);
    EXPECT_EQ(parse_iso(text).has_value(), accepted.count(length) == 1) << full.substr(0, length);
  }
}

TEST(IsoParse, InstantAppliesTheOffsetOrTheLocalZone) {
  ScopedTimeZone zone("Asia/Kolkata");
  const struct {
    const char* text;
    std::int64_t epoch_micros;
  } cases[] = {
      {"2026-04-05T09:30:00Z", 1775381400000000},
      {"2026-04-05T09:30:00+05:30", 1775361600000000},
      {"2026-04-05T09:30:00-03:00", 1775392200000000},
      {"2026-04-05T09:30:00.25+05:30:15", 1775361585250000},
      {"2026-04-05T09:30:00", 1775361600000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_iso_instant(c.text), unix_micros(c.epoch_micros)) << c.text;
  }
}

TEST(FormatLocal, UsesTheWallClockFields) {
  // The wall time in the gap must keep its own fields, not be normalised.
  ScopedTimeZone zone("America/New_York");
  std::string long_format;
  std::string long_expected;
  for (int i = 0; i < 100; ++i) {
    long_format += "%A";
    long_expected += "Sunday";
  }
  const struct {
    LocalTime local;
    const char* format;
    std::string expected;
  } cases[] = {
      {wall(2026, 4, 5, 9, 30, 59, 999000), "%Y-%m-%d %H:%M:%S", "2026-04-05 09:30:59"},
      {wall(2026, 4, 5, 9, 30), "%A %j|%a %b %d|%I %p|%%", "Sunday 095|Sun Apr 05|09 AM|%"},
      {wall(2024, 12, 31), "%j %A", "366 Tuesday"},
      {wall(2026, 3, 8, 2, 30), "%H:%M", "02:30"},
      {wall(2026, 4, 5), long_format.c_str(), long_expected},
      {wall(2026, 4, 5), "", ""},
      {wall(2026, 4, 5), nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_local(c.local, c.format), c.expected) << (c.format ? c.format : "null");
  }
}

TEST(ManualClockTest, SleepAdvancesInsteadOfWaiting) {
  ManualClock clock(unix_micros(1775381400000000));
  const auto start = clock.monotonic();
  clock.sleep_for(std::chrono::minutes{5});
  clock.advance(seconds{1});
  clock.sleep_for(Micros{-3});
  EXPECT_EQ(clock.now_utc(), unix_micros(1775381400000000) + std::chrono::minutes{5} + seconds{1});
  EXPECT_EQ(clock.monotonic() - start, std::chrono::minutes{5} + seconds{1});
  EXPECT_EQ(clock.slept(), std::chrono::minutes{5});

  // Setting the wall clock back leaves the monotonic clock alone.
  clock.set(unix_micros(0));
  EXPECT_EQ(clock.now_utc(), unix_micros(0));
  EXPECT_EQ(clock.monotonic() - start, std::chrono::minutes{5} + seconds{1});
}

TEST(ManualClockTest, SleepsFromManyThreadsAddUp) {
  ManualClock clock(unix_micros(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) clock.sleep_for(Micros{1});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.slept(), Micros{4000});
  EXPECT_EQ(clock.now_utc(), unix_micros(4000));
}

TEST(SystemClockTest, AgreesWithTheCLibrary) {
  Clock& clock = system_clock();
  EXPECT_EQ(&clock, &system_clock());
  const auto c_now = std::chrono::system_clock::from_time_t(std::time(nullptr));
  const auto difference = clock.now_utc() - std::chrono::floor<Micros>(c_now);
  EXPECT_LT(std::chrono::abs(difference), seconds{5});
  const auto before = clock.monotonic();
  clock.sleep_for(Micros{0});
  EXPECT_GE(clock.monotonic(), before);
}

}  // namespace
}  // namespace halvora
