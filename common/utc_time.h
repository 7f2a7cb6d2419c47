#pragma once
// Text forms of wall-clock times (nanoseconds since the Unix epoch, UTC).

#include <string>

#include "common/clock.h"

namespace common {

// RFC 3339 in UTC with a "Z": "2023-11-14T22:13:20Z"; a non-zero sub-second part
// is written with 3, 6 or 9 digits, the fewest that hold it exactly
// ("2023-11-14T22:13:20.250Z", "2023-11-14T22:13:20.000000001Z"). The debug form
// of a date-time in log lines.
[[nodiscard]] std::string format_utc(WallTime time);

}  // namespace common
