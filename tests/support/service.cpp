// Runs the service binary as a child and talks to it over loopback, failing the
// current test (rather than throwing) when something does not go as expected.
#include "tests/support/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

// Launches a child with fork and execve, captures its output through pipes, learns from /proc
// which port it listens on, and speaks HTTP to it over loopback sockets. Launching merges the
// environment, makes the streams, spawns, and then polls /proc until a listening socket appears or
// the child ends. A RunningService owns the child's pid and the reading ends of its pipes; output
// is gathered only when a method asks for it, while runToExit drains both pipes itself until the
// child is done. The socket helpers below are independent of that object and need only a port or a
// connected descriptor.
extern char** environ;

namespace mirabolte::testing {
namespace {

using Clock = std::chrono::steady_clock;

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// An entry without "=" counts as a name in full: find then gives npos, which min cuts to the
// entry's size.
std::string_view variableName(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

bool hasVariable(const std::vector<std::string>& environment, std::string_view name) {
  return std::any_of(environment.begin(), environment.end(),
                     [&](const std::string& entry) { return variableName(entry) == name; });
}

// The pointers lead into the strings themselves, so `texts` must outlive them and stay unchanged.
// Growing the vector could move its strings, and with them the characters of short ones. The
// closing null is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child's ends and the parent's ends of its standard streams.
struct Streams {
  int childIn = -1, childOut = -1, childErr = -1;
  int parentOut = -1, parentErr = -1;
};

bool makePipe(int& readEnd, int& writeEnd) {
  int ends[2];
  // Close-on-exec keeps these ends out of programs that other threads start. A writing end kept
  // open there would hold back end of file here, even after the child had ended.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return false;
  }
  readEnd = ends[0];
  writeEnd = ends[1];
  return true;
}

std::optional<Streams> makeStreams(StandardStreams kind) {
  Streams streams;
  // All descriptors stay -1 here, so the later closeIfOpen calls and reads have nothing to act on.
  if (kind == StandardStreams::closed) return streams;
  streams.childIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (streams.childIn < 0 || !makePipe(streams.parentOut, streams.childOut) ||
      !makePipe(streams.parentErr, streams.childErr)) {
    return std::nullopt;
  }
  // The reader goes before the fork, so even the child's first write meets a pipe without one. The
  // parent's descriptor becomes -1, which later reads as "no such stream".
  if (kind == StandardStreams::brokenOutput) closeIfOpen(streams.parentOut);
  if (kind == StandardStreams::brokenErrorOutput) closeIfOpen(streams.parentErr);
  for (int fd : {streams.parentOut, streams.parentErr}) {
    // Only the parent's reading ends become non-blocking, as drain needs. The two ends of a pipe
    // carry separate flags, so the child still writes to an ordinary blocking pipe.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return streams;
}

// Forks and execs the binary; only async-signal-safe calls after the fork.
// `launcher`, when not empty, runs the service's command.
pid_t spawn(std::vector<std::string> environment, const std::vector<std::string>& arguments,
            Streams& streams, StandardStreams kind, const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> argumentTexts = launcher;
  const std::vector<std::string> command = serviceCommand();
  argumentTexts.insert(argumentTexts.end(), command.begin(), command.end());
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  // Both lists are complete before the fork because building them allocates memory, which is not
  // async-signal-safe: another thread might hold the allocator's lock at the moment of the fork.
  std::vector<char*> argv = pointersTo(argumentTexts);
  std::vector<char*> envp = pointersTo(environment);

  const pid_t pid = fork();
  if (pid == 0) {
    restoreDefaultSignals();
    if (kind == StandardStreams::closed) {
      close(0);
      close(1);
      close(2);
    } else if (dup2(streams.childIn, 0) < 0 || dup2(streams.childOut, 1) < 0 ||
               dup2(streams.childErr, 2) < 0) {
      // _exit skips the exit handlers and stream buffers copied from the test runner. 126 means
      // the streams could not be set up, and 127 below that the program could not be executed;
      // describeStatus shows either as an exit status.
      _exit(126);
    }
    // Descriptors the test runner left open would skew what the service holds.
    close_range(3, ~0U, 0);
    // execve does not search PATH, so the first word of the command, whether launcher, emulator or
    // binary, has to be a path that resolves as it stands.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, after a failed fork too. With a writing
  // end still open here the pipe would never reach end of file, and runToExit would wait until its
  // deadline.
  closeIfOpen(streams.childIn);
  closeIfOpen(streams.childOut);
  closeIfOpen(streams.childErr);
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

// Appends what `fd` holds now; false once it reached end of file.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      into.append(buffer, static_cast<size_t>(count));
    } else if (count == 0) {
      return false;
    } else {
      // An empty pipe whose writer is still there gives EAGAIN, so true means "ask again later".
      // An interrupted read also returns early and leaves the rest to the next call; other errors
      // count as the end of the stream.
      return errno == EAGAIN || errno == EINTR;
    }
  }
}

std::string describeStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Receives exactly one byte; false on close, timeout or error.
bool receiveByte(int fd, char& byte) {
  for (;;) {
    const ssize_t count = recv(fd, &byte, 1, 0);
    if (count == 1) return true;
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads through the next CRLF into `into`; returns the line without it.
std::optional<std::string> readLine(int fd, std::string& into) {
  std::string line;
  char byte;
  while (receiveByte(fd, byte)) {
    into.push_back(byte);
    line.push_back(byte);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
      line.resize(line.size() - 2);
      return line;
    }
  }
  return std::nullopt;
}

bool readExactly(int fd, size_t count, std::string& into) {
  char buffer[16384];
  while (count > 0) {
    // Asking for at most `count` bytes leaves whatever follows them in the socket for the next
    // reader. Bytes that arrived before a failure stay in `into`.
    const ssize_t got = recv(fd, buffer, std::min(count, sizeof buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
    count -= static_cast<size_t>(got);
  }
  return true;
}

// The value of header `name` in `head` (case-insensitive name), if present.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  // The leading CRLF ties the match to the start of a line, so "length" does not match inside
  // "Content-Length", and the status line, which no CRLF precedes, is passed over.
  const std::string wanted = "\r\n" + lowered(name) + ":";
  const std::string lowerHead = lowered(head);
  const size_t at = lowerHead.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  // An offset found in the lowered copy fits `head` as well, since lowering changes no lengths.
  // The value is cut from `head` to keep its original case.
  const size_t start = at + wanted.size();
  const size_t end = head.find("\r\n", start);
  std::string value(head.substr(start, end - start));
  const size_t first = value.find_first_not_of(" \t");
  const size_t last = value.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// The whole of `text` as a number; chunk extensions after ";" are ignored.
std::optional<size_t> parseNumber(std::string_view text, int base) {
  // In base 16, "1a;x=1" is cut to "1a" and gives 26. Blanks, signs, trailing characters, empty
  // text and numbers too large for size_t all give nullopt.
  text = text.substr(0, std::min(text.find(';'), text.size()));
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void readChunkedBody(int fd, std::string& into) {
  for (;;) {
    const std::optional<std::string> sizeLine = readLine(fd, into);
    if (!sizeLine) return;
    const std::optional<size_t> size = parseNumber(*sizeLine, 16);
    if (!size) {
      ADD_FAILURE() << "bad chunk size line: " << *sizeLine;
      return;
    }
    if (*size == 0) break;
    // The two extra bytes are the CRLF that closes the chunk's data: for size line "1a" this reads
    // 26 + 2 = 28 bytes. The size line itself is already in `into`, which thus holds the body as
    // sent, with its chunk framing.
    if (!readExactly(fd, *size + 2, into)) return;
  }
  // Trailer lines through the empty one.
  for (;;) {
    const std::optional<std::string> line = readLine(fd, into);
    if (!line || line->empty()) return;
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "Tue, 15 Dec 2026 16:49:26 GMT"
bool isImfFixdate(std::string_view value) {
  static constexpr std::array<std::string_view, 7> days = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length check comes first because the fixed offsets below rely on it.
  if (value.size() != 29) return false;
  constexpr std::string_view shape = "www, dd mmm dddd dd:dd:dd GMT";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' && !isDigit(value[i])) return false;
    // 'w' and 'm' mark the name positions, which are checked against the tables below; every other
    // character, the capital letters of "GMT" included, has to match literally.
    if (shape[i] != 'd' && shape[i] != 'w' && shape[i] != 'm' && shape[i] != value[i]) {
      return false;
    }
  }
  const auto twoDigits = [&](size_t at) { return (value[at] - '0') * 10 + (value[at + 1] - '0'); };
  // In the example above, day 15 starts at offset 5, "Dec" at 8, hour 16 at 17, minute 49 at 20
  // and second 26 at 23. A second of 60 is let through for leap seconds. The parts are checked one
  // by one, so the weekday is not compared with the date.
  return std::find(days.begin(), days.end(), value.substr(0, 3)) != days.end() &&
         std::find(months.begin(), months.end(), value.substr(8, 3)) != months.end() &&
         twoDigits(5) >= 1 && twoDigits(5) <= 31 && twoDigits(17) <= 23 && twoDigits(20) <= 59 &&
         twoDigits(23) <= 60;
}

}  // namespace

std::string serviceBinary() {
  const char* chosen = std::getenv("MIRABOLTE_TEST_BINARY");
  // A variable that is set but empty counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : MIRABOLTE_BINARY;
}

bool holdsRing(pid_t pid) {
  std::error_code error;
  // An iterator that cannot open the directory equals the end iterator, so a process that is gone
  // or unreadable holds no ring as far as this tells. A descriptor closed during the walk gives an
  // empty link target and is passed over.
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry->path(), unreadable).string() ==
        "anon_inode:[io_uring]") {
      return true;
    }
  }
  return false;
}

bool kernelMakesRings() {
  io_uring_params parameters{};
  // Actually makes a small ring and closes it again, so a refusal by a sandbox or a system setting
  // shows up just like a kernel without the call.
  const long fd = syscall(SYS_io_uring_setup, 4, &parameters);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

const char* emulatorInUse() {
  const char* emulator = std::getenv("MIRABOLTE_TEST_EMULATOR");
  return emulator != nullptr && *emulator != '\0' ? emulator : nullptr;
}

std::string whyNoRingRoad() {
  // The emulator is asked about first because the ring probe runs in the test process itself and
  // says nothing about a service running under emulation.
  if (const char* emulator = emulatorInUse())
    return std::string("the service runs under ") + emulator;
  if (!kernelMakesRings()) return "this kernel makes no rings";
  return {};
}

std::vector<std::string> serviceCommand() {
  std::vector<std::string> command;
  if (const char* emulator = emulatorInUse()) command.emplace_back(emulator);
  command.push_back(serviceBinary());
  return command;
}

void restoreDefaultSignals() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  // execve resets caught signals by itself but passes on ignored ones and the blocked mask, hence
  // the two calls here. They run between fork and exec, so additions must be async-signal-safe
  // too.
  sigaction(SIGPIPE, &defaultAction, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Each object opens the file anew, and flock treats separate opens as rivals even within one
// process: a second lock for the same port in a thread that already holds one would wait for
// itself.
FixedPortLock::FixedPortLock(int port) {
  const std::string path = "/tmp/mirabolte-tests-port-" + std::to_string(port) + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Closing the descriptor gives up the lock. The file stays behind on purpose of the scheme: were
// it removed, a waiter could lock the old file while a newcomer locks a fresh one under the same
// name.
FixedPortLock::~FixedPortLock() {
  closeIfOpen(fd_);
}

RunningService RunningService::launch(std::vector<std::string> extraEnvironment,
                                      StandardStreams streams,
                                      const std::vector<std::string>& arguments) {
  return launchUnder({}, std::move(extraEnvironment), streams, arguments);
}

RunningService RunningService::launchUnder(const std::vector<std::string>& launcher,
                                           std::vector<std::string> extraEnvironment,
                                           StandardStreams streams,
                                           const std::vector<std::string>& arguments) {
  RunningService service;
  std::vector<std::string> environment = std::move(extraEnvironment);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The extra entries are in place first and an inherited one is added only if its name is still
    // free. With "PORT=0" given, an inherited "PORT=8080" is left out, and the child never sees
    // two entries of that name from the merge.
    if (!hasVariable(environment, variableName(*entry))) environment.emplace_back(*entry);
  }
  std::optional<Streams> pipes = makeStreams(streams);
  // The returned service has pid -1, which makes waitUntilListening and the destructor do nothing
  // about a process.
  if (!pipes) return service;
  service.outFd_ = pipes->parentOut;
  service.errFd_ = pipes->parentErr;
  service.pid_ = spawn(std::move(environment), arguments, *pipes, streams, launcher);
  return service;
}

RunningService RunningService::start(std::vector<std::string> extraEnvironment,
                                     StandardStreams streams,
                                     const std::vector<std::string>& arguments) {
  // Added to the extra entries, not to the finished environment, so it also overrides a PORT
  // inherited from the shell that runs the tests.
  if (!hasVariable(extraEnvironment, "PORT")) extraEnvironment.push_back("PORT=0");
  RunningService service = launch(std::move(extraEnvironment), streams, arguments);
  service.waitUntilListening();
  return service;
}

RunningService RunningService::startUnder(const std::vector<std::string>& launcher,
                                          std::vector<std::string> extraEnvironment,
                                          StandardStreams streams) {
  if (!hasVariable(extraEnvironment, "PORT")) extraEnvironment.push_back("PORT=0");
  RunningService service = launchUnder(launcher, std::move(extraEnvironment), streams, {});
  service.waitUntilListening();
  return service;
}

RunningService RunningService::startOnPort(int port, std::vector<std::string> extraEnvironment,
                                           StandardStreams streams) {
  if (!hasVariable(extraEnvironment, "PORT")) {
    extraEnvironment.push_back("PORT=" + std::to_string(port));
  }
  RunningService service = launch(std::move(extraEnvironment), streams);
  service.waitUntilListening();
  // Port 0 means the wait failed or nothing was launched, so no second failure is added here.
  // After a mismatch the service is still returned running, and port() tells the port it really
  // has.
  if (service.port_ != 0 && service.port_ != port) {
    ADD_FAILURE() << "service listens on port " << service.port_ << ", not " << port;
  }
  return service;
}

void RunningService::waitUntilListening() {
  if (pid_ < 0) return;
  port_ = waitForListeningPort(pid_, std::chrono::seconds(20));
  if (port_ != 0) return;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child has been reaped, and the kernel may give its number to another process. Forgetting
    // it keeps the destructor from killing a stranger.
    pid_ = -1;
    ADD_FAILURE() << "service ended before it listened (" << describeStatus(status)
                  << "); stderr: " << standardError();
    return;
  }
  // The child is still alive here and pid_ stays set, so the destructor ends it.
  ADD_FAILURE() << "service did not listen within 20 s; stderr: " << standardError();
}

// Leaving -1 in `other` hands over ownership: its destructor then neither kills the child nor
// closes the pipes that now belong here.
RunningService::RunningService(RunningService&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

RunningService::~RunningService() {
  // The guard matters because kill with -1 would signal every process the user may signal, and
  // with 0 the test runner's own group.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeIfOpen(outFd_);
  closeIfOpen(errFd_);
}

std::string RunningService::standardOutput() {
  // At end of file the descriptor is closed and becomes -1, and later calls return the text
  // gathered so far. Each call returns all output since the start, not just what is new.
  if (outFd_ >= 0 && !drain(outFd_, out_)) closeIfOpen(outFd_);
  return out_;
}

std::string RunningService::standardError() {
  if (errFd_ >= 0 && !drain(errFd_, err_)) closeIfOpen(errFd_);
  return err_;
}

std::string RunningService::waitForStandardError(std::string_view text,
                                                 std::chrono::milliseconds wait, size_t from) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    standardError();
    // The text is looked for before the clock, so even a wait of zero finds what is already there.
    // With errFd_ at -1 nothing more can come, and waiting on would be pointless.
    if (err_.find(text, from) != std::string::npos || errFd_ < 0 || Clock::now() >= deadline) {
      return err_;
    }
    pollfd ready{errFd_, POLLIN, 0};
    // The short limit bounds how far the wait can run past its deadline, about 20 ms.
    poll(&ready, 1, 20);
  }
}

namespace {

struct TcpSocket {
  std::string state;  // kernel state in hex: "0A" is listening
  int localPort = 0;
};

// The TCP sockets among the descriptors of process `pid`.
std::vector<TcpSocket> tcpSocketsOf(pid_t pid) {
  std::vector<TcpSocket> sockets;
  std::vector<std::string> inodes;
  const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* directory = opendir(fdDirectory.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      char target[256];
      const std::string link = fdDirectory + "/" + entry->d_name;
      // readlink does not terminate the text, so its length is what delimits it below.
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string_view text(target, static_cast<size_t>(length));
      if (text.starts_with("socket:[") && text.ends_with("]")) {
        // Keeps the number between the brackets: "socket:[12345]" has 14 characters, so 14 - 9 = 5
        // are taken from offset 8, giving "12345".
        inodes.emplace_back(text.substr(8, text.size() - 9));
      }
    }
    closedir(directory);
  }
  // Matched by inode against the TCP tables of the process's network namespace.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream lines("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The queue sizes share one colon-joined field, as do the timer's two values, which makes
      // the inode the tenth field.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      // Ports are in hex after the last colon: "0100007F:1F90" gives "1F90", which is 8080.
      const std::optional<size_t> port = parseNumber(local.substr(local.rfind(':') + 1), 16);
      sockets.push_back({state, port ? static_cast<int>(*port) : 0});
    }
  }
  return sockets;
}

}  // namespace

