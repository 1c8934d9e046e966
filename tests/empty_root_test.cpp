// The container image holds nothing but the binaries, so prove that premise
// without a container engine: run the service in a root directory that has
// only the binary, /dev/null and /proc (the /dev/null and /proc of the host,
// bound in a private mount namespace), and show that it starts, serves
// /healthz, finds "http" in its built-in service table, and stamps its log
// in UTC when there is no /etc/localtime. Needs root or user namespaces;
// skips where neither is to be had.
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mirabolte/version.h"
#include "tests/support/service.h"

namespace {

using namespace mirabolte::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A static executable asks for no program interpreter; anything else cannot
// start in an empty root (sanitizer builds link dynamically).
bool isStaticExecutable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header{};
  bool interpreter = pread(fd, &header, sizeof header, 0) != sizeof header;
  for (unsigned i = 0; !interpreter && i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof program);
    interpreter =
        pread(fd, &program, sizeof program, at) != sizeof program || program.p_type == PT_INTERP;
  }
  close(fd);
  return !interpreter;
}

// A fresh directory under /tmp holding the empty root's few entries; removed
// with everything in it at the end. The binds live only in the child's mount
// namespace and go with it.
class EmptyRoot {
 public:
  EmptyRoot() {
    char pattern[] = "/tmp/mirabolte-empty-root-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    path_ = pattern;
    fs::create_directory(path_ / "proc");
    fs::create_directory(path_ / "dev");
    std::ofstream(path_ / "dev" / "null").flush();
  }
  ~EmptyRoot() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

  // Copies `from` to `name` inside the root.
  void add(const fs::path& from, const fs::path& name) {
    fs::create_directories((path_ / name).parent_path());
    fs::copy_file(from, path_ / name, fs::copy_options::overwrite_existing);
  }

  // Lists everything in the root, for the failure message that proves it empty.
  std::string listing() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(path_)) {
      text += " /" + fs::relative(entry.path(), path_).string();
    }
    return text;
  }

 private:
  fs::path path_;
};

// A process started inside the empty root, with `environment` as its whole
// environment (no TZ), its output and errors captured. Killed and reaped on
// destruction.
class Confined {
 public:
  // Runs `program`, a file in the root's top directory. A failure to set up
  // or to exec is kept in setupFailure().
  Confined(const EmptyRoot& root, const std::string& program,
           std::vector<std::string> environment) {
    int outPipe[2], errPipe[2], setupPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(setupPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];

    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls.
    const bool asRoot = geteuid() == 0;
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1";
    const std::string rootPath = root.path().string();
    const std::string devNull = rootPath + "/dev/null";
    const std::string proc = rootPath + "/proc";
    std::string programPath = "/" + program;
    std::vector<char*> argv{programPath.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      const auto failAt = [&](const char* step) {
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = write(setupPipe[1], step, strlen(step));
        ignored = write(setupPipe[1], ": ", 2);
        const char* text = strerror(error);
        ignored = write(setupPipe[1], text, strlen(text));
        _exit(125);
      };
      const auto writeFile = [&](const char* path, const std::string& text) {
        const int fd = open(path, O_WRONLY);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          failAt(path);
        }
        close(fd);
      };
      if (asRoot) {
        if (unshare(CLONE_NEWNS) != 0) failAt("unshare");
      } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) failAt("unshare");
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", uidMap);
        writeFile("/proc/self/gid_map", gidMap);
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failAt("mount private");
      if (mount("/dev/null", devNull.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failAt("bind /dev/null");
      }
      if (mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        failAt("bind /proc");
      }
      if (chroot(rootPath.c_str()) != 0) failAt("chroot");
      if (chdir("/") != 0) failAt("chdir");

      restoreDefaultSignals();
      const int nullIn = open("/dev/null", O_RDONLY);
      if (nullIn < 0 || dup2(nullIn, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
        failAt("standard streams");
      }
      execve(argv[0], argv.data(), envp.data());
      failAt("execve");
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(setupPipe[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      close(setupPipe[0]);
      return;
    }
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);

    // The setup pipe closes on exec: what arrives before that is a failure.
    char buffer[256];
    const ssize_t count = read(setupPipe[0], buffer, sizeof buffer);
    close(setupPipe[0]);
    if (count > 0) {
      setupFailure_.assign(buffer, static_cast<size_t>(count));
      reap();
    }
  }

  ~Confined() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    reap();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  // Why the root could not be built, or empty; an exec failure means the
  // program itself cannot run there.
  const std::string& setupFailure() const { return setupFailure_; }
  bool setupFailedBeforeExec() const {
    return !setupFailure_.empty() && setupFailure_.rfind("execve", 0) != 0;
  }

  std::string standardOutput() { return drain(outFd_, out_); }
  std::string standardError() { return drain(errFd_, err_); }

  // Waits up to `limit` for the process to end; its wait status, or nothing.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (pid_ > 0 && Clock::now() < deadline) {
      standardOutput();
      standardError();
      if (waitpid(pid_, &waitStatus_, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0) std::this_thread::sleep_for(10ms);
    }
    if (pid_ > 0) return std::nullopt;
    standardOutput();
    standardError();
    return waitStatus_;
  }

