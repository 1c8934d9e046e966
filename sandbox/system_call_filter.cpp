// Step 2 of the confinement: the seccomp filter over every thread.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sandbox/confinement.h"

namespace mirabolte::sandbox {
namespace {

// The calls a serving process makes, the busiest first (the filter tries them
// in this order). Found by tracing the service through the whole test suite
// and under load; the rest are what glibc does on the same paths.
// Newer architectures lack the older forms of some calls (epoll_wait, time);
// there the C library makes the newer form, which is in the list too.
constexpr int allowedCalls[] = {
    // Serving connections.
    SYS_setsockopt, SYS_accept4, SYS_close, SYS_epoll_ctl, SYS_recvfrom,
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
    SYS_sendto, SYS_io_uring_enter, SYS_shutdown, SYS_read, SYS_write, SYS_epoll_pwait, SYS_recvmsg,
    SYS_sendmsg,
    // Memory for the allocator (mmap, mprotect and madvise are checked below).
    SYS_brk, SYS_munmap, SYS_mremap,
    // Clock, sleeping and locks (the clock usually needs no call at all).
    SYS_clock_gettime, SYS_gettimeofday,
#ifdef SYS_time
    SYS_time,
#endif
    SYS_clock_nanosleep, SYS_nanosleep, SYS_futex, SYS_sched_yield, SYS_getrandom,
    // Threads that were starting when the filter came, signals and the ends
    // of the process, abort included.
    SYS_rseq, SYS_set_robust_list, SYS_restart_syscall, SYS_rt_sigreturn, SYS_rt_sigprocmask,
    SYS_rt_sigaction, SYS_getpid, SYS_gettid, SYS_exit, SYS_exit_group,
    // The C library's message before it aborts (heap corruption, a fortified
    // copy overflowing, a smashed stack); it can do nothing write cannot.
    SYS_writev};

// Advice the allocator gives when it hands memory back to the system.
constexpr std::uint32_t allowedAdvice[] = {MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE,
                                           MADV_NOHUGEPAGE};

constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;

// The one calling convention whose numbers the list above holds. Others that
// the same kernel offers (i386 and x32 on x86-64, arm32 on arm64) number
// calls differently and would slip past it.
#if defined(__x86_64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
// Calls of the x32 interface carry this bit in their number on x86-64.
constexpr std::uint32_t x32CallBit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

constexpr std::uint32_t callNumber = offsetof(seccomp_data, nr);
constexpr std::uint32_t architecture = offsetof(seccomp_data, arch);
// The low half of an argument (little-endian); the calls checked here take
// an int there.
constexpr std::uint32_t argument(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

sock_filter statement(std::uint16_t code, std::uint32_t value) {
  return BPF_STMT(code, value);
}
sock_filter jump(std::uint16_t code, std::uint32_t value, std::uint8_t ifTrue,
                 std::uint8_t ifFalse) {
  return BPF_JUMP(code, value, ifTrue, ifFalse);
}

std::vector<sock_filter> buildFilter(pid_t ownProcess) {
  std::vector<sock_filter> program;
  auto load = [&](std::uint32_t offset) {
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offset));
  };
  auto give = [&](std::uint32_t action) { program.push_back(statement(BPF_RET | BPF_K, action)); };

  load(architecture);
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0));
  give(refuse);
  load(callNumber);
#if defined(__x86_64__)
  program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, x32CallBit, 0, 1));
  give(refuse);
#endif

  for (const int call : allowedCalls) {
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    give(allow);
  }

  // Memory may be mapped and re-protected, never executable.
  for (const int call : {SYS_mmap, SYS_mprotect}) {
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4));
    load(argument(2));
    program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1));
    give(refuse);
    give(allow);
  }

  constexpr std::uint8_t adviceCount = std::size(allowedAdvice);
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 0, adviceCount + 3));
  load(argument(2));
  for (std::uint8_t i = 0; i < adviceCount; ++i) {
    // Each match jumps over the remaining checks and the refusal to the allow.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, allowedAdvice[i],
                           static_cast<std::uint8_t>(adviceCount - i), 0));
  }
  give(refuse);
  give(allow);

  // Of the device controls, only asking a socket what its peer has not
  // acknowledged (a closing connection lingers until that is none).
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4));
  load(argument(1));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SIOCOUTQ, 0, 1));
  give(allow);
  give(refuse);

  // Signals only to threads of this process (what abort and raise send).
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 0, 4));
  load(argument(0));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(ownProcess), 0, 1));
  give(allow);
  give(refuse);

  give(refuse);
  return program;
}

}  // namespace

bool filterSystemCalls() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  std::vector<sock_filter> program = buildFilter(getpid());
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // TSYNC puts the filter on every thread, or on none when one cannot take it.
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace mirabolte::sandbox
