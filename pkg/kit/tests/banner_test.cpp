/*
 * Pins down the exact text of the startup banner and version output, and how a program name is cut
 * from its path. The full layout is compared as one string, while the version text is checked by
 * fragments because parts of it depend on the build.
 */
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
  // Built from the build constants, so the expectation holds for whichever build runs it; the path
  // given above must shrink to "fabric".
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
  // The third argument asks for the toolchain line; the one-argument call below shows that it is
  // left out by default.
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
  // A trailing slash is dropped before the last component is taken, yet a lone "/" stays as it is
  // rather than becoming empty.
  EXPECT_EQ(BaseName("dir/"), "dir");
  EXPECT_EQ(BaseName("/"), "/");
}

// The usage line names the program, not the path Windows started it from.
TEST(Banner, BaseNameOfAWindowsPath) {
  struct Case {
    const char* argv0;
    const char* windows;  // on Windows
    const char* posix;    // elsewhere a backslash is part of a file name
  };
  // The second row gives the same name everywhere because its last separator is a forward slash.
  // In the third, only "C:/" is cut where backslashes do not separate, leaving
  // "Tools\hatchway.exe".
  const Case cases[] = {
      {"C:\\Users\\op\\Tools\\hatchway.exe", "hatchway.exe", "C:\\Users\\op\\Tools\\hatchway.exe"},
      {"..\\bin/hatchway.exe", "hatchway.exe", "hatchway.exe"},
      {"C:/Tools\\hatchway.exe", "hatchway.exe", "Tools\\hatchway.exe"},
      {"tools\\", "tools", "tools\\"},
  };
  // Each platform compares its own column only; the streamed argv0 tells which row failed.
  for (const Case& c : cases) {
#if defined(_WIN32)
    EXPECT_EQ(BaseName(c.argv0), c.windows) << c.argv0;
#else
    EXPECT_EQ(BaseName(c.argv0), c.posix) << c.argv0;
#endif
  }
}

}  // namespace
}  // namespace pkg::kit
