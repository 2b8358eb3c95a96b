// The unix socket drivers where only root may do what they do: giving a socket file to a group
// the test's user is not in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/fabric/tests/socket_support.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

namespace fs = std::filesystem;
using namespace testing::sockets;

class UnixgramRootTest : public UnixgramPeerTest {
 protected:
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("only root gives a file to a group it is not in");
    UnixgramPeerTest::SetUp();
  }
};

TEST_F(UnixgramRootTest, LeftoverSocketGetsGroupAndModeOtherFilesAreLeftAlone) {
  int old = BindUnix(SOCK_DGRAM, local_);
  ::close(old);
  ::chmod(local_.c_str(), 0777);
  ASSERT_EQ(port_->setup(""), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(local_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_gid, 12345u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  port_->close();
  EXPECT_FALSE(fs::exists(local_));  // the file bound goes with the socket

  // A regular file and a symbolic link at the local path are never removed.
  fs::remove(local_);
  { std::ofstream(local_) << "keep"; }
  Error err = port_->setup("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind(kPortSetupFailed, 0), 0u) << *err;
  EXPECT_TRUE(fs::is_regular_file(local_));
  fs::remove(local_);
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, local_);
  EXPECT_TRUE(port_->setup(""));
  EXPECT_TRUE(fs::is_symlink(local_));
  EXPECT_TRUE(fs::is_regular_file(target));
}

}  // namespace
}  // namespace pkg::fabric