  // The port the process listens on, once it does (within 5 s); 0 when it
  // does not or has ended.
  int waitUntilListening() {
    if (pid_ <= 0) return 0;
    const int port = waitForListeningPort(pid_, 5s);
    if (port == 0 && waitpid(pid_, &waitStatus_, WNOHANG) == pid_) pid_ = -1;
    return port;
  }

 private:
  void reap() {
    if (pid_ > 0) {
      while (waitpid(pid_, &waitStatus_, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  static std::string drain(int fd, std::string& into) {
    char buffer[4096];
    ssize_t count;
    while (fd >= 0 && (count = read(fd, buffer, sizeof buffer)) > 0) {
      into.append(buffer, static_cast<size_t>(count));
    }
    return into;
  }

  pid_t pid_ = -1;
  int waitStatus_ = 0;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::string setupFailure_;
};

class EmptyRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isStaticExecutable(serviceBinary())) {
      GTEST_SKIP() << serviceBinary() << " is not statically linked (sanitizer build?)";
    }
    root_.add(serviceBinary(), "mirabolte");
  }

  // Starts `program` in the root; skips the test when no root can be built here.
  std::unique_ptr<Confined> start(const std::string& program, std::vector<std::string> env) {
    auto confined = std::make_unique<Confined>(root_, program, std::move(env));
    if (confined->setupFailedBeforeExec()) {
      skipReason_ = "cannot build an empty root here: " + confined->setupFailure();
      return nullptr;
    }
    EXPECT_EQ(confined->setupFailure(), "") << "in a root holding" << root_.listing();
    return confined;
  }

  // The fatal line's stamp read as if it were UTC, and the UTC clock just
  // before the start and just after the exit.
  struct StampedFailure {
    std::time_t stampAsUtc = 0;
    std::time_t before = 0;
    std::time_t after = 0;
  };

  // Starts the service on a port name found nowhere, so that it logs its
  // fatal line at once, and reads that line's stamp. The environment holds
  // PORT alone: no TZ.
  std::optional<StampedFailure> stampOfFatalLine() {
    StampedFailure failure;
    failure.before = std::time(nullptr);
    std::unique_ptr<Confined> service = start("mirabolte", {"PORT=no-such-service"});
    if (!service) return std::nullopt;
    const std::optional<int> status = service->waitForExit(10s);
    failure.after = std::time(nullptr);
    if (!status) {
      ADD_FAILURE() << "the service did not exit";
      return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;

    const std::string line = service->standardError();
    EXPECT_EQ(line.substr(std::min<size_t>(line.size(), 20)),
              "Failed to start server: listen tcp: lookup tcp/no-such-service: unknown port\n");
    std::tm stamp{};
    char separator[2] = {};
    if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%1[ ]", &stamp.tm_year, &stamp.tm_mon,
                    &stamp.tm_mday, &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec, separator) != 7) {
      ADD_FAILURE() << "no date and time stamp at the start of: " << line;
      return std::nullopt;
    }
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    failure.stampAsUtc = timegm(&stamp);
    return failure;
  }

