/*
 * Feeds short YAML texts and leading archive bytes to the parsing helpers and compares what comes
 * back. Defaults live in a default-constructed DiskwrightConfig, while a parsed text leaves the
 * keys it lacks empty. The round trip joins the two by writing the defaults out as YAML and
 * parsing that text into a second object.
 */
#include "pkg/diskwright/config.h"

#include <gtest/gtest.h>

#include "pkg/diskwright/diskwright.h"

namespace pkg::diskwright {
namespace {

TEST(DiskwrightConfig, FileAloneIsTheConfiguration) {
  DiskwrightConfig c;
  std::string err;
  // The keys move.other and unknown match no field and must not make the parse fail.
  ASSERT_TRUE(ParseConfigText("binaries:\n  tar: /bin/tar\nclone:\n  user: nobody\n  mode: 0640\n"
                              "move:\n  mode: 420\n  other: x\nunknown: 1\n",
                              c, err))
      << err;
  EXPECT_EQ(c.Binaries.Tar, "/bin/tar");
  EXPECT_EQ(c.Binaries.QemuImg, "");  // no default fills a missing key
  EXPECT_EQ(c.Clone.User, "nobody");
  EXPECT_EQ(c.Clone.Group, "");
  EXPECT_EQ(c.Clone.Mode, 0640u);  // leading 0: octal
  EXPECT_EQ(c.Move.Mode, 420u);
  EXPECT_EQ(c.Move.User1, "");
  EXPECT_EQ(c.Log.Dir, "");  // no log file unless the file names a directory
  ASSERT_TRUE(ParseConfigText("log:\n  dir: /var/log/tavro2\n", c, err)) << err;
  EXPECT_EQ(c.Log.Dir, "/var/log/tavro2");
}

TEST(DiskwrightConfig, ParseFailuresAreReported) {
  DiskwrightConfig c;
  std::string err;
  EXPECT_FALSE(ParseConfigText("clone: [unclosed", c, err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(ParseConfigText("clone:\n  mode: rw\n", c, err));
  // Valid YAML, but a list at the top level where a map is needed.
  EXPECT_FALSE(ParseConfigText("- a list\n", c, err));
}

TEST(DiskwrightConfig, DefaultsRoundTripThroughTheirYaml) {
  DiskwrightConfig c, back;
  std::string err;
  ASSERT_TRUE(ParseConfigText(ConfigYaml(c), back, err)) << err;
  EXPECT_EQ(back.Binaries.QemuImg, "/usr/bin/qemu-img");
  EXPECT_EQ(back.Clone.Mode, 0644u);
  EXPECT_EQ(back.Move.User2, "libvirt-qemu");
  c.Log.Dir = "/var/log/tavro2";
  ASSERT_TRUE(ParseConfigText(ConfigYaml(c), back, err)) << err;
  EXPECT_EQ(back.Log.Dir, "/var/log/tavro2");
}

TEST(DiskwrightTar, CompressionFromMagicBytes) {
  EXPECT_EQ(TarCompressionOption("\x1f\x8b\x08"), "-z");
  EXPECT_EQ(TarCompressionOption("BZh91AY"), "-j");
  // The literal is split so that \xfd does not take the 7 as another hex digit, and the length 7
  // keeps the two trailing NULs.
  EXPECT_EQ(TarCompressionOption(std::string_view("\xfd" "7zXZ\0\0", 7)), "-J");
  EXPECT_EQ(TarCompressionOption("\x28\xb5\x2f\xfd\x00"), "--zstd");
  EXPECT_EQ(TarCompressionOption("node1/\0\0"), "");
  EXPECT_EQ(TarCompressionOption(""), "");
}

}  // namespace
}  // namespace pkg::diskwright
