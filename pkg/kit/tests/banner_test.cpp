#include "pkg/kit/banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "orvek/buildinfo.h"

namespace pkg::kit {
namespace {

TEST(Banner, LayoutOfTheFullBanner) {
  std::ostringstream out;
  PrintBanner(out, "Quelm2 Network Fabric", {"connecting VMs to other VMs and the outside world"},
              "/usr/local/bin/fabric");
  namespace bi = orvek::buildinfo;
  std::string first = std::string("fabric ") + bi::kVersion + " " + bi::kBuildTag + "\n";
  EXPECT_EQ(out.str(),
            "\n>>> Quelm2 Network Fabric\n"
            "connecting VMs to other VMs and the outside world\n"
            "\n" +
                first +
                "Build info:\n"
                "  built:      " + bi::kBuildTime + "\n"
                "  revision:   " + bi::kRevision + "\n"
                "  platform:   " + bi::kPlatform + "\n"
                "  build host: " + bi::kBuildHost + "\n"
                "\n");
}

TEST(Banner, PurposeLinesVersionAndToolchain) {
  EXPECT_EQ(ProductText("Quelm2 leasehound", {"detect IPv4 and IPv6 address acquisition via DHCP",
                                               "and neighbor discovery on configured bridges"}),
            "\n>>> Quelm2 leasehound\n"
            "detect IPv4 and IPv6 address acquisition via DHCP\n"
            "and neighbor discovery on configured bridges\n\n");
  std::string v = VersionText("./dispatcher", "0.2.0", true);
  EXPECT_THAT(v, ::testing::StartsWith("dispatcher 0.2.0 "));
  EXPECT_THAT(v, ::testing::HasSubstr("\nBuild info:\n"));
  EXPECT_THAT(v, ::testing::HasSubstr("  toolchain:  "));
  EXPECT_THAT(VersionText("x"), ::testing::Not(::testing::HasSubstr("toolchain")));
}

TEST(Banner, BaseName) {
  EXPECT_EQ(BaseName("/usr/local/bin/fabric"), "fabric");
  EXPECT_EQ(BaseName("fabric"), "fabric");
  EXPECT_EQ(BaseName("./bin/socktty"), "socktty");
  EXPECT_EQ(BaseName("dir/"), "dir");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace pkg::kit
