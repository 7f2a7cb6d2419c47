/*
 * Converts between RFC 3339 text and a 64-bit nanosecond count. The parser walks the text once
 * with a shared position, checks each field as it is read, then goes from date to days to seconds
 * to nanoseconds. The formatter splits the count the other way. Both date helpers count years from
 * 1 March, which puts the leap day last, so their month arithmetic needs no leap-year case.
 */
#include "common/utc_time.h"

#include <cstdint>

#include <fmt/format.h>

namespace common {
namespace {

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(int64_t z) {
  // Day 0 gives z 719468, era 4, doe 135080, yoe 369, y 1969, doy 306 and mp 10: day 1 of month 1,
  // and January belongs to the following year, 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted to round down: z = -1 gives era -1
  // and doe 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For 2024-02-29, y is now 2023, era 5 and yoe 23; doy is 337 + 28 = 365 and doe 8765, which
  // gives day 19782.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1 to 12; parse_rfc3339 checks that before it asks for the day's limit.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `digits` decimal digits at `pos`.
std::optional<unsigned> fixed_digits(std::string_view text, size_t& pos, size_t digits) {
  if (text.size() - pos < digits) return std::nullopt;
  unsigned value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  pos += digits;
  return value;
}

// On a mismatch pos stays put, so the parser can try Z and then a sign at the same place.
bool expect(std::string_view text, size_t& pos, char a, char b = '\0') {
  if (pos >= text.size() || (text[pos] != a && (b == '\0' || text[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<WallTime> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  const auto year = fixed_digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = fixed_digits(text, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, pos, '-')) return std::nullopt;
  const auto day = fixed_digits(text, pos, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!expect(text, pos, 'T', 't')) return std::nullopt;
  const auto hour = fixed_digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = fixed_digits(text, pos, 2);
  if (!minute || *minute > 59 || !expect(text, pos, ':')) return std::nullopt;
  const auto second = fixed_digits(text, pos, 2);
  if (!second || *second > 60) return std::nullopt;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t count = 0;
    // The first digit counts 100,000,000 ns, so .5 gives 500,000,000. From the tenth digit on,
    // scale is 0 and digits add nothing.
    int64_t scale = 100'000'000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (count == 0) return std::nullopt;
  }
  int64_t offset_seconds = 0;
  if (expect(text, pos, 'Z', 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = fixed_digits(text, pos, 2);
    if (!oh || *oh > 23 || !expect(text, pos, ':')) return std::nullopt;
    const auto om = fixed_digits(text, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    offset_seconds = sign * int64_t(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is subtracted: 01:00:00+01:00 is 3600 - 3600
  // = 0 seconds into the day. Second 60 carries into the next minute by plain addition.
  const int64_t seconds = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 +
                          *minute * 60 + *second - offset_seconds;
  // WallTime counts nanoseconds in 64 bits.
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return WallTime(total);
}

std::string format_utc(WallTime time) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  int64_t ns = time.count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // Before the epoch the remainder is negative, so a second is borrowed, and below a day likewise.
  // For -1 ns: secs -1, frac 999,999,999, then days -1 and sod 86399, the last second of 1969.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  int64_t days = secs / kSecondsPerDay;
  int64_t sod = secs % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    // 500,000 ns is no whole number of milliseconds but is 500 microseconds, so it prints as
    // .000500.
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace common
