// The shipped systemd unit, as `cmake --install` writes it into a fresh
// prefix: it starts the service from that prefix, systemd's own checker
// accepts it without a warning, and its hardening does not quietly erode.
// Skips where systemd's tools are missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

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
    char directory[] = "/tmp/mirabolte-unit-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    prefix_ = directory;
    const CommandResult install = run(std::string(MIRABOLTE_CMAKE_COMMAND) + " --install " +
                                      MIRABOLTE_BUILD_DIRECTORY + " --prefix " + prefix_.string());
    ASSERT_EQ(install.exitCode, 0) << install.output;
    unitPath_ = prefix_ / "lib/systemd/system/mirabolte.service";
    unit_ = readFile(unitPath_);
    ASSERT_FALSE(unit_.empty()) << "cmake --install wrote no unit at " << unitPath_;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!prefix_.empty()) fs::remove_all(prefix_, ignored);
  }

  fs::path analyzer_;
  fs::path prefix_;
  fs::path unitPath_;
  std::string unit_;
};

TEST_F(SystemdUnitTest, StartsTheServiceFromTheInstallPrefix) {
  const std::string command = "\nExecStart=" + (prefix_ / "bin/mirabolte").string() + "\n";
  EXPECT_NE(unit_.find(command), std::string::npos) << unit_;
  EXPECT_FALSE(std::regex_search(unit_, std::regex("@[A-Z_]+@")))
      << "a template name was left unfilled:\n"
      << unit_;
  EXPECT_EQ(access((prefix_ / "bin/mirabolte").c_str(), X_OK), 0);
}

TEST_F(SystemdUnitTest, VerifiesWithoutAWarning) {
  // verify also insists that the command exists, which the install provides.
  // Unknown keys and bad values are only warnings to verify, so any output fails.
  const CommandResult verify = run(analyzer_.string() + " verify " + unitPath_.string());
  EXPECT_EQ(verify.exitCode, 0);
  EXPECT_EQ(verify.output, "");
}

TEST_F(SystemdUnitTest, ExposureStaysLow) {
  const CommandResult security =
      run(analyzer_.string() + " security --no-pager --offline=true " + unitPath_.string());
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
