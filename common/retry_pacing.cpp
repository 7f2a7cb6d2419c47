#include "common/retry_pacing.h"

#include <algorithm>

namespace common {

Nanos RetryPacing::after_failure(RandomSource& random) {
  const Nanos value = next_;
  next_ = std::min(next_ * 2, last_);
  // Millisecond steps: finer ones would change nothing for waits of seconds.
  const auto half = std::chrono::duration_cast<Millis>(value / 2);
  const auto spread = static_cast<uint32_t>(std::min<int64_t>(half.count(), UINT32_MAX - 1));
  return value - half + Millis(random.uniform(spread + 1));
}

}  // namespace common
