/*
 * Checks that the text of a services file is laid over a fixed built-in table of names and ports,
 * and that names are then looked up in the result. Whole tables are compared, so an entry wrongly
 * accepted fails a test just as one wrongly skipped does.
 */
#include "net/services.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mirabolte::net::lookupService;
using mirabolte::net::parseServices;
using mirabolte::net::ServiceTable;

const ServiceTable builtIn = {{"ftp", 21},          {"ftps", 990},  {"gopher", 70}, {"http", 80},
                              {"https", 443},       {"imap2", 143}, {"imap3", 220}, {"imaps", 993},
                              {"pop3", 110},        {"pop3s", 995}, {"smtp", 25},   {"ssh", 22},
                              {"submissions", 465}, {"telnet", 23}};

TEST(ServicesTest, EmptyOrMissingFileLeavesTheBuiltInTable) {
  EXPECT_EQ(parseServices(""), builtIn);
  EXPECT_EQ(parseServices("# nothing but a comment\n\n   \n"), builtIn);
}

TEST(ServicesTest, TcpEntriesAndAliasesAddToAndOverrideTheBuiltInTable) {
  // Lines that must add nothing stand among good ones: a protocol other than tcp, a port that is
  // missing, signed, zero or not a number, and 65536, one more than 16 bits hold.
  const std::string fixture =
      "# Network services\n"
      "http-alt\t8080/tcp\twebcache   # WWW caching service\n"
      "domain 53/udp\n"
      "domain 53/tcp nameserver\n"
      "ssh 2222/tcp\n"
      "syslog 514/udp\n"
      "   indented   7000/tcp   first\tsecond\r\n"
      "#ftp 2121/tcp\n"
      "nameonly\n"
      "noport /tcp\n"
      "letters abc/tcp\n"
      "signed +81/tcp\n"
      "zero 0/tcp\n"
      "toolarge 65536/tcp\n"
      "noproto 9100\n"
      "sctponly 9900/sctp\n"
      "last 65535/tcp";  // no final line end
  ServiceTable expected = builtIn;
  // The one built-in name the fixture overrides; ftp keeps 21 because its line is commented out.
  expected["ssh"] = 2222;
  for (const char* name : {"http-alt", "webcache"}) expected[name] = 8080;
  for (const char* name : {"domain", "nameserver"}) expected[name] = 53;
  for (const char* name : {"indented", "first", "second"}) expected[name] = 7000;
  expected["last"] = 65535;
  EXPECT_EQ(parseServices(fixture), expected);
}

TEST(ServicesTest, LookupLowersLettersAndRefusesNamesOver25Bytes) {
  const std::string name25(25, 'q');
  const std::string name26(26, 'r');
  // Both long names are in the text, so the longer one finds no port because of its length, not
  // for want of a line.
  const ServiceTable services =
      parseServices(name25 + " 9025/tcp\n" + name26 + " 9026/tcp\nwith-digit9 9009/tcp\n");
  struct Case {
    std::string name;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"http", 80},
      {"HtTp", 80},
      {"WITH-DIGIT9", 9009},
      {name25, 9025},
      {std::string(25, 'Q'), 9025},
      {name26, std::nullopt},
      {"nosuch", std::nullopt},
      {"", std::nullopt},
      {" http", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookupService(services, c.name), c.port) << c.name;
}

}  // namespace
