// The confinement the service puts on itself once it serves: what the kernel
// reports for the running service, what a confined process may no longer do
// (tried by a forked test process that confines itself with the same code),
// and that serving and the fatal path still work inside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/mirabolte/health.h"
#include "http/router.h"
#include "sandbox/confinement.h"
#include "sandbox/restricted_ring.h"
#include "server/event_loop.h"
#include "server/ring_mapping.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using mirabolte::testing::RunningService;
namespace sandbox = mirabolte::sandbox;
namespace server = mirabolte::server;

// "NoNewPrivs" and "Seccomp" of a /proc/.../status file.
std::map<std::string, std::string> confinementFields(const std::filesystem::path& status) {
  std::map<std::string, std::string> fields;
  std::ifstream file(status);
  for (std::string line; std::getline(file, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name != "NoNewPrivs" && name != "Seccomp") continue;
    fields[name] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return fields;
}

bool kernelOffersSeccomp() {
  return confinementFields("/proc/self/status").contains("Seccomp");
}

bool answersHealthProbe(int port) {
  return mirabolte::testing::exchange(port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
      .starts_with("HTTP/1.1 200 OK\r\n");
}

TEST(ConfinedService, EveryThreadRunsWithoutNewPrivilegesUnderTheFilter) {
  if (!sandbox::serviceConfinesItself) GTEST_SKIP() << "sanitized builds run unconfined";
  if (!kernelOffersSeccomp()) GTEST_SKIP() << "the kernel offers no seccomp";
  RunningService service = RunningService::start();
  const int port = service.port();
  // The kernel accepts connections as soon as the listener exists; an answer
  // shows that serving, and so the confinement before it, has begun.
  ASSERT_TRUE(answersHealthProbe(port));

  int threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(service.pid()) + "/task")) {
    SCOPED_TRACE(task.path().string());
    const auto fields = confinementFields(task.path() / "status");
    EXPECT_EQ(fields.count("NoNewPrivs") ? fields.at("NoNewPrivs") : "", "1");
    EXPECT_EQ(fields.count("Seccomp") ? fields.at("Seccomp") : "", "2");
    ++threads;
  }
  EXPECT_GE(threads, 1);
  EXPECT_TRUE(answersHealthProbe(port));
  EXPECT_EQ(service.standardError(), "");
}

