/*
 * Builds a classic BPF program and installs it as a seccomp filter. The program allows calls from
 * a foreign architecture, then tests the call number against each entry in turn: a match returns
 * that entry's errno, and running past the last entry allows the call. The two helpers feed fixed
 * lists to the same builder.
 */
#include "common/testing/refused_calls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace common::testing {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#else
constexpr uint32_t kArch = 0;
#endif

}  // namespace

bool refuse_system_calls(std::initializer_list<RefusedCall> calls) {
  if (kArch == 0) return false;
  // The architecture is tested before the number is loaded, because the same number names
  // different calls on different architectures.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const RefusedCall& call : calls) {
    const auto number = static_cast<uint32_t>(call.number);
    const auto error = static_cast<uint32_t>(call.error) & SECCOMP_RET_DATA;
    // Jump offsets count instructions to skip: a match falls into the errno return, a mismatch
    // hops over it.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // An unprivileged process may install a filter only after this is set.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

bool refuse_new_threads() {
  return refuse_system_calls({
      {__NR_clone, EAGAIN},
#ifdef __NR_clone3
      {__NR_clone3, EAGAIN},
#endif
  });
}

bool refuse_sends() {
  return refuse_system_calls({
#ifdef __NR_send
      {__NR_send, EPIPE},
#endif
      {__NR_sendto, EPIPE},
      {__NR_sendmsg, EPIPE},
  });
}

}  // namespace common::testing
