/*
 * Checks the logger in two ways: the text formatLine builds for a fixed time under a chosen time
 * zone, and whole lines logged from several threads at once. The first works on returned strings,
 * with TZ swapped around each case. The second sends standard error through a pipe, lets the
 * writers finish, restores the descriptor, then parses what arrived. Both change process-wide
 * state, the environment or descriptor 2, and put it back.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirabolte::logger::formatLine;

// Sets TZ for one test and puts the previous value back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // TZ was unset before, which differs from set but empty, so it is removed.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(LoggerTest, StampsLinesWithLocalDateAndTime) {
  struct Case {
    const char* zone;
    std::time_t when;
    std::string message;
    std::string line;
  };
  // POSIX zone signs run backwards: XYZ+5 is five hours behind UTC, so 04:05:06 becomes 23:05:06
  // the day before. A message's own final line end is not doubled, while inner ones stay.
  const std::vector<Case> cases = {
      {"UTC", 1797353366, "Failed to start server: x",
       "2026/12/15 16:49:26 Failed to start server: x\n"},
      {"UTC", 981173106, "padded", "2001/02/03 04:05:06 padded\n"},
      {"UTC", 981173106, "ends in a line end\n", "2001/02/03 04:05:06 ends in a line end\n"},
      {"UTC", 981173106, "two\nlines", "2001/02/03 04:05:06 two\nlines\n"},
      {"UTC", 981173106, "", "2001/02/03 04:05:06 \n"},
      // Nine hours east of UTC: the local date has already turned the year.
      {"XYZ-9", 1798747200, "east", "2027/01/01 05:00:00 east\n"},
      {"XYZ+5", 981173106, "west", "2001/02/02 23:05:06 west\n"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(formatLine(c.message, c.when), c.line) << c.zone << " " << c.when;
  }
}

// Captures what the process writes to standard error while alive.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    readEnd_ = ends[0];
    saved_ = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    // Descriptor 2 is now the only write end here, so restoring it later gives the reader its end
    // of file.
    close(ends[1]);
    // Drains while the writers run; a full pipe would block them, and the test with them.
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t count;
      while ((count = read(readEnd_, buffer, sizeof buffer)) > 0) {
        captured_.append(buffer, static_cast<size_t>(count));
      }
    });
  }
  // Restores standard error and returns everything written meanwhile.
  std::string finish() {
    // Replacing descriptor 2 closes the last write end, so read returns 0 and the join can finish.
    // Only after it may captured_ be read without a lock.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    reader_.join();
    close(readEnd_);
    return captured_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string captured_;
};

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int threads = 4;
  constexpr int linesPerThread = 200;
  StandardErrorCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < linesPerThread; ++i) {
        // Long enough that a line written in pieces would show.
        mirabolte::logger::logLine("writer " + std::to_string(t) + " line " + std::to_string(i) +
                                   " " + std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  // All lines must be written before finish takes standard error back.
  for (std::thread& writer : writers) writer.join();
  const std::string output = capture.finish();

  const std::regex linePattern(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer (\d) line (\d+) ([a-z])+)");
  std::map<int, int> nextLine;
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, linePattern)) << line;
    const int writer = std::stoi(match[1]);
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, static_cast<char>('a' + writer)));
    // A writer's first lookup yields 0, its first line number; threads may mix, but each must
    // count up without gaps.
    EXPECT_EQ(std::stoi(match[2]), nextLine[writer]++) << "lines of one thread keep their order";
    ++count;
  }
  EXPECT_EQ(count, threads * linesPerThread);
}

}  // namespace
