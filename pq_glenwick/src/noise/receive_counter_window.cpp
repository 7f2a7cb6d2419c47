/*
 * Tracks which received counters were seen, using a ring of bits indexed by counter modulo 1024.
 * will_accept only looks, while mark repeats the test, records the counter and moves the window
 * forward.
 */
#include "pq_glenwick/src/noise/receive_counter_window.h"

namespace glenwick::noise {

namespace {
// counter + 1024 < next, without overflowing for counters near 2^64.
bool too_old(uint64_t counter, uint64_t next) {
  // With next at 2000, counter 976 is still in the window and 975 is too old.
  return next > counter && next - counter > ReceiveCounterWindow::kWindowBits;
}
}  // namespace

bool ReceiveCounterWindow::will_accept(uint64_t counter) const {
  if (counter >= next_) return true;
  if (too_old(counter, next_)) return false;
  return !bit(counter);
}

common::Result<void, TunnelError> ReceiveCounterWindow::mark(uint64_t counter) {
  if (too_old(counter, next_)) return common::fail(TunnelError::InvalidCounter);
  if (counter < next_) {
    if (bit(counter)) return common::fail(TunnelError::InvalidCounter);
    set_bit(counter);
    ++receive_count_;
    return {};
  }
  if (counter > next_) {
    // Slots ahead of next_ still hold bits from 1024 counters earlier. Going from next 10 to
    // counter 15 clears 10 to 14; a jump of 1024 or more leaves nothing worth keeping.
    if (counter - next_ < kWindowBits) {
      clear_range(next_, counter);
    } else {
      bitmap_.fill(0);
    }
  }
  next_ = counter + 1;
  set_bit(counter);
  ++receive_count_;
  return {};
}

void ReceiveCounterWindow::clear_range(uint64_t from, uint64_t to) {
  uint64_t c = from;
  while (c < to && c % 64 != 0) clear_bit(c++);
  while (to - c >= 64) {
    bitmap_[(c / 64) % kWords] = 0;
    c += 64;
  }
  while (c < to) clear_bit(c++);
}

}  // namespace glenwick::noise
