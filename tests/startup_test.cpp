// The built service as a process: what it prints, how it fails to start, and
// what its standard descriptors and environment do to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/mirabolte/version.h"
#include "tests/load_support.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using mirabolte::testing::Finished;
using mirabolte::testing::RunningService;
using mirabolte::testing::StandardStreams;

std::string banner(const std::string& portText) {
  return "Starting Korvanthes Mirabolte version " + std::string(mirabolte::Version) + " on port " +
         portText + "...\n";
}

bool answersHealthProbe(int port) {
  const std::string response =
      mirabolte::testing::exchange(port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return response.starts_with("HTTP/1.1 200 OK\r\n");
}

// A dual-stack listening socket on `port`, as the service would open it; -1
// when the port is taken.
int listenOnEveryAddress(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int off = 0;
  const int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin6_port);
}

bool portIsFree(int port) {
  const int fd = listenOnEveryAddress(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The messages of the logged lines in `output`, each line's stamp checked.
std::vector<std::string> loggedMessages(const std::string& output) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), stamp)) {
      ADD_FAILURE() << "line without a date and time stamp: " << line;
      continue;
    }
    messages.push_back(line.substr(20));
  }
  EXPECT_TRUE(output.empty() || output.back() == '\n') << output;
  return messages;
}

TEST(StartupTest, PrintsTheBannerThenServes) {
  // The port text is printed as given, not as the number it stands for.
  RunningService service = RunningService::start({"PORT=+00"});
  EXPECT_EQ(service.standardOutput(), banner("+00"));
  EXPECT_TRUE(answersHealthProbe(service.port()));
  EXPECT_EQ(service.standardError(), "");
}

TEST(StartupTest, PortZeroLeavesThePortToTheSystem) {
  RunningService service = RunningService::launch({"PORT=0"});
  std::vector<int> ports;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       ports.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    ports = service.listeningPorts();
  }
  ASSERT_EQ(ports.size(), 1u) << service.standardError();
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(service.standardOutput(), banner("0"));
  EXPECT_TRUE(answersHealthProbe(ports[0]));
}

// A service killed and started again at once, as a supervisor does, finds
// its port free: nothing the dead process left in the kernel (an operation
// on the listener still queued in a ring, say) holds the listener open.
// Several rounds, since such a hold lasts a few milliseconds.
TEST(StartupTest, ARestartAtOnceFindsThePortFree) {
  std::optional<RunningService> service(RunningService::start());
  const int port = service->port();
  ASSERT_GT(port, 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(answersHealthProbe(port));
    service.reset();  // killed and reaped
    service.emplace(RunningService::startOnPort(port));
    ASSERT_EQ(service->port(), port) << service->standardError();
  }
  EXPECT_TRUE(answersHealthProbe(port));
}

TEST(StartupTest, ServiceNameInAnyLetterCase) {
  const mirabolte::testing::FixedPortLock lock(80);
  if (!portIsFree(80)) GTEST_SKIP() << "port 80 is taken on this machine";
  if (geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  RunningService service = RunningService::startOnPort(80, {"PORT=hTtP"});
  EXPECT_EQ(service.standardOutput(), banner("hTtP"));
  EXPECT_TRUE(answersHealthProbe(80));
}

TEST(StartupTest, FailureToListenPrintsBannerThenFatalLineAndExits1) {
  const int holder = listenOnEveryAddress(0);
  ASSERT_GE(holder, 0);
  const int port = boundPort(holder);
  const std::string inUse =
      "listen tcp :" + std::to_string(port) + ": bind: address already in use";
  struct Case {
    std::string portText;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::to_string(port), inUse},
      {"+" + std::to_string(port), inUse},
      {"no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"123456789012345678901234567890",
       "listen tcp: address 123456789012345678901234567890: invalid port"},
      {" 8083", "listen tcp: lookup tcp/ 8083: unknown port"},
      {"a:b", "listen tcp: address :a:b: too many colons in address"},
  };
  for (const Case& c : cases) {
    const Finished finished = mirabolte::testing::runToExit({"PORT=" + c.portText});
    ASSERT_FALSE(finished.timedOut) << c.portText;
    EXPECT_TRUE(WIFEXITED(finished.waitStatus) && WEXITSTATUS(finished.waitStatus) == 1)
        << c.portText << ": wait status " << finished.waitStatus;
    EXPECT_EQ(finished.standardOutput, banner(c.portText));
    EXPECT_EQ(loggedMessages(finished.standardError),
              std::vector<std::string>{"Failed to start server: " + c.error});
  }
  close(holder);
}

