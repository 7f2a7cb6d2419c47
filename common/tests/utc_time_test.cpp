/*
 * Feeds a table of texts to parse_rfc3339 and compares each result with an exact nanosecond count
 * or with none. A second loop parses texts and formats them again. That ties format_utc to the
 * parser, since the text must come back unchanged.
 */
#include <gtest/gtest.h>

#include <optional>

#include "common/utc_time.h"

namespace common {
namespace {

TEST(ParseRfc3339, StrictDateTimes) {
  const int64_t s2025 = 1'735'689'600;  // 2025-01-01T00:00:00Z
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;  // since the epoch; none: refused
  };
  // The 2024-02-29 row lies 307 days before 2025-01-01: 366 days of the leap year less the 59
  // before 29 February. The -1 row is second -1 plus 999,999,999 nanoseconds.
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", s2025 * 1'000'000'000},
      {"2025-01-01t00:00:00z", s2025 * 1'000'000'000},
      {"2025-01-01T01:00:00+01:00", s2025 * 1'000'000'000},
      {"2024-12-31T23:30:00-00:30", s2025 * 1'000'000'000},
      {"2025-01-01T00:00:00.5Z", s2025 * 1'000'000'000 + 500'000'000},
      {"2025-01-01T00:00:00.123456789123Z", s2025 * 1'000'000'000 + 123'456'789},
      {"2024-02-29T00:00:00Z", (s2025 - 307 * 86'400) * 1'000'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800LL * 1'000'000'000},  // leap second
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2262-04-11T23:47:16Z", 9'223'372'036LL * 1'000'000'000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:60:00Z", std::nullopt},
      {"2025-01-01T00:00:61Z", std::nullopt},
      {"2025-01-01 00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+0100", std::nullopt},
      {"2025-01-01T00:00:00+24:00", std::nullopt},
      {"2025-1-01T00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00Z ", std::nullopt},
      {"+2025-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond 64-bit nanoseconds
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    // A mismatch ends the test here, so below a parsed t also means that c.nanos holds a value.
    ASSERT_EQ(t.has_value(), c.nanos.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->count(), *c.nanos) << c.text;
    }
  }
  // These texts are already in format_utc's own form, with an upper-case Z and the shortest
  // fraction; any other spelling would come back changed.
  for (const char* text : {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20.250Z",
                           "2023-11-14T22:13:20.000000001Z"}) {
    EXPECT_EQ(format_utc(*parse_rfc3339(text)), text);
  }
}

}  // namespace
}  // namespace common
