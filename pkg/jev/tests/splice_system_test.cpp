// jev-splice as a program between two peers played by the test (root: the socket files are
// given to group 999).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "pkg/jev/tests/jev_test_support.h"
#include "tests/support/skip.h"

namespace pkg::jev {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

// Two runners' tmp directories; each runner's s socket is bound by the test.
class JevSpliceSystem : public ::testing::Test {
 protected:
  // Both s sockets must be bound before the program starts, because it dials them at once and
  // exits with status 1 if a path is missing.
  void SetUp() override {
    ORVEK_REQUIRE_ROOT("jev-splice gives its sockets to group 999: needs root");
    fs::create_directories(dir_ / "r1/tmp");
    fs::create_directories(dir_ / "r2/tmp");
    s01_ = testing::BoundDgram(dir_ / "r1/tmp/s01.sock");
    s03_ = testing::BoundDgram(dir_ / "r2/tmp/s03.sock");
    // Neither bound nor connected, so one descriptor can send to c01 and c03 alike by naming the
    // path each time.
    runner_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    // The program object goes first, while the sockets it relays between are still open.
    splice_.reset();
    for (int fd : {s01_, s03_, runner_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Polls the program's output up to 300 times, 10 ms apart, so about three seconds pass before it
  // gives up. Sending earlier could hit a c socket that does not exist yet.
  void StartSplice() {
    splice_ = std::make_unique<tests::support::ChildProgram>(
        JEV_SPLICE_BIN, std::vector<std::string>{c01(), c03()}, dir_ / "splice.out");
    // Both relays are up once both listen files exist and both have dialled.
    for (int i = 0; i < 300; ++i) {
      const std::string out = splice_->Output();
      std::size_t dialled = 0;
      // Each search resumes one character past the last hit, so every occurrence in the whole
      // output so far is counted afresh on each poll.
      for (std::size_t p = out.find("dialled"); p != std::string::npos; p = out.find("dialled", p + 1)) ++dialled;
      if (dialled == 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "jev-splice did not dial both ends: " << splice_->Output();
  }
  std::string c01() const { return dir_ / "r1/tmp/c01.sock"; }
  std::string c03() const { return dir_ / "r2/tmp/c03.sock"; }

  ScratchDir dir_{"jev-splice-sys"};
  int s01_ = -1, s03_ = -1, runner_ = -1;
  std::unique_ptr<tests::support::ChildProgram> splice_;
};

TEST_F(JevSpliceSystem, RelaysEachCSocketToTheOtherRunnersSSocket) {
  StartSplice();
  // Runner 1 emits on interface 01 (its c01), runner 2 on interface 03.
  ASSERT_TRUE(testing::SendDgram(runner_, c01(), "from r1"));
  ASSERT_TRUE(testing::SendDgram(runner_, c03(), "from r2"));
  std::string got;
  ASSERT_TRUE(testing::RecvDgram(s03_, got));
  EXPECT_EQ(got, "from r1");
  ASSERT_TRUE(testing::RecvDgram(s01_, got));
  EXPECT_EQ(got, "from r2");
  // Sizes at the edges of the buffer, through the program.
  ASSERT_TRUE(testing::SendDgram(runner_, c01(), ""));
  // An empty datagram is still a datagram: the receive must succeed with zero bytes, which differs
  // from nothing arriving.
  ASSERT_TRUE(testing::RecvDgram(s03_, got));
  EXPECT_EQ(got, "");
  // One byte more than the relay passes on: 12289 go in, 12288 come out, and the excess byte must
  // not turn up as a second datagram or in the log's count.
  const std::string big(12289, 'b');
  ASSERT_TRUE(testing::SendDgram(runner_, c03(), big));
  ASSERT_TRUE(testing::RecvDgram(s01_, got));
  EXPECT_EQ(got, big.substr(0, 12288));

  for (const std::string& path : {c01(), c03()}) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link there would not pass for the socket.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    // The mask drops the file type bits and keeps the permissions, set-id bits included, so the
    // mode has to be exactly 0770.
    EXPECT_EQ(st.st_mode & 07777, 0770u) << path;
    EXPECT_EQ(st.st_gid, 999u) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
  }
  // The "w" line follows the send, so the last one may still be on its way.
  const std::string last = "w " + (dir_ / "r1/tmp/s01.sock") + " 12288\n";
  for (int i = 0; i < 300 && splice_->Output().find(last) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string out = splice_->Output();
  // The prefix of a log line: date, time, source file and line number. The digits are left open,
  // as they change with each run.
  const std::string d = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} splice\.cpp:\d+: )";
  // The counts follow from the datagrams above: 7 is the length of "from r1", 0 the empty one, and
  // 12288 the cut one, on the read side as well as the write side.
  for (const std::string& line : {c01() + " " + (dir_ / "r2/tmp/s03.sock"), c03() + " " + (dir_ / "r1/tmp/s01.sock"),
                                  "dialled " + (dir_ / "r2/tmp/s03.sock"), "r " + c01() + " 7",
                                  "w " + (dir_ / "r2/tmp/s03.sock") + " 7", "r " + c01() + " 0",
                                  "r " + c03() + " 12288", "w " + (dir_ / "r1/tmp/s01.sock") + " 12288"}) {
    // Dots and plus signs in the paths are escaped, so "c01.sock" becomes "c01\.sock" and matches
    // only itself. The anchors demand a whole line: "r ... 7" must not be satisfied by "r ... 75".
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)" + d + std::regex_replace(line, std::regex(R"([.+])"), R"(\$&)") + "\n")))
        << line << "\n" << out;
  }
}

// A connected datagram socket stays tied to the socket it was connected to, not to the path. After
// the new bind the relay towards s03 still points at the closed one, so its sends fail while the
// other relay is unaffected.
TEST_F(JevSpliceSystem, ARestartedPeerSilencesOnlyItsOwnDirection) {
  StartSplice();
  // Runner 2 restarts: its s socket is bound anew at the same path.
  ::close(s03_);
  s03_ = testing::BoundDgram(dir_ / "r2/tmp/s03.sock");
  ASSERT_GE(s03_, 0);
  ASSERT_TRUE(testing::SendDgram(runner_, c01(), "lost"));
  std::string got;
  // Nothing is expected here, so the wait is cut to 300 ms.
  EXPECT_FALSE(testing::RecvDgram(s03_, got, 300)) << got;
  ASSERT_TRUE(testing::SendDgram(runner_, c03(), "still"));
  ASSERT_TRUE(testing::RecvDgram(s01_, got));
  EXPECT_EQ(got, "still");
  // A failed send is logged with a count of 0, next to a line that gives the error.
  const std::string failed = "w " + (dir_ / "r2/tmp/s03.sock") + " 0\n";
  for (int i = 0; i < 300 && splice_->Output().find(failed) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string out = splice_->Output();
  EXPECT_NE(out.find(failed), std::string::npos) << out;
  EXPECT_NE(out.find("write unixgram ->" + (dir_ / "r2/tmp/s03.sock") + ": "), std::string::npos) << out;
  // -1 stands for a program still running after 50 ms; one that had ended would give its exit
  // status, as in the two tests below.
  EXPECT_EQ(splice_->Wait(std::chrono::milliseconds(50)), -1) << "the send failure ended the program";
}

TEST_F(JevSpliceSystem, ASendPathNobodyBoundIsFatalAfterTheListenFileExists) {
  ::close(s03_);
  s03_ = -1;
  // Closing a bound socket leaves its file behind, and dialling that file would be refused. Only
  // without the file does connect report "No such file or directory".
  fs::remove(dir_ / "r2/tmp/s03.sock");
  // Started directly, because StartSplice would wait for two "dialled" lines that cannot come.
  tests::support::ChildProgram p(JEV_SPLICE_BIN, {c01(), c03()}, dir_ / "splice.out");
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Output();
  EXPECT_NE(out.find(": dial unixgram " + (dir_ / "r2/tmp/s03.sock") + ": connect: No such file or directory\n"),
            std::string::npos)
      << out;
  struct stat st {};
  // The c01 file has to be there although the program failed: listening comes before dialling.
  ASSERT_EQ(::lstat(c01().c_str(), &st), 0) << out;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(JevSpliceSystem, ADirectoryAtTheListenPathIsFatalWithTheRelayName) {
  // A directory takes the name, so bind finds the address in use. The check at the end makes sure
  // that the program did not clear it away.
  fs::create_directory(c01());
  tests::support::ChildProgram p(JEV_SPLICE_BIN, {c01(), c03()}, dir_ / "splice.out");
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Output();
  EXPECT_NE(out.find(": onelisten unixgram " + c01() + ": bind: Address already in use\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(c01()));
}

}  // namespace
}  // namespace pkg::jev
