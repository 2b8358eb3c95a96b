/*
 * Checks how one flag string becomes the list of addresses to listen on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/pktsplit/daemon.h"

namespace pkg::pktsplit {
namespace {

TEST(PktsplitFlags, ApiBindAddresses) {
  struct Case {
    std::string flag;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"127.0.0.1:8004", "[::1]:8004"}},  // default: loopback only
      {"8004", {":8004"}},                     // bare port: every address, as asked
      {":8004", {":8004"}},
      {"[::1]:8004", {"[::1]:8004"}},
      {"192.0.2.1:9000", {"192.0.2.1:9000"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(ApiBindAddresses(tc.flag), tc.want) << tc.flag;
}

}  // namespace
}  // namespace pkg::pktsplit
