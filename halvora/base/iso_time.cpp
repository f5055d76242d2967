#include "halvora/base/iso_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace halvora {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// How far back to look for an earlier reading of the same wall-clock time:
// no zone has moved its clocks by more than a day at once.
constexpr std::int64_t kMaxFoldSeconds = 24 * 3600;

// Longest strftime output we build; beyond it the format is refused.
constexpr std::size_t kMaxFormatted = 64 * 1024;

// Broken-down time read as if it were UTC, in seconds since the epoch.
// Years outside std::chrono::year give nullopt.
std::optional<std::int64_t> fields_as_utc(const std::tm& tm) {
  const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
  if (year < int{std::chrono::year::min()} || year > int{std::chrono::year::max()}) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  const auto time =
      std::chrono::sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return time.time_since_epoch().count();
}

// The wall clock at `utc` (seconds) in the current zone, read as if UTC;
// nullopt where the C library cannot convert.
std::optional<std::int64_t> local_seconds(std::int64_t utc) {
  const auto clock = static_cast<std::time_t>(utc);
  std::tm tm{};
  if (::localtime_r(&clock, &tm) == nullptr) return std::nullopt;
  return fields_as_utc(tm);
}

// Solves local(u) == t for u, taking the earlier instant when two exist and
// the offset before a gap when none does (see from_local).
std::optional<std::int64_t> local_to_utc_seconds(std::int64_t t) {
  const auto lt = local_seconds(t);
  if (!lt) return std::nullopt;
  const std::int64_t a = *lt - t;
  const std::int64_t u1 = t - a;
  const auto t1 = local_seconds(u1);
  if (!t1) return std::nullopt;
  std::int64_t b = 0;
  if (*t1 == t) {
    // One solution; an earlier one exists only if the offset a day before differs.
    const std::int64_t probe = u1 - kMaxFoldSeconds;
    const auto lp = local_seconds(probe);
    if (!lp) return std::nullopt;
    b = *lp - probe;
    if (a == b) return u1;
  } else {
    b = *t1 - u1;
  }
  const std::int64_t u2 = t - b;
  const auto t2 = local_seconds(u2);
  if (!t2) return std::nullopt;
  if (*t2 == t) return u2;
  if (*t1 == t) return u1;
  // Neither offset reproduces t: it lies in a gap.
  return u1 > u2 ? u1 : u2;
}

std::tm wall_fields(LocalTime local) {
  const auto day = floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{floor<seconds>(local - day)};
  const std::chrono::local_days new_year{date.year() / std::chrono::January / 1};
  std::tm tm{};
  tm.tm_year = int{date.year()} - 1900;
  tm.tm_mon = static_cast<int>(unsigned{date.month()}) - 1;
  tm.tm_mday = static_cast<int>(unsigned{date.day()});
  tm.tm_hour = static_cast<int>(time.hours().count());
  tm.tm_min = static_cast<int>(time.minutes().count());
  tm.tm_sec = static_cast<int>(time.seconds().count());
  tm.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - new_year).count());
  tm.tm_isdst = -1;
  return tm;
}

// Reads fixed-width numbers and single characters, never past the text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool eat(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Exactly `width` ASCII digits.
  bool number(std::size_t width, int& out) {
    if (text_.size() - pos_ < width) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    out = value;
    return true;
  }

  // One to nine digits of a second's fraction, kept to microseconds.
  std::optional<Micros> fraction() {
    std::size_t count = 0;
    std::int64_t micros = 0;
    while (!done() && is_digit(text_[pos_])) {
      if (++count > 9) return std::nullopt;
      if (count <= 6) micros = micros * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
    return Micros{micros};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// "Z", "+HH:MM", "+HHMM" or "+HH:MM:SS" (or "-"), strictly within a day.
std::optional<seconds> read_offset(Reader& in) {
  if (in.eat('Z')) return seconds{0};
  int sign = 1;
  if (in.eat('-')) {
    sign = -1;
  } else if (!in.eat('+')) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!in.number(2, hour) || hour > 23) return std::nullopt;
  if (in.eat(':')) {
    if (!in.number(2, minute)) return std::nullopt;
    if (in.eat(':') && !in.number(2, second)) return std::nullopt;
  } else if (!in.number(2, minute)) {
    return std::nullopt;
  }
  if (minute > 59 || second > 59) return std::nullopt;
  return sign * (hours{hour} + minutes{minute} + seconds{second});
}

}  // namespace

