// Test support: run the built service binary and talk to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::testing {

// Path of the built service binary.
std::string serviceBinary();

// A loopback TCP port that was free a moment ago.
int freePort();

// The service running as a child process with its standard output and error
// captured. The destructor kills it (SIGKILL) and reaps it.
class RunningService {
 public:
  // Starts the binary with PORT=<port> added to the current environment (plus
  // `extraEnvironment`, "NAME=value" entries) and waits up to 5 s until it
  // accepts connections on 127.0.0.1:<port>. Fails the current test on timeout.
  static RunningService start(int port, std::vector<std::string> extraEnvironment = {});
  RunningService(RunningService&&) noexcept;
  RunningService& operator=(RunningService&&) = delete;
  ~RunningService();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // What the service wrote so far (non-blocking drain of its pipes).
  std::string standardOutput();
  std::string standardError();

 private:
  RunningService() = default;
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
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A blocking loopback client socket with a receive timeout (default 5 s);
// -1 when the connection fails.
int connectTo(int port, std::chrono::milliseconds receiveTimeout = std::chrono::seconds(5));
void sendAll(int fd, std::string_view bytes);
// Reads until the peer closes or the receive timeout passes.
std::string readUntilClosed(int fd);
// Reads exactly one response: head through the blank line, then a body of
// Content-Length bytes (none when there is no Content-Length, or when
// `headRequest`). Returns what was read, possibly partial on timeout.
std::string readResponse(int fd, bool headRequest = false);
// True when the peer has closed (a read returns 0 or a reset) within `wait`.
bool closedWithin(int fd, std::chrono::milliseconds wait);

// Sends `request` on a fresh connection and returns the one response.
std::string exchange(int port, std::string_view request);

// Replaces the 29-character Date value with "<date>" after checking its shape.
std::string maskDate(std::string_view response);

}  // namespace mirabolte::testing
