// Test support: run the built service binary and talk to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::testing {

// Path of the service binary under test: the one built beside the tests, or
// the one named by MIRABOLTE_TEST_BINARY (e.g. a cross-built arm64 binary).
std::string serviceBinary();

// The command that runs the service binary: the binary itself, preceded by
// the emulator named by MIRABOLTE_TEST_EMULATOR when that is set (e.g.
// qemu-aarch64-static for an arm64 binary on an x86-64 machine).
std::vector<std::string> serviceCommand();

// The TCP ports process `pid` listens on now, read from /proc (its socket
// descriptors matched against the TCP tables of its network namespace).
std::vector<int> listeningPortsOf(pid_t pid);

// Whether process `pid` holds an io_uring ring (the service's ring road).
bool holdsRing(pid_t pid);

// Whether this kernel makes io_uring rings for this process at all.
bool kernelMakesRings();

// The emulator named by MIRABOLTE_TEST_EMULATOR, or null when the service
// runs as it is.
const char* emulatorInUse();

// Why the service cannot take its ring road here (it runs under an emulator,
// or the kernel makes no rings), or empty when it can.
std::string whyNoRingRoad();

// Waits up to `wait` until process `pid` listens on a TCP port and returns
// that port, or 0 when it did not (or ended first).
int waitForListeningPort(pid_t pid, std::chrono::milliseconds wait);

// In a forked child about to exec the service: the test runner's signal
// dispositions and mask must not leak into it (an ignored SIGPIPE would hide
// the broken-output behaviour).
void restoreDefaultSignals();

// Serialises the tests that need one fixed port (80, 8083) across the test
// processes that ctest runs side by side: blocks until no other holder of
// the same port's lock remains, and holds it until destroyed.
class FixedPortLock {
 public:
  explicit FixedPortLock(int port);
  FixedPortLock(const FixedPortLock&) = delete;
  FixedPortLock& operator=(const FixedPortLock&) = delete;
  ~FixedPortLock();

 private:
  int fd_ = -1;
};

// How the child's standard descriptors are set up: stdin is /dev/null and
// stdout/stderr are captured through pipes; or all three are closed; or stdout
// (brokenOutput) or stderr (brokenErrorOutput) is a pipe whose reader has
// already gone, the others as for captured.
enum class StandardStreams { captured, closed, brokenOutput, brokenErrorOutput };

// The service running as a child process with its standard output and error
// captured. The destructor kills it (SIGKILL) and reaps it.
class RunningService {
 public:
  // Starts the binary with PORT=0 added to the current environment (plus
  // `extraEnvironment`, "NAME=value" entries, which win over PORT=0 and the
  // inherited entries of the same name), so the system picks a free port, and
  // waits up to 20 s until it listens; port() is then the port it got. Fails
  // the current test on timeout or when the service exits first.
  static RunningService start(std::vector<std::string> extraEnvironment = {},
                              StandardStreams streams = StandardStreams::captured,
                              const std::vector<std::string>& arguments = {});
  // As `start`, on the fixed port `port` (PORT=<port> unless the extra
  // environment sets PORT); for the tests about a particular port.
  static RunningService startOnPort(int port, std::vector<std::string> extraEnvironment = {},
                                    StandardStreams streams = StandardStreams::captured);
  // Starts the binary as `start` does but without PORT=0 and without waiting
  // for it to listen.
  static RunningService launch(std::vector<std::string> extraEnvironment,
                               StandardStreams streams = StandardStreams::captured,
                               const std::vector<std::string>& arguments = {});
  // As `start`, with the service's command run by `launcher`: a program and
  // its first arguments, which runs the rest of its command line in a
  // changed setting (the kernel refusing some calls, say).
  static RunningService startUnder(const std::vector<std::string>& launcher,
                                   std::vector<std::string> extraEnvironment = {},
                                   StandardStreams streams = StandardStreams::captured);
  RunningService(RunningService&&) noexcept;
  RunningService& operator=(RunningService&&) = delete;
  ~RunningService();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // What the service wrote so far (non-blocking drain of its pipes).
  std::string standardOutput();
  std::string standardError();
  // Waits up to `wait` until standard error holds `text` at or after byte
  // `from`; returns all of standard error.
  std::string waitForStandardError(std::string_view text, std::chrono::milliseconds wait,
                                   size_t from = 0);
  // The TCP ports the process listens on now, from /proc.
  std::vector<int> listeningPorts() const;
  // How many TCP connections (sockets not listening) the process holds now.
  int openConnections() const;

 private:
  RunningService() = default;
  static RunningService launchUnder(const std::vector<std::string>& launcher,
                                    std::vector<std::string> extraEnvironment,
                                    StandardStreams streams,
                                    const std::vector<std::string>& arguments);
  // Waits until the launched process listens and records its port.
  void waitUntilListening();
  pid_t pid_ = -1;
  int port_ = 0;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs the binary to its end: `environment` is the whole environment
// ("NAME=value"), `arguments` the extra command-line arguments.
struct Finished {
  int waitStatus = 0;  // as from waitpid
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};
Finished runToExit(const std::vector<std::string>& environment,
                   const std::vector<std::string>& arguments = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   StandardStreams streams = StandardStreams::captured);

// A blocking loopback client socket with a receive timeout (default 5 s) and,
// when `receiveBuffer` is not 0, that receive buffer size (set before
// connecting, so the window offered to the peer stays that small); -1 when
// the connection fails.
int connectTo(int port, std::chrono::milliseconds receiveTimeout = std::chrono::seconds(5),
              int receiveBuffer = 0);
void sendAll(int fd, std::string_view bytes);
// Reads until the peer closes or the receive timeout passes.
std::string readUntilClosed(int fd);
// Reads exactly one response: head through the blank line, then a body of
// Content-Length bytes, or a chunked body through its last chunk and trailer
// (no body when there is neither, or when `headRequest`). Returns what was
// read, possibly partial on timeout. Bytes after the response stay unread.
std::string readResponse(int fd, bool headRequest = false);
// Whether process `pid` still runs: a child the kernel killed stays a zombie
// until it is reaped.
bool processRunning(pid_t pid);
// True when the peer has closed (a read returns 0 or a reset) within `wait`.
bool closedWithin(int fd, std::chrono::milliseconds wait);

// Sends `request` on a fresh connection and returns the one response.
std::string exchange(int port, std::string_view request);
// Takes a std::string request, which argument-dependent lookup would otherwise
// hand to std::exchange.
std::string exchange(int port, std::convertible_to<std::string_view> auto&& request) {
  return exchange(port, std::string_view(request));
}

// Replaces each 29-character Date value with "<date>" after checking its
// IMF-fixdate shape ("Tue, 15 Dec 2026 16:49:26 GMT"); a value of another
// shape fails the current test and is left as it is.
std::string maskDate(std::string_view response);

}  // namespace mirabolte::testing
