/*
 * Exercises the runner from its small pure functions up to the running program and relay. Plain
 * tests compare encoded bytes, rendered text and files in a TempDir with literal values, building
 * their settings through TenConfig. RunRunner starts the real binary and collects its output and
 * status. The RelayTest fixture starts a Relay in a temporary directory and plays the router with
 * its own datagram socket; a frame sent on one side must arrive on the other with its 8-byte
 * header added or removed. The sockets of both sides must be bound before the relay starts, and
 * the relay must end before the directory goes.
 */
#include "pkg/jevrunner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/jev/unix_socket.h"
#include "pkg/kit/child_process.h"
#include "pkg/kit/log.h"
#include "tests/support/skip.h"

namespace pkg::jevrunner {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and removes it with its contents on scope exit, so files,
// sockets and links made inside need no cleanup of their own.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char t[] = "/tmp/jevrunner-test-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that can't be opened gives an empty string, the same as an empty file. Where the
// difference matters, the tests also call stat.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the text
// can be read back as soon as the function returns.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Local app 10 and remote app 1023 recur in the expected values below: 10 gives nvram_00010 and
// the router's socket name, 1023 the relay's. The ids are those of the test process, so files it
// creates already have the expected owner.
Config TenConfig(int eth = 4, int serial = 0) {
  Config c;
  c.binary = "/router";
  c.memory = 256;
  c.num_eth = eth;
  c.num_serial = serial;
  c.local_app = 10;
  c.remote_app = 1023;
  c.user_id = ::getuid();
  c.group_id = ::getgid();
  return c;
}

// Four ports make a slot: the slot is index / 4 and the port index % 4. The byte holds the port in
// its high half and the slot in its low half, while the printed form puts the slot first. Index 63
// is slot 15, port 3, hence 0x3f and "15/3".
TEST(JevRunner, PortBytesAndSocketNames) {
  struct Case {
    int index;
    std::uint8_t port;
    const char* printed;
  } cases[] = {{0, 0x00, "0/0"}, {1, 0x10, "0/1"}, {4, 0x01, "1/0"}, {5, 0x11, "1/1"}, {63, 0x3f, "15/3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortByte(c.index), c.port) << c.index;
    EXPECT_EQ(PortString(PortByte(c.index)), c.printed) << c.index;
  }
  // Two digits are a minimum width, not a limit: 5 is padded to 05, and 100 keeps its three
  // digits.
  EXPECT_EQ(SocketPath("/tmp", 's', 0), "/tmp/s00.sock");
  EXPECT_EQ(SocketPath("/tmp", 'c', 5), "/tmp/c05.sock");
  EXPECT_EQ(SocketPath("/tmp", 'c', 12), "/tmp/c12.sock");
  EXPECT_EQ(SocketPath("/tmp", 's', 99), "/tmp/s99.sock");
  EXPECT_EQ(SocketPath("/tmp", 's', 100), "/tmp/s100.sock");
}

TEST(JevRunner, HeaderAndRouterDatagramIndex) {
  const Header h{10, 1023, 0x11, 5, 1, 0};
  std::uint8_t b[8];
  EncodeHeader(h, b);
  // Application ids take two bytes each, high byte first: 10 is 00 0a and 1023 is 03 ff. The
  // destination comes before the source, for ids and for ports.
  const std::uint8_t want[8] = {0x00, 0x0a, 0x03, 0xff, 0x11, 0x05, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(b, want, 8));
  Header back;
  ASSERT_TRUE(DecodeHeader(b, 8, back));
  EXPECT_EQ(back.dapp, 10);
  EXPECT_EQ(back.sapp, 1023);
  EXPECT_FALSE(DecodeHeader(b, 7, back));
  // Byte 4, the destination port, carries the interface index. The last argument is the interface
  // count, so index 7 passes with 8 interfaces and gives -1 with 7.
  std::uint8_t d[9] = {0, 0, 0, 0, 7, 0, 1, 0, 0xaa};
  EXPECT_EQ(RouterDatagramIndex(d, 9, 8), 7);
  EXPECT_EQ(RouterDatagramIndex(d, 9, 7), -1);  // Dport not below the count
  EXPECT_EQ(RouterDatagramIndex(d, 7, 8), -1);  // shorter than the header
}

// Interfaces are mapped by whole slots. Six Ethernet interfaces round up to two slots and one
// serial to a third, so 3 * 4 = 12 lines, with the serial slot starting at index 8 as 2/0.
TEST(JevRunner, NetmapForSixEthernetAndOneSerial) {
  const std::string text = NetmapText(TenConfig(6, 1));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "10:0/0 1023:0");
  EXPECT_EQ(lines[8], "10:2/0 1023:8");
  EXPECT_EQ(lines[11], "10:2/3 1023:11");
  EXPECT_EQ(NetmapText(TenConfig(4)), "10:0/0 1023:0\n10:0/1 1023:1\n10:0/2 1023:2\n10:0/3 1023:3\n");

  TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::string err;
  ASSERT_TRUE(WriteNetmap(fd, TenConfig(6, 1), err)) << err;
  EXPECT_EQ(ReadAll(dir.path() + "/NETMAP"), text);
  // A link planted at the name is not followed: the write fails and the target stays as it was.
  WriteFile(dir.path() + "/victim", "keep");
  // The NETMAP written above has to go first, because create_symlink fails on a name that exists.
  fs::remove(dir.path() + "/NETMAP");
  fs::create_symlink(dir.path() + "/victim", dir.path() + "/NETMAP");
  EXPECT_FALSE(WriteNetmap(fd, TenConfig(), err));
  EXPECT_EQ(ReadAll(dir.path() + "/victim"), "keep");
  ::close(fd);
}

// A name matches when it contains "nvram_" followed by at least five digits, wherever that stands
// in the name. Text before it and further digits or text after it do no harm; four digits are too
// few.
TEST(JevRunner, NvramFile) {
  EXPECT_TRUE(IsNvramName("nvram_00001"));
  EXPECT_TRUE(IsNvramName("nvram_123456"));
  EXPECT_TRUE(IsNvramName("old-nvram_00003.bak"));
  EXPECT_FALSE(IsNvramName("nvram_0001"));
  EXPECT_FALSE(IsNvramName("nvram_0001x"));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> dirs;
    std::string want_content;
    std::vector<std::string> want_gone;
  } cases[] = {
      {"renamed", {{"nvram_00007", "seven"}}, {}, "seven", {"nvram_00007"}},
      {"later name wins", {{"nvram_00001", "one"}, {"nvram_00010", "ten"}}, {}, "one", {"nvram_00001"}},
      {"six digits match", {{"nvram_123456", "six"}}, {}, "six", {"nvram_123456"}},
      {"directory does not", {}, {"nvram_00001"}, "", {}},
      {"empty directory", {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) WriteFile(dir.path() + "/" + name, content);
    for (const auto& d : c.dirs) fs::create_directory(dir.path() + "/" + d);
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string err;
    // With local app 10 the file must end up as nvram_00010. A match under another name is moved
    // there, replacing what was there: "one" takes the place of "ten". With no matching regular
    // file, an empty one is created.
    ASSERT_TRUE(CopyNvramFile(fd, TenConfig(), err)) << c.name << ": " << err;
    ::close(fd);
    EXPECT_EQ(ReadAll(dir.path() + "/nvram_00010"), c.want_content) << c.name;
    for (const auto& g : c.want_gone) EXPECT_FALSE(fs::exists(dir.path() + "/" + g)) << c.name;
    for (const auto& d : c.dirs) EXPECT_TRUE(fs::is_directory(dir.path() + "/" + d)) << c.name;
    struct stat st {};
    // ReadAll gives "" for a missing file too, so in the cases that expect empty content only this
    // stat proves that the file was created.
    ASSERT_EQ(::stat((dir.path() + "/nvram_00010").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid()) << c.name;
  }
}

TEST(JevRunner, NvramFileOwnerGoesToTheRunUser) {
  ORVEK_REQUIRE_ROOT("needs root to give a file away");
  TempDir dir;
  WriteFile(dir.path() + "/nvram_00007", "seven");
  ASSERT_EQ(::chown((dir.path() + "/nvram_00007").c_str(), 65534, 65534), 0);
  Config c = TenConfig();
  // Differs from the file's owner, 65534, so the two outcomes can be told apart by the uid alone.
  c.user_id = 65533;
  c.group_id = 65533;
  // The order matters. The first round renames nvram_00007 to nvram_00010; the second deletes that
  // result, which leaves the directory empty and forces a new file. In reverse order the round
  // meant to create a file would still find nvram_00007.
  for (bool with_old : {true, false}) {
    if (!with_old) fs::remove(dir.path() + "/nvram_00010");
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string err;
    ASSERT_TRUE(CopyNvramFile(fd, c, err)) << err;
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/nvram_00010").c_str(), &st), 0);
    // A renamed file keeps its owner; a new one belongs to the run user.
    EXPECT_EQ(st.st_uid, with_old ? 65534u : 65533u);
  }
}

TEST(JevRunner, BuiltinTemplateAndSplitting) {
  // The fields are memory, Ethernet slots, serial slots, application id and keepalive. Memory
  // shows up after -m, while -n stays 256 with either memory size. Keepalive adds only the leading
  // -l.
  EXPECT_EQ(RenderArgs(BuiltinTemplate(), TemplateFields(512, 1, 0, 10, true)),
            (std::vector<std::string>{"-l", "-n", "256", "-cconfig", "-L", "-e", "1", "-s", "0", "-m", "512", "10"}));
  EXPECT_EQ(RenderArgs(BuiltinTemplate(), TemplateFields(256, 2, 1, 7, false)),
            (std::vector<std::string>{"-n", "256", "-cconfig", "-L", "-e", "2", "-s", "1", "-m", "256", "7"}));
  // Arguments are split at each single space and nothing is trimmed: two spaces yield an empty
  // argument between them, and a trailing newline stays part of the last one.
  EXPECT_EQ(RenderArgs("-a  {{.AppID}}\n", TemplateFields(1, 1, 0, 10, false)),
            (std::vector<std::string>{"-a", "", "10\n"}));
  EXPECT_THROW(RenderArgs("{{range .X}}", TemplateFields(1, 1, 0, 10, false)), pkg::kit::TextTemplateError);

  std::ostringstream out;
  // The dump prints the template text itself, then the arguments rendered from it with and without
  // keepalive, using sample values of 512 for memory, one Ethernet slot and application 10.
  DumpTemplate(BuiltinTemplate(), out);
  EXPECT_EQ(out.str(), std::string(BuiltinTemplate()) +
                           "\n\n--> with args and keepalive\n[-l,-n,256,-cconfig,-L,-e,1,-s,0,-m,512,10]\n"
                           "\n--> with args and NO keepalive\n[-n,256,-cconfig,-L,-e,1,-s,0,-m,512,10]\n");
}

TEST(JevRunner, ConfigChecks) {
  // Also the base for the accepted variants with trailing text, which show that parsing stops
  // after the first JSON value, and for the oversized file below.
  const std::string good =
      R"({"memory":256,"num-eth":4,"num-serial":0,"local-app":10,"remote-app":1023,"binary":"/router","user-id":65534,"group-id":65534})";
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  } cases[] = {
      {good + "\n", true, ""},
      {good + " trailing garbage {", true, ""},
      {R"({"num-eth":4,"local-app":10,"remote-app":1023,"binary":"/r","user-id":1,"extra":"x"})", true, ""},
      // The router would run as root: by its id, or by a missing one.
      {R"({"num-eth":4,"local-app":10,"remote-app":1023,"binary":"/r","user-id":0,"group-id":65534})", false,
       "configuration missing or wrong"},
      {R"({"num-eth":4,"local-app":10,"remote-app":1023,"binary":"/r","group-id":65534})", false,
       "configuration missing or wrong"},
      {R"({"num-eth":0,"local-app":10,"remote-app":1023,"binary":"/r"})", false, "configuration missing or wrong"},
      {R"({"num-eth":4,"local-app":65536,"remote-app":1023,"binary":"/r"})", false, "configuration missing or wrong"},
      {R"({"num-eth":4,"local-app":10,"remote-app":0,"binary":"/r"})", false, "configuration missing or wrong"},
      {R"({"num-eth":4,"local-app":10,"remote-app":1023,"binary":""})", false, "configuration missing or wrong"},
      {R"({"num-eth":64,"num-serial":1,"local-app":10,"remote-app":1023,"binary":"/r"})", false,
       "configuration missing or wrong"},  // 17 slots
      {R"({"num-eth":64,"local-app":10,"remote-app":1023,"binary":"/r","user-id":1})", true, ""},  // 16 slots
      {R"({"num-eth":-4,"local-app":10,"remote-app":1023,"binary":"/r"})", false, "configuration missing or wrong"},
      {R"({"num-eth":"4","local-app":10,"remote-app":1023,"binary":"/r"})", false, "num-eth"},
      {R"([1,2])", false, "cannot unmarshal array"},
      {R"({"num-eth":4,)", false, "parse error"},
      {"", false, "parse error"},
  };
  for (const auto& c : cases) {
    // A new Config for each case, so no value parsed from one text can carry over into the next.
    Config cfg;
    std::string err;
    EXPECT_EQ(ParseConfig(c.text, cfg, err), c.ok) << c.text << ": " << err;
    if (!c.ok) {
      EXPECT_NE(err.find(c.error_part), std::string::npos) << c.text << ": " << err;
    }
  }
  Config cfg;
  std::string err;
  ASSERT_TRUE(ParseConfig(good, cfg, err));
  EXPECT_EQ(cfg.binary, "/router");
  EXPECT_EQ(cfg.user_id, 65534);
  EXPECT_EQ(InterfaceCount(cfg), 4);

  TempDir dir;
  // 65 * 1024 spaces alone are 66560 bytes, over the 65536 limit. Trailing blanks are valid after
  // the object, so only the size can make the read fail.
  WriteFile(dir.path() + "/big.json", good + std::string(65 * 1024, ' '));
  EXPECT_FALSE(ReadConfig(dir.path() + "/big.json", cfg, err));
  EXPECT_NE(err.find("larger than 65536 bytes"), std::string::npos) << err;
  EXPECT_FALSE(ReadConfig(dir.path() + "/missing.json", cfg, err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

// The program's own output, run in `cwd`; returns its status.
int RunRunner(const std::vector<std::string>& args, const std::string& cwd, std::string& out) {
  pkg::kit::ChildOptions o{.program = JEV_RUNNER_BIN, .args = args};
  o.pipe_stdin = false;
  // Error messages go to standard error; merging the streams lets callers look for them in `out`
  // too.
  o.merge_stderr = true;
  o.cwd = cwd;
  std::string err;
  auto child = pkg::kit::ChildProcess::Start(o, err);
  // A failed start returns -1 with the reason in `out`, so the caller's assertion prints it.
  if (!child) {
    out = err;
    return -1;
  }
  char buf[4096];
  // Reads to end of file before waiting. A child that fills the pipe would otherwise block on its
  // write while the parent waits for it to exit. Output is appended, so callers clear `out`
  // between runs.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  const auto st = child->Wait();
  // A death by signal becomes 128 plus the signal number, as in a shell, and so differs from the
  // statuses 0 and 1 expected below.
  return st.exited ? st.code : 128 + st.signal;
}

TEST(JevRunnerProgram, DumpWritesNothingAndHelpShowsTheFlags) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(RunRunner({"-dump"}, dir.path(), out), 0) << out;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind(std::string(BuiltinTemplate()) + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("[-n,256,-cconfig,-L,-e,1,-s,0,-m,512,10]\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(dir.path()));  // no config.json needed, nothing written

  // The unsupported action stands on the second line, which is where the 2 in "args:2" comes from.
  WriteFile(dir.path() + "/bad.tmpl", "-a\n{{range .X}}");
  out.clear();
  EXPECT_EQ(RunRunner({"-template", dir.path() + "/bad.tmpl", "-dump"}, dir.path(), out), 1);
  EXPECT_NE(out.find("template: args:2: unsupported action \"range .X\""), std::string::npos) << out;

  out.clear();
  EXPECT_EQ(RunRunner({"-h"}, dir.path(), out), 0);
  EXPECT_EQ(out.rfind(">>> JEV runner\n    Version:\tv", 0), 0u) << out;
  EXPECT_NE(out.find("known flags:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("if set, run L1 keepalives"), std::string::npos) << out;

  // No config.json: the open error on standard error, status 1, no process log.
  out.clear();
  EXPECT_EQ(RunRunner({}, dir.path(), out), 1);
  EXPECT_NE(out.find("open config.json: No such file or directory"), std::string::npos) << out;
}

// The relay against a router played by the test: the router's socket and a peer's c socket.
class RelayTest : public ::testing::Test {
 protected:
  // The relay looks for the router in a directory named after the user id, where each side's
  // socket is named after its application id: 10 for the router, 1023 for the relay. Start comes
  // last, when both the router side and the interface sockets are bound.
  void SetUp() override {
    cfg_ = TenConfig(6);
    netio_ = fmt::format("{}/netio{}", dir_.path(), cfg_.user_id);
    fs::create_directory(netio_);
    std::string err;
    router_ = pkg::jev::BindUnixgram(netio_ + "/10", err);
    ASSERT_GE(router_, 0) << err;
    relay_ = std::make_unique<Relay>(cfg_, 0, dir_.path());
    relay_->BindRouterSide();
    ASSERT_TRUE(relay_->BindInterfaces(err)) << err;
    relay_->Start();
  }
  // Runs even when SetUp stopped at a failed assertion, so relay_ may be null and router_ may
  // still be -1. The relay goes first, while the router's socket and the directory still exist.
  void TearDown() override {
    relay_.reset();
    if (router_ >= 0) ::close(router_);
  }
  // One datagram within 5 s, or "" (timeout).
  static std::string Receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[20000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }
  // Sends a frame as the router would, with an 8-byte header that is zero except for the interface
  // index in byte 4 and the type 1 in byte 6. It returns void because the ASSERT macros need that;
  // a failure here ends this helper, not the calling test.
  void SendFromRouter(int index, const std::string& frame) {
    std::string d(8, '\0');
    d[4] = static_cast<char>(index);
    d[6] = 1;
    d += frame;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string to = netio_ + "/1023";
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", to.c_str());
    ASSERT_EQ(::sendto(router_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
  }

  // Declared before relay_ and therefore destroyed after it, so the directory outlives the sockets
  // the relay has in it.
  TempDir dir_;
  Config cfg_;
  std::string netio_;
  int router_ = -1;
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, InterfaceFrameReachesTheRouterWithItsHeader) {
  EXPECT_TRUE(fs::exists(dir_.path() + "/s07.sock"));  // the second slot of 6 Ethernet interfaces
  // Mode 0660: owner and group may read and write, which connecting to the socket requires, and
  // others get nothing.
  EXPECT_EQ(fs::status(dir_.path() + "/s05.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  std::string err;
  const int peer = pkg::jev::DialUnixgram(dir_.path() + "/s05.sock", err);
  ASSERT_GE(peer, 0) << err;
  ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
  const std::string got = Receive(router_);
  // 8 bytes of header and 5 of "hello". The 0x11 in the header is interface 5 as slot 1, port 1,
  // and the 0x05 after it is the plain index.
  ASSERT_EQ(got.size(), 13u);
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  const std::string want_header("\x00\x0a\x03\xff\x11\x05\x01\x00", 8);
  EXPECT_EQ(got.substr(0, 8), want_header);
  EXPECT_EQ(got.substr(8), "hello");
  ::close(peer);
}

TEST_F(RelayTest, RouterFramesGoBareToTheCSocketOnceItExists) {
  // No c03.sock yet: the frame vanishes. A frame the other way shows the relay has read it (the
  // router's socket is served first in each round).
  SendFromRouter(3, "lost");
  std::string err;
  const int s00 = pkg::jev::DialUnixgram(dir_.path() + "/s00.sock", err);
  ASSERT_GE(s00, 0) << err;
  // Once "sync" comes out at the router, "lost" has been handled, so binding c03.sock afterwards
  // cannot let that frame through.
  ASSERT_EQ(::send(s00, "sync", 4, 0), 4);
  ASSERT_EQ(Receive(router_).substr(8), "sync");
  ::close(s00);
  int c03 = pkg::jev::BindUnixgram(dir_.path() + "/c03.sock", err);
  ASSERT_GE(c03, 0) << err;
  SendFromRouter(3, "frame");
  EXPECT_EQ(Receive(c03), "frame");
  // The peer binds again: the first send is refused, the relay connects again, the frame arrives.
  ::close(c03);
  // Closing a socket leaves its name in the file system, and a second bind to that name would fail
  // while it exists.
  fs::remove(dir_.path() + "/c03.sock");
  c03 = pkg::jev::BindUnixgram(dir_.path() + "/c03.sock", err);
  ASSERT_GE(c03, 0) << err;
  SendFromRouter(3, "after rebind");
  EXPECT_EQ(Receive(c03), "after rebind");
  // Datagrams without an interface are dropped, the relay goes on.
  SendFromRouter(200, "no such interface");
  // Six Ethernet interfaces fill two slots, so the valid indexes are 0 to 7 and 200 is outside.
  // Getting "still here" as the next datagram shows both that the bad one was not delivered here
  // and that the relay kept running.
  SendFromRouter(3, "still here");
  EXPECT_EQ(Receive(c03), "still here");
  ::close(c03);
}

}  // namespace
}  // namespace pkg::jevrunner

namespace pkg::jevrunner {
namespace {

// Replaces the fixture's relay with one at debug level 1 and sends one frame each way, then
// compares the logged lines with the header values.
TEST_F(RelayTest, DebugLinesNameBothDirections) {
  // The first relay must be gone before another binds the same socket names in the same directory.
  relay_.reset();
  relay_ = std::make_unique<Relay>(cfg_, 1, dir_.path());
  relay_->BindRouterSide();
  std::string err;
  ASSERT_TRUE(relay_->BindInterfaces(err)) << err;
  // Installed before Start, so that lines from the relay thread are captured from its first one
  // on.
  pkg::kit::log::Capture capture;
  relay_->Start();
  const int c03 = pkg::jev::BindUnixgram(dir_.path() + "/c03.sock", err);
  ASSERT_GE(c03, 0) << err;
  SendFromRouter(3, "hello");
  ASSERT_EQ(Receive(c03), "hello");
  const int peer = pkg::jev::DialUnixgram(dir_.path() + "/s05.sock", err);
  ASSERT_GE(peer, 0) << err;
  ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
  ASSERT_EQ(Receive(router_).size(), 13u);
  relay_->Stop();  // the lines are all written once the relay thread has ended
  // The source reads 0:0/0 because SendFromRouter leaves those header bytes zero, and len:5 counts
  // the frame without its header.
  EXPECT_TRUE(capture.contains("0:0/0 (0) => 0:3 len:5 mtype:1 atype:0")) << capture.lines().size();
  EXPECT_TRUE(capture.contains("bytes written 5 3 " + dir_.path() + "/c03.sock"));
  // In this direction the length includes the header, 8 + 5 = 13, and the 17 in brackets is port
  // byte 0x11 in decimal.
  EXPECT_TRUE(capture.contains("1023:5 => 10:1/1 (17), 13, " + dir_.path() + "/s05.sock"));
  ::close(peer);
  ::close(c03);
}

}  // namespace
}  // namespace pkg::jevrunner
