// mirabolte-probe: the health check for images without a shell or an HTTP
// client. Exits 0 when the service on 127.0.0.1:$PORT answers GET /healthz
// with status 200 and a JSON body whose "status" is "ok"; otherwise exits 1
// with one line on standard error saying why.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/mirabolte-probe/exchange.h"
#include "cmd/mirabolte-probe/probe_port.h"
#include "cmd/mirabolte-probe/status_member.h"

namespace {

// Container health checks run often; a hung service must fail this one well
// before the supervisor's own timeout.
constexpr std::chrono::milliseconds timeLimit{2000};

// The health body is 54 bytes; a healthy answer with its headers is far below this.
constexpr std::size_t answerLimit = 8192;

int fail(std::string reason) {
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string line = "mirabolte-probe: " + reason + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace

int main() {
  using namespace mirabolte::probe;

  const char* portValue = std::getenv("PORT");
  const mirabolte::Result<int> port = probePort(portValue != nullptr ? portValue : "");
  if (!port) return fail(port.error());

  std::array<char, answerLimit> buffer;
  const mirabolte::Result<Answer> answer = fetchHealth(*port, timeLimit, buffer);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail("status " + std::to_string(answer->status) + ", not 200");

  const mirabolte::Result<std::string_view> status = statusMember(answer->body);
  if (!status) return fail(status.error());
  if (*status != "ok") return fail("status \"" + std::string(*status) + "\", not \"ok\"");
  return 0;
}
