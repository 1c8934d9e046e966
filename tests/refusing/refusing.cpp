// mirabolte_refusing CALL[,CALL...] COMMAND [ARGUMENT...]: runs COMMAND where
// the kernel answers each named system call with EPERM, as a system-call
// filter or a security module that refuses it would. The process tests run
// the service through it to drive the paths that only a refusal reaches.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace {

struct NamedCall {
  std::string_view name;
  int number;
};

// The calls the tests refuse; add one here when a test needs it.
constexpr NamedCall knownCalls[] = {
    {"accept4", SYS_accept4},
    {"io_uring_setup", SYS_io_uring_setup},
};

std::optional<int> callNumber(std::string_view name) {
  for (const NamedCall& call : knownCalls) {
    if (call.name == name) return call.number;
  }
  return std::nullopt;
}

// The numbers named in "a,b,c"; nothing when a name is unknown.
std::optional<std::vector<int>> callNumbers(std::string_view list) {
  std::vector<int> numbers;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::optional<int> number = callNumber(list.substr(0, comma));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return numbers;
}

bool refuse(const std::vector<int>& calls) {
#if defined(__x86_64__)
  constexpr unsigned architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned architecture = AUDIT_ARCH_AARCH64;
#endif
  constexpr std::uint32_t refusal = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const int call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refusal));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::vector<int>> calls =
      argc >= 3 ? callNumbers(argv[1]) : std::optional<std::vector<int>>();
  if (!calls) {
    std::fputs("usage: mirabolte_refusing CALL[,CALL...] COMMAND [ARGUMENT...]\n", stderr);
    std::fputs("CALL: accept4 or io_uring_setup\n", stderr);
    return 2;
  }
  if (!refuse(*calls)) {
    std::perror("mirabolte_refusing: seccomp");
    return 1;
  }
  execv(argv[2], argv + 2);
  std::perror("mirabolte_refusing: exec");
  return 127;
}
