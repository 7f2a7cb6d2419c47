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

// An RFC 3339 date-time ("2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00")
// converted to UTC. "T" may also be "t" or one blank and "Z" may be "z"; the
// fraction may have any number of digits (nanoseconds kept, the rest dropped);
// a leap second (60) reads as the first second of the next minute. None for
// anything else (no surrounding blanks, no missing offset, no invalid date).
[[nodiscard]] std::optional<WallTime> parse_rfc3339(std::string_view text);

}  // namespace common
