#include "net/port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirabolte::net::parseServices;
using mirabolte::net::portFromText;

struct Case {
  std::string portText;
  int port;           // when `error` is empty
  std::string error;  // the text after "listen tcp: "
};

TEST(PortTest, PortTextGivesThePortOrTheErrorText) {
  const std::string name25(25, 'n');
  const std::string name26(26, 'm');
  const auto services = parseServices("http-alt 8080/tcp webcache\n" + name25 + " 9025/tcp\n" +
                                      name26 + " 9026/tcp\n");
  const std::vector<Case> cases = {
      {"8083", 8083, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"+8083", 8083, ""},
      {"-0", 0, ""},
      {"+", 0, ""},
      {"-", 0, ""},
      {"", 0, ""},
      {"0000000000000000000000000080", 80, ""},
      {"65536", 0, "address 65536: invalid port"},
      {"-1", 0, "address -1: invalid port"},
      {"+70000", 0, "address +70000: invalid port"},
      {"99999999999999999999999999999999", 0,
       "address 99999999999999999999999999999999: invalid port"},
      {"-99999999999999999999", 0, "address -99999999999999999999: invalid port"},
      // Only one sign, and only ASCII digits after it; anything else is a name.
      {"+-1", 0, "lookup tcp/+-1: unknown port"},
      {"--1", 0, "lookup tcp/--1: unknown port"},
      {" 8083", 0, "lookup tcp/ 8083: unknown port"},
      {"8083 ", 0, "lookup tcp/8083 : unknown port"},
      {"80x", 0, "lookup tcp/80x: unknown port"},
      {"\xd9\xa3", 0, "lookup tcp/\xd9\xa3: unknown port"},  // ARABIC-INDIC DIGIT THREE
      {"nosuch", 0, "lookup tcp/nosuch: unknown port"},
      {"NoSuch", 0, "lookup tcp/NoSuch: unknown port"},
      {"http", 80, ""},
      {"HTTP", 80, ""},
      {"hTtPs", 443, ""},
      {"WebCache", 8080, ""},
      {name25, 9025, ""},
      {name26, 0, "lookup tcp/" + name26 + ": unknown port"},
      // Characters that break the listen address, whatever else the text holds.
      {"a:b", 0, "address :a:b: too many colons in address"},
      {":", 0, "address ::: too many colons in address"},
      {"[80]:", 0, "address :[80]:: too many colons in address"},
      {"8[0", 0, "address :8[0: unexpected '[' in address"},
      {"[]", 0, "address :[]: unexpected '[' in address"},
      {"80]", 0, "address :80]: unexpected ']' in address"},
      {"99999]", 0, "address :99999]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    const auto port = portFromText(c.portText, services);
    if (c.error.empty()) {
      ASSERT_TRUE(port.ok()) << "'" << c.portText << "': " << port.error();
      EXPECT_EQ(*port, c.port) << "'" << c.portText << "'";
    } else {
      ASSERT_FALSE(port.ok()) << "'" << c.portText << "' gave " << *port;
      EXPECT_EQ(port.error(), c.error);
    }
  }
}

TEST(PortTest, SystemServicesKnowTheBuiltInNames) {
  // Read from the machine's own services file, which keeps http at 80 if it names it.
  const auto port = portFromText("Http");
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(*port, 80);
  EXPECT_EQ(portFromText("no-such-service-here").error(),
            "lookup tcp/no-such-service-here: unknown port");
}

}  // namespace
