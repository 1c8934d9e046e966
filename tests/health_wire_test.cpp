// The health endpoint and the router's answers as the running service sends
// them, byte for byte (Date masked); and a second build of the service with a
// version text that needs escaping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/service.h"

namespace {

using namespace mirabolte::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The body is 54 bytes: 53 of JSON plus the closing newline. healthAnswer below states that length
// as a literal, so a change to any of the three values here changes the number there and in
// healthHeadAnswer.
const std::string healthBody = R"({"service":"mirabolte","status":"ok","version":"dev"})"
                               "\n";
const std::string healthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
    "Content-Length: 54\r\n\r\n" +
    healthBody;
// HEAD keeps the Content-Length of 54 that GET would have but ends at the blank line, so it is
// spelled out on its own without healthBody.
const std::string healthHeadAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
    "Content-Length: 54\r\n\r\n";
const std::string notFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

// Content-Length comes from body.size(), which counts bytes, so the raw two-byte é in one of the
// cases below counts as two. The location and the body are separate arguments because their
// escaping differs: the header percent-encodes non-ASCII bytes, while the body leaves them raw and
// HTML-escapes the query.
std::string redirectForGet(const std::string& location, const std::string& body) {
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         location + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The target goes into the request line untouched, so a case can send raw UTF-8, dot segments or
// quotes that a client library might normalise first. The Host header is there because the server
// refuses an HTTP/1.1 request without one.
std::string request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class HealthWire : public ::testing::Test {
 protected:
  // One service process is shared by the whole suite, so the tests must not leave it in a state
  // that changes a later answer. It is held in an optional because it can be started only here,
  // not during static initialisation; the reset in TearDownTestSuite destroys it.
  static void SetUpTestSuite() { service_.emplace(RunningService::start()); }
  static void TearDownTestSuite() { service_.reset(); }
  static int port() { return service_->port(); }

  static std::optional<RunningService> service_;
};

std::optional<RunningService> HealthWire::service_;

struct WireCase {
  std::string request;
  std::string expected;  // Date masked
};

// The table fixes the order of the router's decisions. The path is matched after percent-decoding
// (%68 is "h") and without the query, while case and a trailing slash count. An unclean path gets
// a 301 to its cleaned form with the query kept, even if that form would itself be a 404, as with
// "/". The redirect differs by method: GET has an HTML body, HEAD has the type but no length, POST
// has an empty body and no type. CONNECT paths are not cleaned, so "/./healthz" is simply not
// found.
TEST_F(HealthWire, AnswersByTarget) {
  const WireCase cases[] = {
      {request("GET", "/healthz"), healthAnswer},
      {request("HEAD", "/healthz"), healthHeadAnswer},
      {request("PUT", "/healthz"), healthAnswer},
      {request("DELETE", "/healthz"), healthAnswer},
      {request("GET", "/healthz?verbose=1"), healthAnswer},
      {request("GET", "/healt%68z"), healthAnswer},
      {"GET /healthz HTTP/1.1\r\nHost: other.example:99\r\n\r\n", healthAnswer},
      {request("GET", "/healthz/"), notFoundAnswer},
      {request("GET", "/HEALTHZ"), notFoundAnswer},
      {request("GET", "/health"), notFoundAnswer},
      {request("GET", "/"), notFoundAnswer},
      {request("GET", "//healthz"),
       redirectForGet("/healthz", "<a href=\"/healthz\">Moved Permanently</a>.\n\n")},
      {request("GET", "/./healthz"),
       redirectForGet("/healthz", "<a href=\"/healthz\">Moved Permanently</a>.\n\n")},
      {request("GET", "/x/../healthz"),
       redirectForGet("/healthz", "<a href=\"/healthz\">Moved Permanently</a>.\n\n")},
      {request("HEAD", "//healthz"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /healthz\r\nDate: <date>\r\n\r\n"},
      {request("HEAD", "/./healthz"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /healthz\r\nDate: <date>\r\n\r\n"},
      {request("POST", "/x/../healthz"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /healthz\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {request("GET", "/./healthz?a=1"),
       redirectForGet("/healthz?a=1", "<a href=\"/healthz?a=1\">Moved Permanently</a>.\n\n")},
      {request("GET", "/healthz/.."),
       redirectForGet("/", "<a href=\"/\">Moved Permanently</a>.\n\n")},
      {request("GET", "//caf\xc3\xa9/%41"),
       redirectForGet("/caf%c3%a9/%41", "<a href=\"/caf\xc3\xa9/%41\">Moved Permanently</a>.\n\n")},
      {request("GET", "/x/..?q=<'\"&>"),
       redirectForGet("/?q=<'\"&>",
                      "<a href=\"/?q=&lt;&#39;&#34;&amp;&gt;\">Moved Permanently</a>.\n\n")},
      {request("CONNECT", "/healthz"), healthAnswer},
      {request("CONNECT", "/./healthz"), notFoundAnswer},
      {request("OPTIONS", "*"), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
  };
  for (const WireCase& testCase : cases) {
    // The request is printed on failure because it is what tells one row of the table from
    // another.
    EXPECT_EQ(maskDate(exchange(port(), testCase.request)), testCase.expected) << testCase.request;
  }
}

TEST_F(HealthWire, AsteriskWithOtherMethodsIsRefusedAndCloses) {
  const int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  sendAll(fd, request("GET", "*"));
  // Reading until the end of the stream checks two things at once: the exact answer, and that the
  // server sends nothing more before it closes.
  EXPECT_EQ(maskDate(readUntilClosed(fd)),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  close(fd);
}

// A small body the handler leaves unread is dropped, and the connection serves
// the next request.
TEST_F(HealthWire, SmallBodiesAreDiscardedAndTheConnectionKept) {
  // This request is the probe: were any byte of the first body left in the stream, the server
  // would take it for the start of this request line and the second answer would not be
  // healthAnswer.
  const std::string followUp = request("GET", "/healthz");
  const WireCase cases[] = {
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", healthAnswer},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       healthAnswer},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
  };
  for (const WireCase& testCase : cases) {
    const int fd = connectTo(port());
    ASSERT_GE(fd, 0);
    // Both requests go out together, so the body and the follow-up may already be buffered
    // together when the server answers the first one.
    sendAll(fd, testCase.request + followUp);
    EXPECT_EQ(maskDate(readResponse(fd)), testCase.expected) << testCase.request;
    EXPECT_EQ(maskDate(readResponse(fd)), healthAnswer) << testCase.request;
    close(fd);
  }
}

// Counterpart of the ten-byte OPTIONS case above: with 5000 bytes of body the answer is still 200,
// but it carries "Connection: close" and the connection ends. The limit for this answer therefore
// lies somewhere between the two sizes.
TEST_F(HealthWire, OptionsAsteriskClosesAfterALongBody) {
  const int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  EXPECT_EQ(maskDate(readUntilClosed(fd)),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  close(fd);
}

// A second copy of the service, built with a version text that needs escaping.

std::string findOnPath(std::string_view program) {
  // getenv returns null when PATH is unset, and a stringstream cannot be built from null, so an
  // empty list stands in and the search finds nothing.
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + std::string(program);
    // Empty entries are skipped, otherwise "::" in PATH would be tried as "/cmake" in the root
    // directory.
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Used for failure messages, so a long build log is cut to its last 4000 bytes, where the error
// usually stands. A file that cannot be opened gives an empty text.
std::string tail(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Starts `arguments` with standard output and error going to `log`.
pid_t spawn(std::vector<std::string> arguments, const std::filesystem::path& log,
            std::vector<std::string> environment = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard output must be opened first, since this copies it onto standard error. The two then
  // share one open file, and O_APPEND lets the configure and build steps write to the same log one
  // after the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The caller's entries stay in front of the inherited ones, so with "PORT=0" passed in, getenv
  // in the child finds that one before any PORT of the test's own environment. The pointers are
  // gathered only once the vector is complete, because growing it could move the strings.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a usable path, which is what findOnPath
  // supplies. It returns the error number itself instead of setting errno.
  const int failure = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failure == 0 ? pid : -1;
}

bool runsToSuccess(std::vector<std::string> arguments, const std::filesystem::path& log) {
  const pid_t pid = spawn(std::move(arguments), log);
  if (pid < 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends; without the retry, status would still
  // be 0 and read as a successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TemporaryDirectory {
  std::filesystem::path path;
  TemporaryDirectory() {
    std::string pattern = ::testing::TempDir() + "mirabolte-version-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    // On failure path stays empty, which the test asserts against and the destructor takes as
    // nothing to remove.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Builds the service afresh (tens of seconds), so it carries a long timeout.
// The version text holds each character the body must escape.
TEST(HealthVersionBuild, EscapesTheVersionTextInTheBody) {
  const std::string cmake = findOnPath("cmake");
  if (cmake.empty() || findOnPath("ninja").empty()) GTEST_SKIP() << "cmake or ninja not on PATH";
  const TemporaryDirectory temporary;
  ASSERT_FALSE(temporary.path.empty());
  const std::filesystem::path build = temporary.path / "build";
  const std::filesystem::path log = temporary.path / "build.log";

  // Long enough that the handler cannot use its stack buffer.
  const std::string padding(150, 'z');
  const std::string version = "1.0<rc&\"x\"\xff\xc3\xa9" + padding;
  const std::string writtenVersion = "1.0\\u003crc\\u0026\\\"x\\\"\\ufffd\xc3\xa9" + padding;
  ASSERT_TRUE(runsToSuccess(
      {cmake, "-S", MIRABOLTE_SOURCE_DIR, "-B", build.string(), "-G", "Ninja",
       "-DCMAKE_BUILD_TYPE=Debug", "-DMIRABOLTE_TESTS=OFF", "-DMIRABOLTE_VERSION=" + version},
      log))
      << tail(log);
  ASSERT_TRUE(
      runsToSuccess({cmake, "--build", build.string(), "--target", "mirabolte", "-j2"}, log))
      << tail(log);

  const pid_t service = spawn({(build / "cmd/mirabolte/mirabolte").string()},
                              temporary.path / "service.log", {"PORT=0"});
  ASSERT_GT(service, 0);
  // PORT=0 lets the system pick a free port, so it has to be found out from the running process.
  // Zero means that none appeared within five seconds.
  const int port = waitForListeningPort(service, 5s);
  const bool listening = port != 0;
  const std::string response = listening ? exchange(port, request("GET", "/healthz")) : "";
  // The service is killed and reaped before anything is asserted about it: a failing ASSERT
  // returns from the test at once and would leave the process running.
  kill(service, SIGKILL);
  while (waitpid(service, nullptr, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(listening) << tail(temporary.path / "service.log");

  const std::string body =
      R"({"service":"mirabolte","status":"ok","version":")" + writtenVersion + "\"}\n";
  // 51 is the 54-byte default body less the three letters of "dev"; it guards the expected text
  // built here against a slip.
  EXPECT_EQ(body.size(), 51 + writtenVersion.size());
  EXPECT_EQ(maskDate(response),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Date: <date>\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace
