#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/path.h"

namespace mirabolte::http {
namespace {

struct CleanCase {
  std::string_view path;
  std::string_view cleaned;
};

const CleanCase cleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"/healthz", "/healthz"},
    {"/healthz/", "/healthz/"},
    {"healthz", "/healthz"},
    {"a/b/", "/a/b/"},
    {"//healthz", "/healthz"},
    {"/a///b//", "/a/b/"},
    {"//", "/"},
    {"/.", "/"},
    {".", "/"},
    {"/./healthz", "/healthz"},
    {"/healthz/.", "/healthz"},
    {"/healthz/./", "/healthz/"},
    {"/x/../healthz", "/healthz"},
    {"/healthz/..", "/"},
    {"/healthz/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/..", "/"},
    {"/../../a", "/a"},
    {"..", "/"},
    {"/a/../../b/./c/..", "/b"},
    {"/...", "/..."},
    {"/.a/..b/c.", "/.a/..b/c."},
    {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are not dot segments
};

TEST(CleanPath, Table) {
  for (const CleanCase& testCase : cleanCases) {
    std::string scratch;
    EXPECT_EQ(cleanPath(testCase.path, scratch), testCase.cleaned) << '"' << testCase.path << '"';
    EXPECT_EQ(isCleanPath(testCase.path), testCase.path == testCase.cleaned)
        << '"' << testCase.path << '"';
  }
}

TEST(CleanPath, CleanPathIsReturnedWithoutCopying) {
  const std::string_view path = "/a/b/";
  std::string scratch = "left over";
  const std::string_view cleaned = cleanPath(path, scratch);
  EXPECT_EQ(cleaned.data(), path.data());
  EXPECT_EQ(scratch, "left over");
}

TEST(CleanPath, ScratchIsReusedAcrossCalls) {
  std::string scratch;
  EXPECT_EQ(cleanPath("/a/very/long/path/with/../several/./segments//here", scratch),
            "/a/very/long/path/several/segments/here");
  const char* storage = scratch.data();
  EXPECT_EQ(cleanPath("//x", scratch), "/x");
  EXPECT_EQ(scratch.data(), storage);
}

std::optional<std::string> decoded(std::string_view segment) {
  std::string out;
  if (!decodeSegment(segment, out)) return std::nullopt;
  return out;
}

TEST(DecodeSegment, Table) {
  EXPECT_EQ(decoded(""), "");
  EXPECT_EQ(decoded("healthz"), "healthz");
  EXPECT_EQ(decoded("healt%68z"), "healthz");
  EXPECT_EQ(decoded("%48%45%4c%4C"), "HELL");
  EXPECT_EQ(decoded("a%2Fb"), "a/b");
  EXPECT_EQ(decoded("%00%ff"), std::string("\0\xff", 2));
  EXPECT_EQ(decoded("a+b"), "a+b");  // "+" is a space only in queries
  EXPECT_EQ(decoded("%"), std::nullopt);
  EXPECT_EQ(decoded("%6"), std::nullopt);
  EXPECT_EQ(decoded("abc%6"), std::nullopt);
  EXPECT_EQ(decoded("%g0"), std::nullopt);
  EXPECT_EQ(decoded("%0g"), std::nullopt);
  EXPECT_EQ(decoded("ok%41%"), std::nullopt);
}

TEST(SegmentEquals, ComparesDecodedFormOrRawWhenItDoesNotDecode) {
  EXPECT_TRUE(segmentEquals("healthz", "healthz"));
  EXPECT_TRUE(segmentEquals("healt%68z", "healthz"));
  EXPECT_TRUE(segmentEquals("%68%65%61%6C%74%68%7a", "healthz"));
  EXPECT_FALSE(segmentEquals("healthz", "healthy"));
  EXPECT_FALSE(segmentEquals("HEALTHZ", "healthz"));
  EXPECT_FALSE(segmentEquals("health", "healthz"));
  EXPECT_FALSE(segmentEquals("healthzz", "healthz"));
  EXPECT_FALSE(segmentEquals("healt%68", "healthz"));
  EXPECT_FALSE(segmentEquals("healt%2568z", "healthz"));  // decodes once only
  EXPECT_FALSE(segmentEquals("", "healthz"));
  EXPECT_TRUE(segmentEquals("", ""));
  // A segment that does not decode is compared as sent.
  EXPECT_TRUE(segmentEquals("a%zz", "a%zz"));
  EXPECT_TRUE(segmentEquals("%41%", "%41%"));
  EXPECT_FALSE(segmentEquals("%41%", "A%"));
}

}  // namespace
}  // namespace mirabolte::http
