#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/jev/splice.h"
#include "pkg/jev/tests/jev_test_support.h"
#include "pkg/kit/log.h"

namespace pkg::jev {
namespace {

using testing::ScratchDir;

TEST(JevSpliceOtherEnd, SwapsTheFirstCharacterOfTheFileName) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"/lab/r1/tmp/c01.sock", "/lab/r1/tmp/s01.sock"},
      {"/lab/r2/tmp/s03.sock", "/lab/r2/tmp/c03.sock"},
      {"c12.sock", "s12.sock"},                       // no slash: the current directory
      {"/labs/c-dir/s100.sock", "/labs/c-dir/c100.sock"},  // only the last element counts
      {"/lab/r1/tmp/x01.sock", nullptr},
      {"/lab/r1/tmp/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(OtherEnd(c.in, out), c.want != nullptr) << c.in;
    if (c.want) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

// The program's refusals before anything is created: the fatal line, status 1, an empty directory.
TEST(JevSpliceProgram, ArgumentErrorsAreFatalBeforeAnythingIsCreated) {
  ScratchDir dir("jev-splice-args");
  const std::string c01 = dir / "c01.sock", c03 = dir / "c03.sock", x01 = dir / "x01.sock";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{c01}, "need to provide source and destination socket"},
      {{c01, c03, dir / "c05.sock"}, "need to provide source and destination socket"},
      {{x01, c03}, "problem: " + x01},
      {{c01, x01}, "problem: " + x01},
  };
  const std::filesystem::path out_file = dir.path().string() + ".out";
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(testing::RunToEnd(JEV_SPLICE_BIN, c.args, out_file, out), 1) << out;
    EXPECT_NE(out.find("splice.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(": " + c.line + "\n"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << out;
  }
  std::string out;
  EXPECT_EQ(testing::RunToEnd(JEV_SPLICE_BIN, {"-nosuch"}, out_file, out), 2) << out;
  EXPECT_EQ(testing::RunToEnd(JEV_SPLICE_BIN, {"-h"}, out_file, out), 0) << out;
  EXPECT_NE(out.find("Usage of jev-splice:"), std::string::npos) << out;
  std::filesystem::remove(out_file);
}

// The relay loop on real sockets, in this process: sizes, and what a failed read does.
class JevSpliceLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_ = testing::BoundDgram(dir_ / "c01.sock");
    sink_ = testing::BoundDgram(dir_ / "s03.sock");
    std::string err;
    send_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = testing::UnixAddr(dir_ / "s03.sock");
    ASSERT_EQ(::connect(send_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    peer_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    Stop();
    for (int fd : {listen_, sink_, send_, peer_}) ::close(fd);
  }
  void Start(int listen_fd) {
    loop_ = std::thread([this, listen_fd] { SpliceLoop(listen_fd, send_, dir_ / "c01.sock", dir_ / "s03.sock", stop_); });
  }
  void Stop() {
    if (!loop_.joinable()) return;
    stop_ = true;
    // A datagram wakes a loop blocked in its read.
    testing::SendDgram(peer_, dir_ / "c01.sock", "");
    loop_.join();
  }

  ScratchDir dir_{"jev-splice-loop"};
  int listen_ = -1, sink_ = -1, send_ = -1, peer_ = -1;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST_F(JevSpliceLoop, EmptyAndOversizedDatagramsKeepTheirBoundaries) {
  pkg::kit::log::Capture cap;
  Start(listen_);
  struct Case {
    std::size_t sent, arrives;
  } cases[] = {{0, 0}, {64, 64}, {12288, 12288}, {12289, 12288}, {1500, 1500}};
  for (const auto& c : cases) {
    std::string frame(c.sent, 'f');
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(testing::SendDgram(peer_, dir_ / "c01.sock", frame));
    std::string got;
    ASSERT_TRUE(testing::RecvDgram(sink_, got)) << c.sent;
    EXPECT_EQ(got, frame.substr(0, c.arrives)) << c.sent;
  }
  EXPECT_TRUE(cap.contains("r " + (dir_ / "c01.sock") + " 0"));
  EXPECT_TRUE(cap.contains("w " + (dir_ / "s03.sock") + " 12288"));
}

TEST_F(JevSpliceLoop, AFailedReadSendsNothingAndIsLoggedRateLimited) {
  pkg::kit::log::Capture cap;
  // recv on a stream socket that was never connected fails every time (ENOTCONN).
  const int broken = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::atomic<bool> stop{false};
  std::thread loop([&] { SpliceLoop(broken, send_, dir_ / "c01.sock", dir_ / "s03.sock", stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  loop.join();
  ::close(broken);
  std::string got;
  EXPECT_FALSE(testing::RecvDgram(sink_, got, 100)) << "a failed read forwarded " << got.size() << " bytes";
  int read_lines = 0;
  for (const auto& l : cap.lines()) {
    if (l.text.rfind("read " + (dir_ / "c01.sock"), 0) == 0) ++read_lines;
    EXPECT_EQ(l.text.rfind("w ", 0), std::string::npos) << l.text;
  }
  // 300 ms of failures are a few dozen attempts (the 10 ms pause); the limiter writes the first
  // and holds the rest (a second line only if a slow machine stretched the run past a second).
  EXPECT_GE(read_lines, 1);
  EXPECT_LE(read_lines, 2);
}

}  // namespace
}  // namespace pkg::jev