  EmptyRoot root_;
  std::string skipReason_;
};

std::string healthRequest() {
  return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

TEST_F(EmptyRootTest, StartsAndServesHealthzAndTheProbeRunsThereToo) {
  root_.add(MIRABOLTE_PROBE_BINARY, "mirabolte-probe");
  std::unique_ptr<Confined> service = start("mirabolte", {"PORT=0"});
  if (!service) GTEST_SKIP() << skipReason_;

  const int port = service->waitUntilListening();
  ASSERT_NE(port, 0) << "stderr: " << service->standardError() << "; root:" << root_.listing();
  const std::string answer = mirabolte::testing::exchange(port, healthRequest());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n{\"service\":\"mirabolte\",\"status\":\"ok\",\"version\":"),
            std::string::npos)
      << answer;
  EXPECT_EQ(service->standardOutput(), "Starting Korvanthes Mirabolte version " +
                                           std::string(mirabolte::Version) + " on port " +
                                           "0...\n");

  std::unique_ptr<Confined> probe = start("mirabolte-probe", {"PORT=" + std::to_string(port)});
  ASSERT_NE(probe, nullptr) << skipReason_;
  const std::optional<int> probeStatus = probe->waitForExit(10s);
  ASSERT_TRUE(probeStatus.has_value()) << "probe did not end";
  EXPECT_TRUE(WIFEXITED(*probeStatus) && WEXITSTATUS(*probeStatus) == 0)
      << "wait status " << *probeStatus << "; " << probe->standardError();
}

// True when this process may listen on port 80 of every address, as the
// service will; the socket is closed again at once.
bool portEightyIsFree(std::string& why) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(80);
  const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!free) why = std::string("cannot listen on port 80 here: ") + std::strerror(errno);
  if (fd >= 0) close(fd);
  return free;
}

TEST_F(EmptyRootTest, FindsHttpInTheBuiltInServiceTable) {
  const FixedPortLock lock(80);
  std::string why;
  if (!portEightyIsFree(why)) GTEST_SKIP() << why;
  std::unique_ptr<Confined> service = start("mirabolte", {"PORT=Http"});
  if (!service) GTEST_SKIP() << skipReason_;

  ASSERT_EQ(service->waitUntilListening(), 80) << "stderr: " << service->standardError();
  const std::string answer = mirabolte::testing::exchange(80, healthRequest());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(service->standardOutput().find(" on port Http...\n"), std::string::npos);
}

TEST_F(EmptyRootTest, StampsLogLinesInUtcWithoutLocaltime) {
  const std::optional<StampedFailure> failure = stampOfFatalLine();
  if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  ASSERT_TRUE(failure.has_value());
  // One second of slack each side for the clock ticking between the reads.
  EXPECT_GE(failure->stampAsUtc, failure->before - 1);
  EXPECT_LE(failure->stampAsUtc, failure->after + 1);
}

// The check above would pass on a host whose own zone is UTC whatever the
// service did; a zone file in the root shows the stamp does follow it.
TEST_F(EmptyRootTest, StampsFollowALocaltimeFileWhenThereIsOne) {
  const fs::path zone = "/usr/share/zoneinfo/Asia/Kolkata";  // UTC+05:30, no daylight saving
  if (!fs::exists(zone)) GTEST_SKIP() << zone << " is not installed (tzdata)";
  root_.add(zone, "etc/localtime");
  const std::optional<StampedFailure> failure = stampOfFatalLine();
  if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  ASSERT_TRUE(failure.has_value());
  constexpr std::time_t offset = 5 * 3600 + 30 * 60;
  EXPECT_GE(failure->stampAsUtc - offset, failure->before - 1);
  EXPECT_LE(failure->stampAsUtc - offset, failure->after + 1);
}

}  // namespace