namespace {

// Whether process `pid` is gone or a zombie (which holds no descriptors and
// stays until its parent reaps it).
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ")" is the one to trust; the state letter follows one space later.
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd == std::string::npos || line.substr(nameEnd + 2, 1) == "Z";
}

}  // namespace

std::vector<int> listeningPortsOf(pid_t pid) {
  std::vector<int> ports;
  if (pid < 0) return ports;
  for (const TcpSocket& socket : tcpSocketsOf(pid)) {
    if (socket.state == "0A") ports.push_back(socket.localPort);
  }
  return ports;
}

int waitForListeningPort(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const std::vector<int> ports = listeningPortsOf(pid);
    if (!ports.empty()) return ports.front();
    // The end of the process is noticed without reaping it, which leaves the exit status for the
    // waitpid in waitUntilListening.
    if (hasEnded(pid) || Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<int> RunningService::listeningPorts() const {
  return listeningPortsOf(pid_);
}

int RunningService::openConnections() const {
  if (pid_ < 0) return 0;
  const std::vector<TcpSocket> sockets = tcpSocketsOf(pid_);
  return static_cast<int>(
      std::count_if(sockets.begin(), sockets.end(),
                    [](const TcpSocket& socket) { return socket.state != "0A"; }));
}

Finished runToExit(const std::vector<std::string>& environment,
                   const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                   StandardStreams streams) {
  Finished finished;
  std::optional<Streams> pipes = makeStreams(streams);
  if (!pipes) return finished;
  int outFd = pipes->parentOut;
  int errFd = pipes->parentErr;
  const pid_t pid = spawn(environment, arguments, *pipes, streams);
  if (pid < 0) {
    closeIfOpen(outFd);
    closeIfOpen(errFd);
    return finished;
  }

  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  while (!exited) {
    if (outFd >= 0 && !drain(outFd, finished.standardOutput)) closeIfOpen(outFd);
    if (errFd >= 0 && !drain(errFd, finished.standardError)) closeIfOpen(errFd);
    // The child is reaped only after both streams have ended, so output written just before its
    // exit is not lost. With closed streams both are -1 from the start and waitpid is tried on
    // every round. A descendant that keeps a pipe open delays this up to the deadline.
    if (outFd < 0 && errFd < 0) {
      exited = waitpid(pid, &finished.waitStatus, WNOHANG) == pid;
    }
    if (exited) break;
    if (Clock::now() >= deadline) {
      finished.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &finished.waitStatus, 0);
      break;
    }
    // poll passes over negative descriptors, so a finished stream needs no special case; with both
    // gone this is simply a pause of 10 ms.
    std::array<pollfd, 2> ready{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    poll(ready.data(), ready.size(), 10);
  }
  closeIfOpen(outFd);
  closeIfOpen(errFd);
  return finished;
}

int connectTo(int port, std::chrono::milliseconds receiveTimeout, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
  // 1500 ms becomes 1 s and 500 * 1000 = 500000 µs. A timeout of zero would mean waiting without
  // limit.
  timeout.tv_usec = static_cast<suseconds_t>(receiveTimeout.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error, reported below, where SIGPIPE
    // would by default end the whole test runner. A send may take only part of the bytes, so the
    // loop continues with the rest.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno) << " with " << bytes.size()
                    << " bytes left";
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

std::string readUntilClosed(int fd) {
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    // A close, a reset and a receive timeout all end the reading alike; closedWithin is the one
    // that tells them apart.
    if (count <= 0) return received;
    received.append(buffer, static_cast<size_t>(count));
  }
}

std::string readResponse(int fd, bool headRequest) {
  // The head is read a byte at a time so that nothing past this response
  // (a pipelined next answer) is consumed.
  std::string response;
  for (;;) {
    const std::optional<std::string> line = readLine(fd, response);
    if (!line) return response;
    if (line->empty()) break;
  }
  // An answer to HEAD may state the Content-Length of a body that is not sent, and waiting for it
  // would last until the timeout.
  if (headRequest) return response;
  const std::string head = response;
  const std::optional<std::string> encoding = headerValue(head, "Transfer-Encoding");
  // Chunked coding is looked at before Content-Length because it takes precedence in HTTP when
  // both are present.
  if (encoding && lowered(*encoding) == "chunked") {
    readChunkedBody(fd, response);
    return response;
  }
  if (const std::optional<std::string> length = headerValue(head, "Content-Length")) {
    const std::optional<size_t> size = parseNumber(*length, 10);
    if (!size) {
      ADD_FAILURE() << "bad Content-Length: " << *length;
      return response;
    }
    readExactly(fd, *size, response);
  }
  return response;
}

bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // For a process that is gone the file does not open, the text stays empty and the result is
  // false.
  const std::size_t afterName = text.rfind(") ");
  return afterName != std::string::npos && text.size() > afterName + 2 &&
         text[afterName + 2] != 'Z' && text[afterName + 2] != 'X';
}

bool closedWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char buffer[4096];
  for (;;) {
    // The time left is worked out anew each round, so a peer that keeps sending cannot stretch the
    // wait. Less than a whole millisecond counts as none, and a `wait` of zero returns false
    // without looking at the socket.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    // Data that arrives before the close is read and thrown away, so read any answer still wanted
    // first. MSG_DONTWAIT keeps a wake-up without data from blocking for the socket's receive
    // timeout.
    const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count == 0) return true;
    if (count < 0 && (errno == ECONNRESET || errno == EPIPE)) return true;
  }
}