void reload_time_zone() { ::tzset(); }

// Outside what the C library can convert, times are read as UTC rather than
// failing: callers hold no error path for a clock reading.
LocalTime to_local(Instant instant) {
  const auto whole = floor<seconds>(instant.time_since_epoch());
  const std::int64_t wall = local_seconds(whole.count()).value_or(whole.count());
  return LocalTime{seconds{wall}} + (instant.time_since_epoch() - whole);
}

Instant from_local(LocalTime local) {
  const auto whole = floor<seconds>(local.time_since_epoch());
  const std::int64_t utc = local_to_utc_seconds(whole.count()).value_or(whole.count());
  return Instant{seconds{utc}} + (local.time_since_epoch() - whole);
}

std::string format_iso(LocalTime local) {
  const auto day = floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int{date.year()},
                                unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) out += fmt::format(".{:06d}", time.subseconds().count());
  return out;
}

std::string format_iso_utc(Instant instant) {
  return format_iso(LocalTime{instant.time_since_epoch()}) + "+00:00";
}

Instant IsoDateTime::instant() const {
  if (utc_offset) return Instant{wall.time_since_epoch()} - *utc_offset;
  return from_local(wall);
}

LocalTime IsoDateTime::local() const { return utc_offset ? to_local(instant()) : wall; }

std::optional<IsoDateTime> parse_iso(std::string_view text) {
  Reader in{text};
  int year = 0;
  int month = 0;
  int day = 0;
  if (!in.number(4, year) || !in.eat('-') || !in.number(2, month) || !in.eat('-') ||
      !in.number(2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1 || !date.ok()) return std::nullopt;

  int hour = 0;
  int minute = 0;
  int second = 0;
  Micros fraction{0};
  std::optional<seconds> offset;
  if (!in.done()) {
    if (!in.eat('T') && !in.eat(' ')) return std::nullopt;
    if (!in.number(2, hour) || hour > 23) return std::nullopt;
    if (in.eat(':')) {
      if (!in.number(2, minute) || minute > 59) return std::nullopt;
      if (in.eat(':')) {
        if (!in.number(2, second) || second > 59) return std::nullopt;
        if (in.eat('.') || in.eat(',')) {
          const auto read = in.fraction();
          if (!read) return std::nullopt;
          fraction = *read;
        }
      }
    }
    if (!in.done()) {
      offset = read_offset(in);
      if (!offset || !in.done()) return std::nullopt;
    }
  }
  const LocalTime wall =
      std::chrono::local_days{date} + hours{hour} + minutes{minute} + seconds{second} + fraction;
  return IsoDateTime{wall, offset};
}

std::optional<Instant> parse_iso_instant(std::string_view text) {
  const auto parsed = parse_iso(text);
  if (!parsed) return std::nullopt;
  return parsed->instant();
}

std::optional<LocalTime> parse_iso_local(std::string_view text) {
  const auto parsed = parse_iso(text);
  if (!parsed) return std::nullopt;
  return parsed->local();
}

std::string format_local(LocalTime local, const char* strftime_format) {
  if (strftime_format == nullptr || *strftime_format == '\0') return {};
  const std::tm tm = wall_fields(local);
  // strftime reports 0 both for "too small" and for an empty result, so
  // grow until it fits or the cap says the format is unreasonable.
  for (std::size_t size = 64 + 2 * std::strlen(strftime_format); size <= kMaxFormatted; size *= 2) {
    std::string out(size, '\0');
    const std::size_t written = std::strftime(out.data(), out.size(), strftime_format, &tm);
    if (written != 0) {
      out.resize(written);
      return out;
    }
  }
  return {};
}

}  // namespace halvora
