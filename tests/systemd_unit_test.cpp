// The shipped systemd unit: systemd's own checker accepts it without a
// warning, it starts the service where `cmake --install` puts it, and its
// hardening does not quietly erode. Skips where systemd's tools are missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/service.h"

namespace {

namespace fs = std::filesystem;

const fs::path unitSource = fs::path(MIRABOLTE_SOURCE_DIR) / "deploy" / "mirabolte.service";
constexpr std::string_view installedCommand = "ExecStart=/usr/local/bin/mirabolte\n";

std::optional<fs::path> findInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const fs::path candidate = fs::path(directory) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

class SystemdUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> analyzer = findInPath("systemd-analyze");
    if (!analyzer) GTEST_SKIP() << "systemd-analyze is not installed (Debian package: systemd)";
    analyzer_ = *analyzer;
    unit_ = readFile(unitSource);
    ASSERT_FALSE(unit_.empty()) << "cannot read " << unitSource;
  }

  fs::path analyzer_;
  std::string unit_;
};

TEST_F(SystemdUnitTest, VerifiesWithoutAWarning) {
  // verify insists that the command exists, so point a copy of the unit at
  // the binary just built; the rest of the unit is checked as shipped.
  const size_t command = unit_.find(installedCommand);
  ASSERT_NE(command, std::string::npos)
      << "the unit must start the service where cmake --install puts it";
  std::string unit = unit_;
  unit.replace(command, installedCommand.size(),
               "ExecStart=" + mirabolte::testing::serviceBinary() + "\n");

  char directory[] = "/tmp/mirabolte-unit-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const fs::path copy = fs::path(directory) / "mirabolte.service";
  std::ofstream(copy) << unit;

  // Unknown keys and bad values are only warnings to verify, so any output fails.
  const CommandResult verify = run(analyzer_.string() + " verify " + copy.string());
  EXPECT_EQ(verify.exitCode, 0);
  EXPECT_EQ(verify.output, "");
  fs::remove_all(directory);
}

TEST_F(SystemdUnitTest, ExposureStaysLow) {
  const CommandResult security =
      run(analyzer_.string() + " security --no-pager --offline=true " + unitSource.string());
  constexpr std::string_view marker = "Overall exposure level for mirabolte.service: ";
  const size_t at = security.output.find(marker);
  if (at == std::string::npos) {
    GTEST_SKIP() << "this systemd-analyze cannot review a unit offline: " << security.output;
  }
  const double exposure = std::atof(security.output.c_str() + at + marker.size());
  // 1.1 as shipped; what remains is the network access the service exists for.
  EXPECT_LE(exposure, 1.5) << security.output;
}

}  // namespace