std::string exchange(int port, std::string_view request) {
  const int fd = connectTo(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    return {};
  }
  sendAll(fd, request);
  std::string response = readResponse(fd, request.starts_with("HEAD "));
  close(fd);
  return response;
}

std::string maskDate(std::string_view response) {
  constexpr std::string_view name = "\r\nDate: ";
  constexpr size_t valueLength = 29;
  std::string masked;
  size_t from = 0;
  for (size_t at = response.find(name); at != std::string_view::npos;
       at = response.find(name, from)) {
    const size_t valueStart = at + name.size();
    const std::string_view value = response.substr(valueStart, valueLength);
    masked.append(response.substr(from, valueStart - from));
    // The order of the two tests matters: a value that passes is 29 characters long, so the second
    // substr starts within the text or at its end and cannot throw.
    if (isImfFixdate(value) && response.substr(valueStart + valueLength, 2) == "\r\n") {
      masked.append("<date>");
      // Resuming at the CRLF after the value lets it serve as the start of the next match, even
      // when another Date line follows directly.
      from = valueStart + valueLength;
    } else {
      ADD_FAILURE() << "Date value not in IMF-fixdate form: "
                    << response.substr(valueStart, response.find("\r\n", valueStart) - valueStart);
      // Resuming at the value moves the search past this header name, and the unmasked value is
      // copied by a later append.
      from = valueStart;
    }
  }
  masked.append(response.substr(from));
  return masked;
}

}  // namespace mirabolte::testing
