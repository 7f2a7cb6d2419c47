#pragma once
// Text forms of wall-clock times (nanoseconds since the Unix epoch, UTC).

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace common {

// RFC 3339 in UTC with a "Z": "2023-11-14T22:13:20Z"; a non-zero sub-second part
// is written with 3, 6 or 9 digits, the fewest that hold it exactly
// ("2023-11-14T22:13:20.250Z", "2023-11-14T22:13:20.000000001Z"). The debug form
// of a date-time in log lines.
[[nodiscard]] std::string format_utc(WallTime time);

// A strict RFC 3339 date-time (section 5.6): "YYYY-MM-DDTHH:MM:SS", an
// optional fraction of one or more digits (digits beyond nanoseconds are cut,
// toward the past), then "Z" or a "+HH:MM"/"-HH:MM" offset; "T" and "Z" may be
// lower case. Fields have exactly their digits and lie in their ranges (the
// day within its month, leap years counted; second 60 is the leap second and
// counts as the next second). None for anything else, and for times outside
// WallTime's range (about the years 1678 to 2262).
[[nodiscard]] std::optional<WallTime> parse_rfc3339(std::string_view text);

}  // namespace common