// One test for everything on 8083, so that its parts never race each other.
TEST(StartupTest, UnsetOrEmptyPortMeans8083AndTheFirstEntryCounts) {
  const mirabolte::testing::FixedPortLock lock(8083);
  if (portIsFree(8083)) {
    RunningService service = RunningService::startOnPort(8083, {"PORT="});
    EXPECT_EQ(service.standardOutput(), banner("8083"));
    EXPECT_TRUE(answersHealthProbe(8083));
  }
  // Held here so that the service fails at once on 8083; taken by anyone
  // else, it fails just the same.
  const int holder = listenOnEveryAddress(8083);
  struct Case {
    std::vector<std::string> environment;
    std::string banner;
    std::string error;
  };
  const std::string inUse = "listen tcp :8083: bind: address already in use";
  const std::vector<Case> cases = {
      {{}, banner("8083"), inUse},
      {{"PORT="}, banner("8083"), inUse},
      {{"PORT=", "PORT=1"}, banner("8083"), inUse},
      {{"PORT=70000", "PORT=8083"}, banner("70000"), "listen tcp: address 70000: invalid port"},
  };
  for (const Case& c : cases) {
    const Finished finished = mirabolte::testing::runToExit(c.environment);
    ASSERT_FALSE(finished.timedOut) << c.banner;
    EXPECT_TRUE(WIFEXITED(finished.waitStatus) && WEXITSTATUS(finished.waitStatus) == 1);
    EXPECT_EQ(finished.standardOutput, c.banner);
    EXPECT_EQ(loggedMessages(finished.standardError),
              std::vector<std::string>{"Failed to start server: " + c.error});
  }
  if (holder >= 0) close(holder);
}

TEST(StartupTest, FatalLineIsStampedInTheLocalTimeZone) {
  // Nine hours east of UTC, spelled so that no zone files are needed.
  const std::time_t before = std::time(nullptr);
  const Finished finished = mirabolte::testing::runToExit({"PORT=no-such-service", "TZ=XYZ-9"});
  const std::time_t after = std::time(nullptr);
  ASSERT_FALSE(finished.timedOut);
  ASSERT_GE(finished.standardError.size(), 19u) << finished.standardError;

  std::tm stamp{};
  std::istringstream text(finished.standardError.substr(0, 19));
  text >> std::get_time(&stamp, "%Y/%m/%d %H:%M:%S");
  ASSERT_FALSE(text.fail()) << finished.standardError;
  const std::time_t shown = timegm(&stamp) - 9 * 3600;
  EXPECT_GE(shown, before) << finished.standardError;
  EXPECT_LE(shown, after) << finished.standardError;
}

TEST(StartupTest, CommandLineArgumentsChangeNothing) {
  RunningService service = RunningService::start({}, StandardStreams::captured,
                                                 {"--port", "1", "-h", "PORT=2", "--version"});
  EXPECT_EQ(service.standardOutput(), banner("0"));
  EXPECT_TRUE(answersHealthProbe(service.port()));
  EXPECT_EQ(service.standardError(), "");
}

TEST(StartupTest, ClosedStandardDescriptorsAreFilledBeforeAnySocket) {
  RunningService service = RunningService::start({}, StandardStreams::closed);
  EXPECT_TRUE(answersHealthProbe(service.port()));
  for (int fd = 0; fd <= 2; ++fd) {
    const auto link = "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error).string(), "/dev/null") << link;
  }
}

TEST(StartupTest, BrokenStandardOutputEndsTheProcessBySigpipe) {
  const Finished finished =
      mirabolte::testing::runToExit({"PORT=0"}, {}, 10s, StandardStreams::brokenOutput);
  ASSERT_FALSE(finished.timedOut);
  EXPECT_TRUE(WIFSIGNALED(finished.waitStatus) && WTERMSIG(finished.waitStatus) == SIGPIPE)
      << "wait status " << finished.waitStatus;
  EXPECT_EQ(finished.standardError, "");
}

}  // namespace

namespace {

using mirabolte::testing::eventually;
using mirabolte::testing::highestDescriptor;
using mirabolte::testing::setDescriptorLimit;

// Started with a soft descriptor limit far below its hard one, as under
// systemd's default: a few hundred idle clients must not shut the rest out.
TEST(StartupTest, ServesWithItsHardDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit here is " << own.rlim_max;
  RunningService service =
      RunningService::startUnder({"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$@\"", "sh"});
  ASSERT_GT(service.pid(), 0);
  ASSERT_TRUE(answersHealthProbe(service.port()));
  rlimit serving{};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &serving), 0);
  EXPECT_EQ(serving.rlim_cur, serving.rlim_max);
  EXPECT_EQ(serving.rlim_max, own.rlim_max);
}

