#pragma once
// The waits between retries of a request to a service that does not answer:
// the first wait, doubled after each further failure up to the last, and each
// drawn at random from the upper half of that value (between half of it and
// all of it). The randomness matters once a service comes back: a fleet of
// devices that lost it together would otherwise come back as one synchronised
// herd, with every retry of every device at the same instant. A success starts
// the pacing over.
//
// A plain value: one thread at a time (its owner's).

#include "common/clock.h"
#include "common/random.h"

namespace common {

class RetryPacing {
 public:
  // first > 0; last >= first.
  RetryPacing(Nanos first, Nanos last) : first_(first), last_(last), next_(first) {}

  // The wait after one more failure; the value the following failure draws
  // from doubles, up to `last`.
  [[nodiscard]] Nanos after_failure(RandomSource& random);
  // A success: the next failure waits about `first` again.
  void reset() { next_ = first_; }

  [[nodiscard]] Nanos first() const { return first_; }
  [[nodiscard]] Nanos last() const { return last_; }

 private:
  Nanos first_;
  Nanos last_;
  Nanos next_;  // the value the next failure's wait is drawn from
};

}  // namespace common