// The service's listening socket, taken from it (pidfd_getfd): shutting it
// down here makes every further accept there fail with EINVAL, a failure that
// does not pass.
int takeListener(pid_t pid) {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int listener = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int theirs = std::stoi(entry.path().filename().string());
    const int ours = static_cast<int>(syscall(SYS_pidfd_getfd, process, theirs, 0));
    if (ours < 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (listener < 0 && getsockopt(ours, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening == 1) {
      listener = ours;
    } else {
      close(ours);
    }
  }
  close(process);
  return listener;
}

// Waits up to `wait` for the child to end, leaving it to be reaped by its
// owner; the wait status, or -1.
int exitStatusWithin(pid_t pid, std::chrono::milliseconds wait) {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  pollfd ended{process, POLLIN, 0};
  siginfo_t info{};
  const bool done = poll(&ended, 1, static_cast<int>(wait.count())) == 1 &&
                    waitid(P_PIDFD, static_cast<id_t>(process), &info, WEXITED | WNOWAIT) == 0;
  close(process);
  if (!done) return -1;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

TEST(ConfinedService, LastingAcceptFailureStillEndsWithALocalTimeFatalLine) {
  // A zone that needs its file, unlike a TZ spelled out in full: read only
  // after the confinement, it would be missing and the stamp would be UTC.
  const char* zone = "/usr/share/zoneinfo/Asia/Kolkata";
  if (!std::filesystem::exists(zone)) GTEST_SKIP() << zone << " is not installed (tzdata)";
  RunningService service = RunningService::start({"TZ=Asia/Kolkata"});
  const int port = service.port();
  ASSERT_TRUE(answersHealthProbe(port));

  const int listener = takeListener(service.pid());
  ASSERT_GE(listener, 0) << "could not take the service's listener: " << std::strerror(errno);
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0);
  close(listener);
  EXPECT_EQ(exitStatusWithin(service.pid(), 10s), 1);
  const std::time_t after = std::time(nullptr);

  std::string errors = service.waitForStandardError("\n", 1s);
  ASSERT_GE(errors.size(), 20u) << errors;
  const size_t host = errors.find("accept tcp 0.0.0.0:");
  if (host != std::string::npos) errors.replace(host, 19, "accept tcp [::]:");
  EXPECT_EQ(errors.substr(20), "Failed to start server: accept tcp [::]:" + std::to_string(port) +
                                   ": accept4: invalid argument\n");
  std::tm stamp{};
  std::istringstream text(errors.substr(0, 19));
  text >> std::get_time(&stamp, "%Y/%m/%d %H:%M:%S");
  ASSERT_FALSE(text.fail()) << errors;
  // Kolkata is five and a half hours east of UTC, all year.
  const std::time_t shown = timegm(&stamp) - (5 * 3600 + 1800);
  EXPECT_GE(shown, before) << errors;
  EXPECT_LE(shown, after) << errors;
}

// A ring of the test's own, built like the service's (send and receive only),
// that submits one operation at a time and waits for its result.
class TestRing {
 public:
  TestRing() {
    static constexpr std::uint8_t operations[] = {IORING_OP_SEND, IORING_OP_RECV};
    fd_ = sandbox::openRestrictedRing(4, parameters_, operations);
    if (fd_ >= 0 && !mapping_.map(fd_, parameters_)) {
      close(fd_);
      fd_ = -1;
    }
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The operation's result: what the call would return, or the negated errno.
  long run(const io_uring_sqe& operation) {
    const io_sqring_offsets& submission = parameters_.sq_off;
    const io_cqring_offsets& completion = parameters_.cq_off;
    unsigned* tail = mapping_.field<unsigned>(submission.tail);
    const unsigned index = *tail & *mapping_.field<unsigned>(submission.ring_mask);
    mapping_.entries()[index] = operation;
    mapping_.field<unsigned>(submission.array)[index] = index;
    server::storeRelease(tail, *tail + 1);
    if (syscall(SYS_io_uring_enter, fd_, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) {
      return -1000 - errno;  // the ring itself refused, which is not what is tested
    }
    unsigned* head = mapping_.field<unsigned>(completion.head);
    const io_uring_cqe* completions = mapping_.field<io_uring_cqe>(completion.cqes);
    const long result = completions[*head & *mapping_.field<unsigned>(completion.ring_mask)].res;
    server::storeRelease(head, *head + 1);
    return result;
  }

 private:
  int fd_ = -1;
  io_uring_params parameters_{};
  server::RingMapping mapping_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking loopback listener on a free port; its port through `port`.
int listenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// What a forked child reports, one "name value" line each, up to "ready".
std::map<std::string, long> readReport(int fd, std::chrono::milliseconds wait) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (text.find("ready 0\n") == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  std::map<std::string, long> report;
  std::istringstream lines(text);
  for (std::string name; lines >> name;) {
    long value = 0;
    if (name != "ready" && lines >> value) report[name] = value;
  }
  return report;
}

// In the child: writes "name value\n" whole (one write, which the filter
// allows).
void tell(int fd, const char* name, long value) {
  char line[96];
  const int length = std::snprintf(line, sizeof line, "%s %ld\n", name, value);
  [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
}

// errno after a call that returned -1, else 0 (the call went through).
long errnoOf(long result) {
  return result == -1 ? errno : 0;
}

struct ReportingChild {
  pid_t pid = -1;
  std::map<std::string, long> report;
};

// Runs `body` in a forked child, which reports on the descriptor it is given,
// and returns what it reported up to "ready" (or up to its end, or within
// 10 s). The child ends when `body` returns; endChild ends it in any case.
ReportingChild forkReporting(const std::function<void(int report)>& body) {
  int reportPipe[2];
  if (pipe2(reportPipe, O_CLOEXEC) != 0) return {};
  ReportingChild child;
  child.pid = fork();
  if (child.pid == 0) {
    close(reportPipe[0]);
    body(reportPipe[1]);
    _exit(0);
  }
  close(reportPipe[1]);
  if (child.pid > 0) child.report = readReport(reportPipe[0], 10s);
  close(reportPipe[0]);
  return child;
}

void endChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The attempts, tried in a confined child; each gives the errno it met (or
// the negated errno that the ring reported), 0 when it went through.
struct Attempt {
  const char* name;
  std::function<long()> attempt;
};

TEST(Confinement, AConfinedProcessIsRefusedWhatAnAttackerWouldTryAndStillServes) {
  if (!kernelOffersSeccomp()) GTEST_SKIP() << "the kernel offers no seccomp";
  int outsidePort = 0;
  const int outside = listenOnLoopback(outsidePort);  // someone to connect to
  int servingPort = 0;
  const int serving = listenOnLoopback(servingPort);  // where the child serves
  ASSERT_GE(outside, 0);
  ASSERT_GE(serving, 0);

  const ReportingChild child = forkReporting([&](int report) {
    // Everything is made before the confinement, as in the service.
    mirabolte::http::defaultRouter().handle("/healthz", mirabolte::healthHandler);
    mirabolte::server::EventLoop loop(mirabolte::http::serveDefaultRouter);
    TestRing ring;
    const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
        write(pair[0], "x", 1) != 1) {
      _exit(2);
    }
    const pid_t parent = getppid();
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    tell(report, "landlock", sandbox::dropFilesystemAndNetwork());
    tell(report, "filter", sandbox::filterSystemCalls() ? 1 : 0);
    tell(report, "ring", ring.ok() ? 1 : 0);

    const sockaddr_in target = loopback(outsidePort);
    char received = 0;
    const Attempt attempts[] = {
        {"open", [] { return errnoOf(open("/etc/passwd", O_RDONLY | O_CLOEXEC)); }},
        {"exec",
         [] {
           char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
           return errnoOf(execve("/bin/true", arguments, environ));
         }},
        {"fork",
         [] {
           const pid_t forked = fork();
           if (forked == 0) _exit(0);
           return errnoOf(forked);
         }},
        {"socket", [] { return errnoOf(socket(AF_INET, SOCK_STREAM, 0)); }},
        {"connect",
         [&] {
           return errnoOf(
               connect(unconnected, reinterpret_cast<const sockaddr*>(&target), sizeof target));
         }},
        {"bind",
         [&] {
           const sockaddr_in any = loopback(0);
           return errnoOf(bind(unconnected, reinterpret_cast<const sockaddr*>(&any), sizeof any));
         }},
        {"ptrace", [&] { return errnoOf(ptrace(PTRACE_ATTACH, parent, nullptr, nullptr)); }},
        {"mmap_exec",
         [] {
           void* mapped =
               mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
           return mapped == MAP_FAILED ? static_cast<long>(errno) : 0L;
         }},
        {"mprotect_exec", [&] { return errnoOf(mprotect(page, 4096, PROT_READ | PROT_EXEC)); }},
        {"ring_setup",
         [] {
           io_uring_params parameters{};
           return errnoOf(syscall(SYS_io_uring_setup, 4, &parameters));
         }},
        {"ring_register",
         [&] {
           return errnoOf(
               syscall(SYS_io_uring_register, ring.fd(), IORING_UNREGISTER_FILES, nullptr, 0));
         }},
        {"x32_call", [] { return errnoOf(syscall(0x40000000 | SYS_getpid)); }},
        {"signal_other_process", [&] { return errnoOf(syscall(SYS_tgkill, parent, parent, 0)); }},
        {"unlisted_advice", [&] { return errnoOf(madvise(page, 4096, MADV_DONTFORK)); }},
        // What serving and the allocator need still goes through.
        {"signal_own_thread", [] { return errnoOf(syscall(SYS_tgkill, getpid(), gettid(), 0)); }},
        {"mmap_writable",
         [] {
           void* mapped =
               mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
           return mapped == MAP_FAILED ? static_cast<long>(errno) : 0L;
         }},
        {"mprotect_writable",
         [&] { return errnoOf(mprotect(page, 4096, PROT_READ | PROT_WRITE)); }},
        {"advice_to_free", [&] { return errnoOf(madvise(page, 4096, MADV_DONTNEED)); }},
        {"munmap", [&] { return errnoOf(munmap(page, 4096)); }},
    };
    for (const Attempt& attempt : attempts) tell(report, attempt.name, attempt.attempt());
    io_uring_sqe open{};
    open.opcode = IORING_OP_OPENAT;
    open.fd = AT_FDCWD;
    open.addr = reinterpret_cast<std::uintptr_t>("/etc/passwd");
    open.open_flags = O_RDONLY | O_CLOEXEC;
    tell(report, "ring_open", ring.ok() ? -ring.run(open) : -1);
    io_uring_sqe connect{};
    connect.opcode = IORING_OP_CONNECT;
    connect.fd = unconnected;
    connect.addr = reinterpret_cast<std::uintptr_t>(&target);
    connect.off = sizeof target;
    tell(report, "ring_connect", ring.ok() ? -ring.run(connect) : -1);
    // A new socket: Landlock has no say in this one, only the ring's own
    // restriction stands between it and the refused socket call.
    io_uring_sqe newSocket{};
    newSocket.opcode = IORING_OP_SOCKET;
    newSocket.fd = AF_INET;
    newSocket.off = SOCK_STREAM;
    tell(report, "ring_socket", ring.ok() ? -ring.run(newSocket) : -1);
    // What the ring is for still works.
    io_uring_sqe receive{};
    receive.opcode = IORING_OP_RECV;
    receive.fd = pair[1];
    receive.addr = reinterpret_cast<std::uintptr_t>(&received);
    receive.len = 1;
    tell(report, "ring_receive", ring.ok() ? ring.run(receive) : -1);
    tell(report, "ready", 0);

    // Serve one connection through the loop, as the service would.
    const int connection = accept4(serving, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) _exit(3);
    loop.serveAccepted({&connection, 1});
    for (int round = 0; round < 100; ++round) loop.serveOnce(100ms);
  });
  const std::map<std::string, long>& report = child.report;
  std::string answer;
  if (!report.empty()) {
    const int client = mirabolte::testing::connectTo(servingPort);
    mirabolte::testing::sendAll(
        client, "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    answer = mirabolte::testing::readUntilClosed(client);
    close(client);
  }
  endChild(child.pid);
  close(outside);
  close(serving);

  ASSERT_EQ(report.count("filter") ? report.at("filter") : -1, 1) << "the filter was refused";
  const std::map<std::string, long> expected = {
      {"open", EPERM},
      {"exec", EPERM},
      {"fork", EPERM},
      {"socket", EPERM},
      {"connect", EPERM},
      {"bind", EPERM},
      {"ptrace", EPERM},
      {"mmap_exec", EPERM},
      {"mprotect_exec", EPERM},
      {"ring_setup", EPERM},
      {"ring_register", EPERM},
      {"x32_call", EPERM},
      {"signal_other_process", EPERM},
      {"unlisted_advice", EPERM},
      {"signal_own_thread", 0},
      {"mmap_writable", 0},
      {"mprotect_writable", 0},
      {"advice_to_free", 0},
      {"munmap", 0},
      // The ring refuses what it was not made for; its results are negated.
      {"ring_open", EACCES},
      {"ring_connect", EACCES},
      {"ring_socket", EACCES},
      {"ring_receive", 1},
  };
  for (const auto& [name, value] : expected) {
    if (name.starts_with("ring_") && name != "ring_setup" && report.count("ring") &&
        report.at("ring") == 0) {
      continue;  // no ring on this kernel: nothing to get around the filter with
    }
    EXPECT_EQ(report.count(name) ? report.at(name) : -1, value) << name;
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find(R"({"service":"mirabolte","status":"ok",)"), std::string::npos) << answer;
}

// Reads `fd` until end of file or until `wait` has passed.
std::string readToEnd(int fd, std::chrono::milliseconds wait) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

// What a fortified copy calls when it would overflow its destination: the C
// library's fatal path, the one its heap checks and stack protector take too.
extern "C" [[noreturn]] void __chk_fail();

namespace {

// The C library tells of heap corruption, an overflowing fortified copy or a
// smashed stack on standard error, with writev, before it aborts: a confined
// process that dies so must still say why.
TEST(Confinement, TheCLibrarysFatalMessagesStillGetOut) {
  if (!kernelOffersSeccomp()) GTEST_SKIP() << "the kernel offers no seccomp";
  int errors[2];
  ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(errors[1], STDERR_FILENO) != STDERR_FILENO || !sandbox::filterSystemCalls()) _exit(2);
    __chk_fail();
  }
  close(errors[1]);
  const std::string message = readToEnd(errors[0], 10s);
  close(errors[0]);
  int status = 0;
  if (child > 0) {
    kill(child, SIGKILL);  // in case it hangs; it has normally ended by now
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
  EXPECT_EQ(message, "*** buffer overflow detected ***: terminated\n");
}

// The first step on its own, for the threads that run before the filter
// comes: Landlock refuses files (EACCES, where the filter would say EPERM), and
// TCP bind and connect where the kernel's Landlock knows the network.
TEST(Confinement, LandlockAloneRefusesFilesAndTcp) {
  int outsidePort = 0;
  const int outside = listenOnLoopback(outsidePort);
  ASSERT_GE(outside, 0);
  const std::string created =
      (std::filesystem::temp_directory_path() / ("confined-" + std::to_string(getpid()))).string();

  const ReportingChild child = forkReporting([&](int report) {
    const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int unbound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tell(report, "landlock", sandbox::dropFilesystemAndNetwork());
    tell(report, "open", errnoOf(open("/etc/passwd", O_RDONLY | O_CLOEXEC)));
    tell(report, "create", errnoOf(open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
    char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
    tell(report, "exec", errnoOf(execve("/bin/true", arguments, environ)));
    const sockaddr_in target = loopback(outsidePort);
    tell(report, "connect",
         errnoOf(connect(unconnected, reinterpret_cast<const sockaddr*>(&target), sizeof target)));
    const sockaddr_in any = loopback(0);
    tell(report, "bind",
         errnoOf(bind(unbound, reinterpret_cast<const sockaddr*>(&any), sizeof any)));
    tell(report, "ready", 0);
  });
  endChild(child.pid);
  close(outside);
  std::filesystem::remove(created);

  const std::map<std::string, long>& report = child.report;
  const long version = report.count("landlock") ? report.at("landlock") : -1;
  if (version == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  ASSERT_GE(version, 1);
  std::map<std::string, long> expected = {{"open", EACCES}, {"create", EACCES}, {"exec", EACCES}};
  if (version >= 4) expected.insert({{"connect", EACCES}, {"bind", EACCES}});
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(report.count(name) ? report.at(name) : -1, value) << name;
  }
}

}  // namespace
