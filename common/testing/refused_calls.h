#pragma once
// For tests of what code does when the system refuses something that cannot
// be refused from outside: a thread that cannot start, a write that fails on
// a connection that stands. A seccomp filter makes the calling thread (and
// every thread it starts from then on) fail the named system calls with the
// given errno. It cannot be undone: use it only in the child process of a
// death test (EXPECT_EXIT), after everything the test needs is running.

#include <cerrno>
#include <initializer_list>

namespace common::testing {

struct RefusedCall {
  long number;  // __NR_...
  int error;    // errno the call returns
};

// False where the platform gives no such filter (an architecture this does not
// know, or user-mode emulation, which does not pass seccomp on): skip then.
[[nodiscard]] bool refuse_system_calls(std::initializer_list<RefusedCall> calls);

// New threads (and processes): clone and clone3 fail with EAGAIN, as when the
// system is out of threads or memory for their stacks.
[[nodiscard]] bool refuse_new_threads();

// Sending on a socket fails with EPIPE (send, sendto, sendmsg).
[[nodiscard]] bool refuse_sends();

}  // namespace common::testing