TEST(StartupTest, RunningOutOfDescriptorsIsLoggedAndOutlived) {
  RunningService service = RunningService::start();
  ASSERT_GT(service.pid(), 0);
  const int port = service.port();
  // The port listens before the loops are made (their rings and the watch on
  // the listener are descriptors too): an answer shows they all exist.
  ASSERT_TRUE(answersHealthProbe(port));
  ASSERT_TRUE(eventually([&] { return service.openConnections() == 0; }, 10s));
  // Room for one more descriptor above those the service holds now (and any
  // gaps below them); the clients below take it and then some.
  const rlim_t room = static_cast<rlim_t>(highestDescriptor(service.pid()) + 2);
  const rlimit limit{room, room};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<int> clients;
  const auto exhaust = [&] {
    for (int i = 0; i < 8; ++i) {
      const int fd = mirabolte::testing::connectTo(port);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
  };
  const auto releaseClients = [&] {
    for (int fd : clients) close(fd);
    clients.clear();
  };

  exhaust();
  // The delay doubles from 5 ms and stays at 1 s: the second line at 1 s comes
  // about 2.3 s after the first failure.
  const std::string atCap = "retrying in 1s\n";
  std::string errors = service.waitForStandardError(atCap, 20s);
  errors = service.waitForStandardError(atCap, 20s, errors.find(atCap) + 1);
  releaseClients();
  std::vector<std::string> messages = loggedMessages(errors);
  // Both wildcard forms are accepted: which one the listener has depends on
  // whether this machine maps IPv4 into IPv6.
  for (std::string& message : messages) {
    const size_t host = message.find("accept tcp 0.0.0.0:");
    if (host != std::string::npos) message.replace(host, 19, "accept tcp [::]:");
  }
  std::vector<std::string> expected;
  for (const char* delay :
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
    expected.push_back("http: Accept error: accept tcp [::]:" + std::to_string(port) +
                       ": accept4: too many open files; retrying in " + delay);
  }
  ASSERT_GE(messages.size(), expected.size()) << errors;
  messages.resize(expected.size());
  EXPECT_EQ(messages, expected);

  // Freed descriptors let accepting resume, and the delay starts afresh.
  EXPECT_TRUE(answersHealthProbe(port));
  const size_t logged = service.standardError().size();
  exhaust();
  const std::string more =
      service.waitForStandardError("retrying in 5ms", 10s, logged).substr(logged);
  releaseClients();
  EXPECT_NE(more.find("retrying in 5ms\n"), std::string::npos) << more;
  EXPECT_TRUE(answersHealthProbe(port));
}

// Calls to write (and writev) process `pid` has made so far: the service
// makes them for its banner and its log lines only, and they count whether
// or not they wrote anything.
long writeCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "syscw:") return value;
  }
  return -1;
}

// The wait status of child `pid` once it has ended, left for its owner to
// reap; nothing while it runs.
std::optional<int> endedWith(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
}

// A log reader that has gone (a collector restarting) costs the lines written
// meanwhile, not the service: after the banner a broken pipe on standard error
// must not end it.
TEST(LogOutput, ALogReaderThatHasGoneCostsTheLinesNotTheService) {
  RunningService service = RunningService::start({}, StandardStreams::brokenErrorOutput);
  ASSERT_GT(service.pid(), 0);
  const pid_t pid = service.pid();
  const int port = service.port();
  ASSERT_TRUE(answersHealthProbe(port));
  ASSERT_TRUE(eventually([&] { return service.openConnections() == 0; }, 10s));
  const long writesBefore = writeCalls(pid);
  ASSERT_GE(writesBefore, 1) << "the banner was written";
  // Running out of descriptors makes accept-error lines.
  const rlim_t normalLimit = mirabolte::testing::descriptorLimit(pid);
  ASSERT_TRUE(setDescriptorLimit(pid, static_cast<rlim_t>(highestDescriptor(pid) + 2)));
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    const int fd = mirabolte::testing::connectTo(port);
    if (fd < 0) break;  // refused: the service has ended, as checked below
    clients.push_back(fd);
  }
  // Two lines tried: the first one's broken pipe did not end the process.
  EXPECT_TRUE(eventually(
      [&] { return endedWith(pid).has_value() || writeCalls(pid) >= writesBefore + 2; }, 10s));
  const std::optional<int> ended = endedWith(pid);
  EXPECT_FALSE(ended.has_value()) << "the service ended, wait status " << ended.value_or(0)
                                  << (ended && WIFSIGNALED(*ended) ? " (a signal)" : "");
  for (const int fd : clients) close(fd);
  ASSERT_TRUE(setDescriptorLimit(pid, normalLimit));
  EXPECT_TRUE(answersHealthProbe(port));
}

}  // namespace
