// The probe helper, run as its own process: against the real service, against
// nothing, against a listener that never answers, and against a fake service
// that sends canned answers, healthy and not.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service.h"

namespace {

using namespace mirabolte::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ProbeRun {
  int exitCode = -1;  // -1: killed or did not end in time
  std::string standardError;
  Clock::duration took{};
};

// Runs the probe with `portText` as the whole of its environment's PORT; it is
// killed if it has not ended after 10 s, far beyond its own 2 s limit.
ProbeRun runProbe(const std::string& portText) {
  ProbeRun run;
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  std::string binary = MIRABOLTE_PROBE_BINARY;
  std::string portEntry = "PORT=" + portText;
  char* argv[] = {binary.data(), nullptr};
  char* envp[] = {portEntry.data(), nullptr};

  const Clock::time_point started = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(errorPipe[1]);
  if (spawned != 0) {
    close(errorPipe[0]);
    ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(spawned);
    return run;
  }

  const Clock::time_point deadline = started + 10s;
  char buffer[1024];
  while (Clock::now() < deadline) {
    pollfd ready{errorPipe[0], POLLIN, 0};
    poll(&ready, 1, 50);
    const ssize_t count = read(errorPipe[0], buffer, sizeof buffer);
    if (count > 0) run.standardError.append(buffer, static_cast<size_t>(count));
    if (count == 0) break;
  }
  close(errorPipe[0]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) {
    std::this_thread::sleep_for(100ms);
    if (waitpid(pid, &status, WNOHANG) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "probe still running after 10 s";
      return run;
    }
  }
  run.took = Clock::now() - started;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

// A failed probe says why in exactly one line.
void expectOneReasonLine(const ProbeRun& run, const std::string& fragment) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.standardError.rfind("mirabolte-probe: ", 0), 0u) << run.standardError;
  EXPECT_EQ(run.standardError.find('\n'), run.standardError.size() - 1) << run.standardError;
  EXPECT_NE(run.standardError.find(fragment), std::string::npos) << run.standardError;
}

