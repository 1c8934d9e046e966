/*
 * Checks how listenBacklog turns a somaxconn text and a kernel release, both passed as strings so
 * that old kernels need no old host, into a backlog.
 */
#include "net/backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirabolte::net::listenBacklog;

TEST(BacklogTest, SomaxconnContentsGiveTheBacklog) {
  struct Case {
    std::string contents;
    std::string kernelRelease;
    int backlog;
  };
  // Text that gives no number from 1 to 16777214 must yield 128, while blanks and newlines around
  // a number are ignored. Releases compare by numeric parts: "10.0.0" sorts before "4.1" as text,
  // yet must keep 200000 uncapped.
  const std::vector<Case> cases = {
      {"4096\n", "6.1.0-18-amd64", 4096},
      {"128\n", "6.1.0", 128},
      {"1", "6.1.0", 1},
      {"  512 \n", "6.1.0", 512},
      {"\n4096\n", "6.1.0", 4096},
      {"", "6.1.0", 128},
      {"\n", "6.1.0", 128},
      {"0\n", "6.1.0", 128},
      {"none\n", "6.1.0", 128},
      {"-5\n", "6.1.0", 128},
      {"16777214\n", "6.1.0", 16777214},
      {"16777215\n", "6.1.0", 128},
      {"99999999999999999999999\n", "6.1.0", 128},
      // Kernels before 4.1 hold the backlog in 16 bits.
      {"65535\n", "3.10.0-1160.el7.x86_64", 65535},
      {"65536\n", "3.10.0-1160.el7.x86_64", 65535},
      {"200000\n", "4.0.9", 65535},
      {"200000\n", "4.1.0", 200000},
      {"200000\n", "4.19.0", 200000},
      {"200000\n", "10.0.0", 200000},
      {"1000\n", "2.6.32", 1000},
  };
  // The quotes in the message make blank or empty contents visible.
  for (const Case& c : cases) {
    EXPECT_EQ(listenBacklog(c.contents, c.kernelRelease), c.backlog)
        << "'" << c.contents << "' on " << c.kernelRelease;
  }
}

}  // namespace
