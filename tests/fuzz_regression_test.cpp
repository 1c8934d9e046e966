// Replays the fuzzers' seed inputs and every input a fuzzer ever failed on
// (fuzz/regression/<target>/) through the same checks, without libFuzzer, so
// a fixed fault that comes back fails the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/chunked_body_check.h"
#include "fuzz/connection_check.h"
#include "fuzz/json_string_check.h"
#include "fuzz/path_check.h"
#include "fuzz/port_check.h"
#include "fuzz/services_check.h"

namespace mirabolte::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::string (*check)(std::string_view);
};

const Target targets[] = {
    {"connection", checkConnection},
    {"chunked_body", checkChunkedBody},
    {"path", checkPath},
    {"port", checkPortText},
    {"services", checkServices},
    {"json_string", checkJsonString},
};

void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

std::vector<fs::path> inputsOf(std::string_view target) {
  std::vector<fs::path> inputs;
  for (const char* folder : {"corpus", "regression"}) {
    const fs::path directory = fs::path(MIRABOLTE_SOURCE_DIR) / "fuzz" / folder / target;
    if (!fs::is_directory(directory)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  return inputs;
}

std::string contentsOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class FuzzRegression : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, SavedInputsPassTheirCheck) {
  const Target& target = GetParam();
  const std::vector<fs::path> inputs = inputsOf(target.name);
  ASSERT_FALSE(inputs.empty()) << "no seed inputs for " << target.name;
  for (const fs::path& input : inputs) {
    EXPECT_EQ(target.check(contentsOf(input)), "") << input;
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzzers, FuzzRegression, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target>& parameter) {
                           return std::string(parameter.param.name);
                         });

// The checks themselves must be able to fail, or the replay proves nothing.
TEST(FuzzRegressionChecks, CatchWhatTheyAreFor) {
  // An answer whose body is longer than its Content-Length.
  connection_detail::Transcript transcript;
  transcript.methods = {"GET"};
  transcript.output = "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Length: 2\r\n\r\nabc";
  EXPECT_NE(connection_detail::checkFraming(transcript), "");
  transcript.output = "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(connection_detail::checkFraming(transcript), "");
  // A JSON string with a raw "<", and one that decodes to something else.
  std::string problem;
  json_detail::decodeJsonString("\"<\"", problem);
  EXPECT_NE(problem, "");
  problem.clear();
  EXPECT_EQ(json_detail::decodeJsonString(R"("a\u00e9\ud83d\ude00")", problem),
            "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(problem, "");
  EXPECT_EQ(json_detail::withReplacements("\xc0\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace mirabolte::fuzz