// A loopback listener on a port the system picks; the kernel completes
// connections to it whether or not anyone calls accept.
// A loopback socket on a port of the system's choosing; one that is only
// bound, not listening, holds the port so that connecting to it is refused.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool listening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && listen(fd, 8) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// Answers one connection with `pieces`, sent one after another with a short
// pause between them, then closes it or, if `holdOpen`, waits until the probe
// has gone (every wait bounded).
void serveCanned(int listenFd, std::vector<std::string> pieces, bool holdOpen) {
  pollfd incoming{listenFd, POLLIN, 0};
  if (poll(&incoming, 1, 5000) != 1) return;
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string request;
  char buffer[512];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    request.append(buffer, static_cast<size_t>(count));
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  if (holdOpen) {
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  close(fd);
}

const std::string healthyBody =
    "{\"service\":\"mirabolte\",\"status\":\"ok\",\"version\":\"dev\"}\n";

std::string answerWith(std::string_view statusLine, std::string_view body) {
  return std::string(statusLine) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(Probe, HealthyServiceGivesZero) {
  RunningService service = RunningService::start();
  const int port = service.port();
  for (const std::string& portText : {std::to_string(port), "+0" + std::to_string(port)}) {
    const ProbeRun run = runProbe(portText);
    EXPECT_EQ(run.exitCode, 0) << "PORT=" << portText << ": " << run.standardError;
    EXPECT_EQ(run.standardError, "");
  }
}

TEST(Probe, ClosedPortGivesOne) {
  const Listener boundOnly(false);
  expectOneReasonLine(runProbe(std::to_string(boundOnly.port)), "connection refused");
}

TEST(Probe, ListenerThatNeverAnswersGivesOneWithinItsLimit) {
  Listener silent;
  const ProbeRun run = runProbe(std::to_string(silent.port));
  expectOneReasonLine(run, "no answer from 127.0.0.1:" + std::to_string(silent.port));
  EXPECT_LT(run.took, 8s);
}

TEST(Probe, PortTextsItCannotProbe) {
  const struct {
    std::string portText;
    std::string reason;
  } cases[] = {
      {"0", "PORT \"0\": port 0 is picked by the system"},
      {"-80", "PORT \"-80\": address -80: invalid port"},
      {"65536", "PORT \"65536\": address 65536: invalid port"},
      {"000000000000000000000000080000", "invalid port"},
      {"no-such-service", "lookup tcp/no-such-service: unknown port"},
      {" 80", "unknown port"},
      {"8083\nhttp", "PORT \"8083 http\""},  // kept to one line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PORT=" + c.portText);
    expectOneReasonLine(runProbe(c.portText), c.reason);
  }
}

TEST(Probe, JudgesTheAnswer) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n36\r\n" + healthyBody + "\r\n0\r\n\r\n";
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    bool holdOpen;
    std::string reason;  // empty: healthy, exit 0
  } cases[] = {
      {"healthy, then closed", {answerWith("HTTP/1.1 200 OK", healthyBody)}, false, ""},
      {"healthy, held open: the length ends it",
       {answerWith("HTTP/1.1 200 OK", healthyBody)},
       true,
       ""},
      {"healthy, arriving in pieces",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 54\r\n\r\n{\"service\":\"mirabolte\",\"sta",
        "tus\":\"ok\",\"version\":\"dev\"}\n"},
       true,
       ""},
      {"HTTP/1.0, no length, body to the close",
       {"HTTP/1.0 200 OK\r\n\r\n" + healthyBody},
       false,
       ""},
      {"members reordered, spaced, with nested values",
       {answerWith("HTTP/1.1 200",
                   " { \"checks\" : [ {\"status\":\"down\"}, \"}\" ], \"n\": 1.5e3,\n"
                   " \"status\" : \"ok\" } ")},
       false,
       ""},
      {"status 503",
       {answerWith("HTTP/1.1 503 Service Unavailable", healthyBody)},
       false,
       "status 503, not 200"},
      {"JSON status not ok",
       {answerWith("HTTP/1.1 200 OK", "{\"service\":\"mirabolte\",\"status\":\"down\"}")},
       false,
       "status \"down\", not \"ok\""},
      {"only a nested status is ok",
       {answerWith("HTTP/1.1 200 OK", "{\"checks\":{\"status\":\"ok\"},\"status\":\"down\"}")},
       false,
       "status \"down\""},
      {"no status member",
       {answerWith("HTTP/1.1 200 OK", "{\"service\":\"mirabolte\"}")},
       false,
       "no \"status\" member"},
      {"status not a string",
       {answerWith("HTTP/1.1 200 OK", "{\"status\":true}")},
       false,
       "\"status\" is not a string"},
      {"body not JSON", {answerWith("HTTP/1.1 200 OK", "ok\n")}, false, "not a JSON object"},
      {"body cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 54\r\n\r\n{\"status\":\"ok\""},
       false,
       "before the whole body"},
      {"head cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 54\r\n"},
       false,
       "before a complete answer"},
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, false, "malformed status line"},
      {"chunked", {chunked}, false, "Transfer-Encoding"},
      {"too large",
       {answerWith("HTTP/1.1 200 OK", std::string(9000, ' ') + healthyBody)},
       true,
       "larger than 8192 bytes"},
      {"head, then silence",
       {"HTTP/1.1 200 OK\r\nContent-Length: 54\r\n\r\n"},
       true,
       "incomplete answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener fake;
    std::thread server(serveCanned, fake.fd, c.pieces, c.holdOpen);
    const ProbeRun run = runProbe(std::to_string(fake.port));
    server.join();
    if (c.reason.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.standardError;
    } else {
      expectOneReasonLine(run, c.reason);
    }
  }
}

}  // namespace
