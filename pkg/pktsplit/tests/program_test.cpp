// The pktsplit program itself: flags, banner, socket file, listeners, signals.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "pkg/kit/uuid.h"
#include "pkg/net/http_client.h"
#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"
#include "tests/support/child_program.h"
#include "tests/support/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The port is picked before the program binds it, so each test passes the number on at once in the
// program's arguments.
std::uint16_t FreePort() { return tests::support::FreeLoopbackPort(); }

// Fixes the program under test to the built pktsplit binary, so tests give only arguments and the
// file for its output. Where a test starts several programs, each gets an output file of its own,
// so the text that is searched belongs to one run.
class Program : public tests::support::ChildProgram {
 public:
  Program(std::vector<std::string> args, const fs::path& out)
      : ChildProgram(PKTSPLIT_BIN, std::move(args), out) {}
};

// Gives each test a fresh directory for the socket file, the captures and the program output, and
// removes it afterwards. Nothing is started here: a test calls Args(), starts a Program with the
// result and then waits on Serving().
class PktsplitProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/pktsplit_prog_XXXXXX";
    dir_ = ::mkdtemp(t);
    fs::create_directories(dir_ / "pcaps");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call picks a new port and stores it in port_, while the socket path stays the same.
  // Serving() therefore probes the program started with the latest arguments. A caller that
  // changes an entry relies on the order: index 5 is the value after -pcapDir.
  std::vector<std::string> Args() {
    port_ = FreePort();
    return {"-path", (dir_ / "p.sock").string(), "-bindapi", "127.0.0.1:" + std::to_string(port_),
            "-pcapDir", (dir_ / "pcaps").string() + "/", "-usetls=false", "-controller", "127.0.0.1:1",
            "-dispatcher", "127.0.0.1:1"};
  }
  // True once the API answers on the TCP port.
  bool Serving() {
    // A failed request means the port is not open yet, so it is tried again, up to 200 times with
    // 25 ms between, about 5 s of sleeping. The first HTTP reply decides: "x" is no capture key,
    // so a working API answers 404, and another status returns false without a retry.
    pkg::net::HttpClient c;
    for (int i = 0; i < 200; ++i) {
      pkg::net::ClientRequest req;
      req.method = "DELETE";
      req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/internal/pcap/x";
      auto r = c.Do(req);
      if (r.ok()) return r.response.status == 404;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
};

TEST_F(PktsplitProgram, BannerVersionAndUsage) {
  Program help({"-h"}, dir_ / "out");
  EXPECT_EQ(help.Wait(), 0);
  const auto out = help.Output();
  // rfind with start position 0 can match only at the very beginning, so the result is 0 when the
  // output opens with the banner and npos when anything precedes it.
  EXPECT_EQ(out.rfind("\n>>> Quelm2 pktsplit Service\ndemultiplexer for packet captures\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("pktsplit 0.2.0"), std::string::npos);
  EXPECT_NE(out.find("Build info:"), std::string::npos);
  EXPECT_NE(out.find("Usage:"), std::string::npos);
  EXPECT_NE(out.find("Path to pcaps, needs trailing slash"), std::string::npos);

  Program bad({"-nosuchflag"}, dir_ / "out2");
  EXPECT_EQ(bad.Wait(), 2);
}

TEST_F(PktsplitProgram, StaleSocketIsReplacedAndSignalLeavesTheFile) {
  // A socket file nobody listens on, as a signal leaves it.
  const auto sock = dir_ / "p.sock";
  {
    // bind creates the socket file and close does not remove it. As listen is never called, a
    // connection attempt to it is refused, which is what sets it apart from the live server in the
    // last part of this file. The path is 32 characters long, so it fits sun_path with its
    // terminator.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  Program p(Args(), dir_ / "out");
  ASSERT_TRUE(Serving()) << p.Output();
  p.Signal(SIGTERM);
  // An exit status of 0 shows that the program handled SIGTERM and ended by itself; the signal's
  // default action would have killed it.
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Output().find("signal caught: terminated"), std::string::npos) << p.Output();
  EXPECT_TRUE(fs::exists(sock));
  // The next start takes the file over.
  Program again(Args(), dir_ / "out2");
  ASSERT_TRUE(Serving()) << again.Output();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
}

// The pcap global header and a record as a fabric sends them (big-endian).
std::string GlobalHeader() {
  return std::string("\xa1\xb2\xc3\xd4\x00\x02\x00\x04", 8) + std::string(8, '\0') +
         std::string("\x00\x00\xff\xff\x00\x00\x00\x01", 8);
}
// Puts 16 bytes in front of the frame: the seconds, a zero fraction and the length twice, since
// the frame is not truncated. A 60-byte frame gives 76 bytes, and sec 1 is written as 00 00 00 01.
std::string Record(std::uint32_t sec, const std::string& frame) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto len = static_cast<std::uint32_t>(frame.size());
  return be(sec) + be(0) + be(len) + be(len) + frame;
}

// A file that cannot be opened gives an empty string, so callers that care about the difference
// check for existence separately.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Killed in the middle of captures, the program leaves every capture's file, holding every frame
// it took off its connection: none waits in the process for a dissector to start.
TEST_F(PktsplitProgram, KilledDuringCapturesLeavesEveryFileWithWhatCame) {
  namespace ws = pkg::net::ws;
  Program p(Args(), dir_ / "out");
  ASSERT_TRUE(Serving()) << p.Output();
  pkg::net::IoThread io;
  ws::DialOptions o;
  // The pong has to come out of ReadSync as a message, as the loop below waits for it.
  o.connection.deliver_control = true;
  auto dialed = ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(port_) + "/ws/pktsplit/add", o);
  ASSERT_TRUE(dialed) << dialed.error;
  auto& fabric = dialed.conn;
  constexpr int kCaptures = 16;
  std::map<std::string, std::string> sent;  // file name, what was sent for it
  std::vector<pkg::kit::Uuid> keys;
  for (int i = 0; i < kCaptures; ++i) {
    // The number is padded to the 12 digits of the last UUID group, so i = 15 ends in
    // 000000000015. Decimal digits are valid hex digits, so each key parses and all 16 differ.
    keys.push_back(*pkg::kit::Uuid::Parse(fmt::format("0a1b2c3d-0000-4000-8000-{:012d}", i)));
    const std::string header = GlobalHeader();
    // A message is the 16 raw key bytes followed by capture bytes. WriteSync returns an error
    // value, so false is success. The key only routes the message and is not part of the expected
    // file.
    ASSERT_FALSE(fabric->WriteSync(pkg::net::ws::MessageType::kBinary, keys.back().Raw() + header));
    sent[keys.back().String() + ".pcap"] = header;
  }
  // One record per capture and round keeps all 16 captures open and interleaved. The frames are
  // 61, 62 and 63 bytes, so each file must end up with 24 + 77 + 78 + 79 = 258 bytes.
  for (std::uint32_t round = 1; round <= 3; ++round) {
    for (const auto& key : keys) {
      const std::string record = Record(round, std::string(60 + round, 'f'));
      ASSERT_FALSE(fabric->WriteSync(pkg::net::ws::MessageType::kBinary, key.Raw() + record));
      sent[key.String() + ".pcap"] += record;
    }
  }
  // Answered only once every message before it was taken off the connection and handled.
  ASSERT_FALSE(fabric->PingSync("handled"));
  ws::Message m;
  bool ponged = false;
  while (!ponged && !fabric->ReadSync(m)) ponged = m.type == pkg::net::ws::MessageType::kPong && m.payload == "handled";
  ASSERT_TRUE(ponged);
  // SIGKILL cannot be caught, so the process gets no chance to flush anything: only bytes already
  // written to the files survive. Wait() comes before the files are read, so that nothing can
  // still be changing them.
  p.Signal(SIGKILL);
  p.Wait();
  for (const auto& [name, bytes] : sent) {
    const fs::path file = dir_ / "pcaps" / name;
    EXPECT_TRUE(fs::exists(file)) << name;
    EXPECT_EQ(ReadAll(file), bytes) << name;
  }
  fabric->CloseNow();
}

TEST_F(PktsplitProgram, WhatIsNotAStaleSocketIsLeftAloneAndFatal) {
  // A regular file at -path.
  std::ofstream(dir_ / "p.sock") << "keep me";
  // The program has to fail without removing or truncating the file, which the content check below
  // shows.
  Program p(Args(), dir_ / "out");
  EXPECT_NE(p.Wait(), 0);
  std::ifstream in(dir_ / "p.sock");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  fs::remove(dir_ / "p.sock");

  // A live server on the socket.
  Program first(Args(), dir_ / "out2");
  ASSERT_TRUE(Serving()) << first.Output();
  // Args() for the second program overwrites port_, so the first port is kept and put back before
  // Serving() is asked about the first program. The two differ in port and share only the socket
  // path, so the refusal comes from the socket.
  const auto first_port = port_;
  Program second(Args(), dir_ / "out3");
  EXPECT_NE(second.Wait(), 0);
  EXPECT_NE(second.Output().find("another server answers"), std::string::npos) << second.Output();
  port_ = first_port;
  EXPECT_TRUE(Serving());  // the first one is untouched
}

TEST_F(PktsplitProgram, MissingTrailingSlashWarns) {
  auto args = Args();
  // Replaces the value of -pcapDir with the same directory without its slash. The program must
  // still start, as this is a warning and not an error.
  args[5] = (dir_ / "pcaps").string();
  Program p(args, dir_ / "out");
  ASSERT_TRUE(Serving()) << p.Output();
  EXPECT_NE(p.Output().find("does not end in \"/\""), std::string::npos) << p.Output();
}

}  // namespace
