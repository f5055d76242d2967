// Time texts and the local time zone.
//
// Two kinds of time cross the system: instants (UTC, with "+00:00" when
// written) and naive local wall-clock times (the collectors' timestamps,
// written without an offset). Local time follows the TZ environment variable
// through the C library, so tests can run under any zone: after changing TZ,
// call reload_time_zone().
//
// Text form: "YYYY-MM-DDTHH:MM:SS", ".ffffff" only when the microseconds are
// not zero, then "+00:00" for UTC (nothing for local time).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvora {

using Micros = std::chrono::microseconds;
using Instant = std::chrono::sys_time<Micros>;     // a point in time (UTC)
using LocalTime = std::chrono::local_time<Micros>;  // naive wall-clock time

// Re-reads TZ; the process calls it once at start, tests after setenv("TZ").
void reload_time_zone();

// Wall-clock time of an instant in the current zone.
LocalTime to_local(Instant instant);

// The instant a wall-clock time names in the current zone. Ambiguous times
// (clocks going back) take the earlier instant; times in a gap (clocks going
// forward) are read with the offset in force before the gap, so a time
// without offset always names one instant, whoever reads it.
Instant from_local(LocalTime local);

// "2026-04-05T09:30:00" / "2026-04-05T09:30:00.000123".
std::string format_iso(LocalTime local);
// "2026-04-05T09:30:00+00:00" / "2026-04-05T09:30:00.000123+00:00".
std::string format_iso_utc(Instant instant);

// Parsed ISO 8601 date-time: the wall-clock part as written, and the offset
// when one was given ("Z" is +00:00).
struct IsoDateTime {
  LocalTime wall;
  std::optional<std::chrono::seconds> utc_offset;

  // The instant meant: wall minus offset, or wall read as local time.
  Instant instant() const;
  // Local wall-clock time: the instant in the local zone when an offset was
  // given, the wall time as written when not.
  LocalTime local() const;
};

// Accepts the ISO 8601 forms timestamps come in:
// "YYYY-MM-DD", then optionally "T" or " " and "HH", "HH:MM", "HH:MM:SS",
// with ".f" to ".ffffff" (or ","), then optionally "Z", "+HH:MM", "+HHMM",
// "+HH:MM:SS" (or "-"). Anything else, including out-of-range fields, gives
// nullopt.
std::optional<IsoDateTime> parse_iso(std::string_view text);

// parse_iso(text)->instant(), for readers that only need the instant.
std::optional<Instant> parse_iso_instant(std::string_view text);

// parse_iso(text)->local(), for readers that only need local time.
std::optional<LocalTime> parse_iso_local(std::string_view text);

// strftime over a wall-clock time (seconds precision), e.g. "%Y-%m-%d %H:%M".
std::string format_local(LocalTime local, const char* strftime_format);

// A look-back of `days` days (a caller's "last N days"), bounded to
// +-50,000 days: further back than any record of ours, near enough that a
// time computed from it in microseconds (or in nanoseconds since 2001)
// cannot overflow.
constexpr std::chrono::days bounded_days(int days) {
  constexpr int kMaxDays = 50'000;
  return std::chrono::days(std::clamp(days, -kMaxDays, kMaxDays));
}

}  // namespace halvora
