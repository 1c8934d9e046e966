// The service's entry point: settle the port, register the health endpoint,
// announce, listen, and serve until serving fails for good.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/mirabolte/health.h"
#include "cmd/mirabolte/version.h"
#include "http/router.h"
#include "log/logger.h"
#include "net/listener.h"
#include "sandbox/confinement.h"
#include "server/descriptor_limit.h"
#include "server/server.h"
#include "server/system_memory.h"

namespace {

constexpr std::string_view defaultPortText = "8083";

// A closed 0, 1 or 2 would be handed to the next socket we open, and a stray
// write to "standard output" would then land on a client. Fill each with
// /dev/null before anything else opens a descriptor.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) _exit(1);
  }
}

[[noreturn]] void failToStart(const std::string& errorText) {
  mirabolte::logger::logLine("Failed to start server: " + errorText);
  _exit(1);
}

}  // namespace

int main() {
  using namespace mirabolte;
  fillStandardDescriptors();
  server::configureAllocator();
  logger::loadLocalTimeZone();

  const char* portValue = std::getenv("PORT");  // the first PORT entry wins
  const std::string portText =
      (portValue != nullptr && *portValue != '\0') ? portValue : std::string(defaultPortText);

  http::defaultRouter().handle("/healthz", healthHandler);

  // One unbuffered write, so the banner is out even if listening then fails.
  // A reader that has gone away ends the process here by SIGPIPE, as intended.
  const std::string banner = "Starting Korvanthes Mirabolte version " + std::string(Version) +
                             " on port " + portText + "...\n";
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, banner.data(), banner.size());
  // From here on only log lines go to a pipe: a log reader that has gone (a
  // collector restarting) costs the lines written meanwhile, not the service.
  signal(SIGPIPE, SIG_IGN);

  Result<net::Listener> listener = net::listenTcp(portText);
  if (!listener) failToStart(listener.error());
  // A loop per CPU the service may use, each with its share of the memory it
  // may use for what clients make it hold, and as many connections as that
  // memory holds: descriptors are not to run out first.
  server::raiseDescriptorLimit();
  const server::MemoryPlan plan =
      server::planMemory(server::usableMemory(), server::usableCpuCount());

  // Everything that needs a file or a new socket is done by now: the port is
  // settled, the listener open, the time zone and the CPU and memory limits
  // read, the descriptor limit raised (the loops that serve makes, with
  // their epoll instances and rings, need neither). The worker threads are started inside serve, so
  // they inherit the first step; the system-call filter comes once they run, since it refuses
  // starting threads and making loops.
  void (*started)() = nullptr;
  if constexpr (sandbox::serviceConfinesItself) {
    sandbox::dropFilesystemAndNetwork();
    started = [] { sandbox::filterSystemCalls(); };
  }
  const Error failure =
      server::serve(std::move(*listener), plan, http::serveDefaultRouter, started,
                    [](const Error& workerFailure) { failToStart(workerFailure.text); });
  failToStart(failure.text);
}
