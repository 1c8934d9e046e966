/*
 * Checks the JSON writer by running it into buffers sized by its own upper bounds and comparing
 * the bytes it produces. The writer gets a bare pointer and returns the length used, so a caller
 * has to reserve maxStringSize or maxObjectSize first and cut the buffer down afterwards. A table
 * covers escaping and invalid UTF-8, one test fills the bound exactly, and the last covers whole
 * objects.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace mirabolte::json {
namespace {

using namespace std::string_view_literals;

// The order matters: room for the worst case is allocated before writeString runs, then the
// returned size drops the unused tail. Empty text still yields the two quotation marks.
std::string written(std::string_view text) {
  std::string out(maxStringSize(text.size()), '\0');
  out.resize(writeString(text, out.data()));
  return out;
}

struct StringCase {
  const char* name;
  std::string_view text;
  std::string_view expected;  // without the enclosing quotation marks
};

const StringCase stringCases[] = {
    {"plain", "dev 1.2.3-rc+b", "dev 1.2.3-rc+b"},
    {"empty", "", ""},
    {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"short control escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
    {"other controls", "\x00\x01\x0b\x1f"sv, "\\u0000\\u0001\\u000b\\u001f"},
    {"html characters", "<a&b>", "\\u003ca\\u0026b\\u003e"},
    {"DEL unchanged", "a\x7f", "a\x7f"},
    {"slash unchanged", "a/b", "a/b"},
    {"two, three and four byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"highest code points of each length", "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
     "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
    {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
    {"neighbours of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
    {"invalid byte alone", "\xff", "\\ufffd"},
    {"invalid byte first, middle and last",
     "\xff"
     "a\xfe"
     "b\x80",
     "\\ufffda\\ufffdb\\ufffd"},
    {"stray continuation bytes", "\x80\xbf", "\\ufffd\\ufffd"},
    {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"overlong three bytes", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
    {"overlong four bytes", "\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"surrogate halves", "\xed\xa0\x80\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"lead bytes that never start a sequence", "\xf5\x80\xf8", "\\ufffd\\ufffd\\ufffd"},
    {"truncated at the end", "a\xe2\x82", "a\\ufffd\\ufffd"},
    {"truncated before ASCII", "\xf0\x9f\x98z", "\\ufffd\\ufffd\\ufffdz"},
    {"truncated before a valid sequence", "\xe2\xc3\xa9", "\\ufffd\xc3\xa9"},
    {"cut separator", "\xe2\x80", "\\ufffd\\ufffd"},
};

TEST(JsonWriteString, FollowsTheEscapeTable) {
  for (const StringCase& testCase : stringCases) {
    EXPECT_EQ(written(testCase.text), "\"" + std::string(testCase.expected) + "\"")
        << testCase.name;
  }
}

TEST(JsonWriteString, WorstCaseFitsTheAdvertisedRoom) {
  // Every byte escaped to six: controls and invalid bytes.
  const std::string text = std::string(100, '\x01') + std::string(100, '\xff');
  // The eight extra "#" bytes lie beyond the advertised room and must come back unchanged. The 200
  // input bytes become 1200, and with two quotation marks the result is 1202, exactly the bound.
  std::string out(maxStringSize(text.size()) + 8, '#');
  const std::size_t size = writeString(text, out.data());
  EXPECT_EQ(size, maxStringSize(text.size()));
  EXPECT_EQ(out.substr(size), std::string(8, '#'));
}

TEST(JsonWriteObject, WritesMembersInOrderWithoutSpaces) {
  // The second member puts a character to escape in both name and value, since both go through the
  // string escaping; the third has an empty value.
  const std::array<Member, 3> members{{{"a", "1"}, {"b<", "x\"y"}, {"c", ""}}};
  std::string out(maxObjectSize(members), '\0');
  out.resize(writeObject(members, out.data()));
  EXPECT_EQ(out, R"({"a":"1","b\u003c":"x\"y","c":""})");

  // With no members the bound must still leave room for the two braces.
  std::string empty(maxObjectSize({}), '\0');
  empty.resize(writeObject({}, empty.data()));
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace mirabolte::json
