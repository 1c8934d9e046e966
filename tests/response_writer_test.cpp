/*
 * Checks how header names are put in canonical form and how a ResponseWriter collects status,
 * headers and body. The canonical helper runs one name through the conversion, and fields flattens
 * a writer to "name=value" strings, so one comparison covers names, values and order. Each test
 * builds its own writer, so none depends on another.
 */
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::http {
namespace {

// The output starts with old text, so a conversion that appended, or returned early without
// writing, would show. The empty name must give "", not "stale".
std::string canonical(std::string_view name) {
  std::string out = "stale";
  canonicalHeaderName(name, out);
  return out;
}

TEST(CanonicalHeaderName, Table) {
  EXPECT_EQ(canonical("content-type"), "Content-Type");
  EXPECT_EQ(canonical("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(canonical("x-content-type-options"), "X-Content-Type-Options");
  EXPECT_EQ(canonical("etag"), "Etag");
  EXPECT_EQ(canonical("a--b"), "A--B");
  EXPECT_EQ(canonical("-x"), "-X");
  // Only the first character after a hyphen is raised. Here that is the digit, so the "a" behind
  // it stays lower case.
  EXPECT_EQ(canonical("x-1a"), "X-1a");
  // Underscore and dot may stand in a name but begin no new word.
  EXPECT_EQ(canonical("x_y.z"), "X_y.z");
  EXPECT_EQ(canonical(""), "");
  // Names that cannot be header names stay as they are.
  EXPECT_EQ(canonical("content type"), "content type");
  EXPECT_EQ(canonical("bad:name"), "bad:name");
  EXPECT_EQ(canonical("caf\xc3\xa9"), "caf\xc3\xa9");
}

std::vector<std::string> fields(const ResponseWriter& response) {
  std::vector<std::string> out;
  for (const ResponseWriter::Field& field : response) out.push_back(field.name + "=" + field.value);
  return out;
}

using Fields = std::vector<std::string>;

TEST(ResponseWriter, SetReplacesUnderTheCanonicalName) {
  ResponseWriter response;
  response.setHeader("content-type", "text/plain");
  response.setHeader("X-One", "1");
  // The replaced field keeps its place: Content-Type still comes before X-One.
  response.setHeader("CONTENT-TYPE", "application/json");
  EXPECT_EQ(fields(response), (Fields{"Content-Type=application/json", "X-One=1"}));
  EXPECT_EQ(response.header("Content-type"), "application/json");
  EXPECT_EQ(response.header("x-one"), "1");
  EXPECT_EQ(response.header("x-two"), std::nullopt);
}

TEST(ResponseWriter, NonTokenNamesAreKeptExactly) {
  ResponseWriter response;
  response.setHeader("odd name", "1");
  EXPECT_EQ(response.header("odd name"), "1");
  // The space keeps this name out of canonical form, so lookup has no case folding to fall back
  // on.
  EXPECT_EQ(response.header("Odd name"), std::nullopt);
  EXPECT_EQ(response.header("odd-name"), std::nullopt);
}

TEST(ResponseWriter, DeleteKeepsTheOthersInOrder) {
  ResponseWriter response;
  response.setHeader("A", "1");
  response.setHeader("B", "2");
  response.setHeader("C", "3");
  response.deleteHeader("b");
  response.deleteHeader("missing");
  EXPECT_EQ(fields(response), (Fields{"A=1", "C=3"}));
  // A name set again after its deletion goes to the end, not to its former place.
  response.setHeader("B", "4");
  EXPECT_EQ(fields(response), (Fields{"A=1", "C=3", "B=4"}));
}

TEST(ResponseWriter, FirstStatusSticksAndFreezesHeaders) {
  ResponseWriter response;
  response.setHeader("A", "1");
  response.writeHeader(404);
  response.writeHeader(500);
  response.setHeader("A", "2");
  response.setHeader("B", "3");
  response.deleteHeader("A");
  response.write("x");
  EXPECT_EQ(response.status(), 404);
  EXPECT_EQ(fields(response), (Fields{"A=1"}));
  EXPECT_EQ(response.body(), "x");
}

TEST(ResponseWriter, WriteChoosesOkAndAppends) {
  ResponseWriter response;
  EXPECT_FALSE(response.statusChosen());
  response.write("ab");
  response.write("");
  response.write("cd");
  // The first write has already settled on 200, so this status and the header after it come too
  // late.
  response.writeHeader(500);
  response.setHeader("Late", "ignored");
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), "abcd");
  EXPECT_EQ(response.headerCount(), 0u);
}

TEST(ResponseWriter, ResetClearsEverythingButKeepsStorage) {
  ResponseWriter response;
  response.setHeader("Content-Type", "a fairly long value that will not fit inline");
  response.write(std::string(100, 'x'));
  response.reset();
  EXPECT_EQ(response.status(), 0);
  EXPECT_EQ(response.headerCount(), 0u);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response.header("Content-Type"), std::nullopt);

  // The earlier value has 44 characters, so a reused slot passes the bound of 40 below, although
  // "short" needs only 5.
  response.setHeader("content-type", "short");
  EXPECT_EQ(fields(response), (Fields{"Content-Type=short"}));
  // The slot's value keeps the capacity of the longer value it held before.
  EXPECT_GE(response.begin()->value.capacity(), 40u);
}

}  // namespace
}  // namespace mirabolte::http
