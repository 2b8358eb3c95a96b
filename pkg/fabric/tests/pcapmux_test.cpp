// The capture multiplexer against a websocket peer standing in for pktsplit: stream messages,
// the routes, reconnection, the write deadline and shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/fabric/api.h"
#include "pkg/fabric/capture.h"
#include "pkg/fabric/pcapmux.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/log.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_ws_peer.h"

namespace pkg::fabric {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::support::FakeWsPeer;

// Both keys serve as map key, message prefix and socket file name. They carry the version digit 4,
// so ParseCaptureKey accepts them, and they are in lower case with hyphens, the form
// CaptureKeyText gives back.
constexpr char kKeyA[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr char kKeyB[] = "11111111-2222-4333-8444-555555555555";

// Dereferences the parse result unchecked, so it may be called only with a key that parses. The
// result is the raw 16-byte key that starts a stream message.
std::string KeyBytes(const std::string& key) {
  auto k = ParseCaptureKey(key);
  return std::string(reinterpret_cast<const char*>(k.bytes->data()), 16);
}

// Each byte passes through unsigned char first; a plain char of 0x80 or more could sign-extend and
// spoil the higher bytes. The bytes 00 00 05 EA give 5 * 256 + 234 = 1514.
std::uint32_t Be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The choice is a search for ":443" in the whole text, not a comparison of the port number. So
// 4430 gets wss, while 8443 gets ws because its digits after the colon start with 8.
TEST(PcapMuxAddress, SchemeFollowsPort443AnywhereInTheText) {
  struct Case {
    const char* controller;
    const char* url;
  } cases[] = {
      {"ctl.example:443", "wss://ctl.example:443/ws/pktsplit/add"},
      {"ctl.example:8443", "ws://ctl.example:8443/ws/pktsplit/add"},
      {"ctl.example:4430", "wss://ctl.example:4430/ws/pktsplit/add"},
      {"10.0.0.1:80", "ws://10.0.0.1:80/ws/pktsplit/add"},
  };
  for (const auto& c : cases) EXPECT_EQ(PcapMuxURL(c.controller), c.url);
}

// Upper case, absent or partial hyphens, a urn:uuid: prefix and even unmatched brackets are
// accepted, and each accepted form must print as the same canonical text. The refused ones include
// version digits 0 and 6 to 9, a hyphen in the wrong place, one digit too many and a non-hex
// letter.
TEST(PcapMuxKey, LenientFormsParseAndOthersAreRefused) {
  const std::string canonical = kKeyA;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", true},
      {"0f1e2d3c4b5a49788695a4b3c2d1e0f9", true},
      {"0f1e2d3c-4b5a49788695-a4b3c2d1e0f9", true},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", true},
      {"(0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9]", true},
      {"urn:uuid:[0f1e2d3c4b5a49788695a4b3c2d1e0f9)", true},
      {"abc", false},
      {"0f1e2d3c-4b5a-0978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-7978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-8978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-9978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9a", false},
      {"0f1e2d3-c4b5a-4978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c--4b5a-4978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto k = ParseCaptureKey(c.text);
    EXPECT_EQ(k.bytes.has_value(), c.ok) << c.text << " " << k.error;
    if (k.bytes) {
      EXPECT_EQ(CaptureKeyText(*k.bytes), canonical) << c.text;
    } else {
      EXPECT_FALSE(k.error.empty()) << c.text;
    }
  }
}

// The capture task's side of a capture socket: listens where the multiplexer connects.
class CaptureSide {
 public:
  // The file name is the key plus ".sock", which is how the multiplexer finds the socket of a
  // stream. SOCK_SEQPACKET keeps message boundaries, so one send is one frame. A leftover file
  // must be unlinked first, or bind would fail with the address in use.
  CaptureSide(const fs::path& dir, const std::string& key) : path_((dir / (key + ".sock")).string()) {
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves its last byte at the zero set by the
    // initialiser, so the path stays terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listen_, 4);
  }
  ~CaptureSide() {
    end();
    if (listen_ >= 0) ::close(listen_);
    ::unlink(path_.c_str());
  }
  // A connect to a listening unix socket completes from the backlog, so a test may call
  // StartStream first and accept afterwards on the same thread. The two-second poll turns a
  // connection that never comes into a failed assertion instead of a hang.
  bool accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // MSG_NOSIGNAL makes a closed multiplexer side show up as a failed send rather than a SIGPIPE
  // that would kill the test program. The assertion returns from this helper only, not from the
  // calling test.
  void send(std::size_t len, char fill = 'f') {
    std::string f(len, fill);
    ASSERT_EQ(::send(conn_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(len));
  }
  // Closing the accepted connection is what the multiplexer sees as the end of the capture.
  // Setting conn_ to -1 lets the destructor call this again without closing a reused descriptor.
  void end() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  std::string path_;
  int listen_ = -1, conn_ = -1;
};

// Members are initialised in the order of declaration, so peer_owner must stand before the
// reference that dereferences it. Each test gets its own peer, socket directory and multiplexer.
class PcapMuxTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeWsPeer> peer_owner = tests::support::StartPlainCapturePeer("/ws/pktsplit/add");
  FakeWsPeer& peer = *peer_owner;
  fs::path dir;
  std::unique_ptr<PCAPmux> mux;

  void SetUp() override {
    // The peer speaks plain ws. With a port such as 44312 the controller text would hold ":443"
    // and PcapMuxURL would choose wss, so such a port ends the test here.
    ASSERT_NE(std::to_string(peer.port()).rfind("443", 0), 0u);
    char tmpl[] = "/tmp/fab3-mux-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  // The multiplexer is stopped before its socket directory goes. Some tests have already called
  // Stop, so it has to bear a second call.
  void TearDown() override {
    if (mux) mux->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  PCAPmux::Options options() const {
    PCAPmux::Options o;
    o.controller = "127.0.0.1:" + std::to_string(peer.port());
    o.socketDir = dir.string();
    return o;
  }
  void startMux(PCAPmux::Options o) {
    mux = std::make_unique<PCAPmux>(o);
    mux->Start();
  }
  std::string next(std::chrono::milliseconds t = 3s) {
    auto m = peer.NextMessage(t);
    if (!m) return "<none>";
    EXPECT_EQ(m->type, pkg::net::ws::MessageType::kBinary);
    return m->payload;
  }
  std::string text(const Reply& r) const { return r.body ? std::string((*r.body)["text"]) : std::string(); }
};

// Follows one stream from start to deletion: the frames go in through the capture socket and come
// out at the websocket peer, each message led by the key that tells streams apart on the shared
// connection.
TEST_F(PcapMuxTest, FramesBecomeStreamMessagesOfOneKey) {
  startMux(options());
  ASSERT_TRUE(peer.WaitConnections(1, 3s));
  CaptureSide side(dir, kKeyA);
  Reply r = mux->StartStream(kKeyA);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r), "added");
  ASSERT_TRUE(side.accept());
  for (std::size_t len : {60, 1514, 64}) side.send(len);
  side.end();
  std::vector<std::string> got;
  // Five messages are due: the file header, three frames and the end mark. They are all collected
  // before the checks, so a failure shows the full list of sizes.
  for (int i = 0; i < 5; ++i) got.push_back(next());
  std::vector<std::size_t> sizes;
  for (auto& m : got) sizes.push_back(m.size());
  // The header message is 16 key bytes plus the 24-byte pcap global header, 40 in all. A frame
  // adds 16 key bytes and a 16-byte record header: 60 + 32 = 92, 1514 + 32 = 1546, 64 + 32 = 96.
  // The key alone, 16 bytes, marks the end.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 92, 1546, 96, 16}));
  for (auto& m : got) EXPECT_EQ(m.substr(0, 16), KeyBytes(kKeyA));
  EXPECT_EQ(got[0].substr(16), std::string(reinterpret_cast<const char*>(kPcapGlobalHeader), 24));
  // Record headers: time, then both lengths.
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // Index 0 is the global header and index 4 the end mark, so the records are 1 to 3. Offsets
  // count from the message start, past the key: seconds at 16, microseconds at 20, captured length
  // at 24, original length at 28.
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_NEAR(static_cast<double>(Be32(got[i], 16)), now, 5.0);
    EXPECT_LT(Be32(got[i], 20), 1000000u);
    EXPECT_EQ(Be32(got[i], 24), got[i].size() - 32);
    EXPECT_EQ(Be32(got[i], 28), got[i].size() - 32);
  }
  // GET answers "pcap running" after the end, until DELETE.
  EXPECT_EQ(text(mux->StreamStatus(kKeyA)), "pcap running");
  // The end of the capture does not clear the stream's entry; StopStream does, and a status call
  // right after it must already see the change.
  Reply d = mux->StopStream(kKeyA);
  EXPECT_EQ(d.status, 204);
  EXPECT_FALSE(d.body);
  EXPECT_EQ(text(mux->StreamStatus(kKeyA)), "pcap not running");
}

// A 20000-byte frame is sent on as 12256 bytes, making a message of 16 + 16 + 12256 = 12288. Both
// length fields then hold 12256, so the record does not tell that the frame was longer. The
// 9000-byte frame is below the limit and passes whole.
TEST_F(PcapMuxTest, LongFramesAreCutTo12256Bytes) {
  startMux(options());
  CaptureSide side(dir, kKeyB);
  ASSERT_EQ(mux->StartStream(kKeyB).status, 200);
  ASSERT_TRUE(side.accept());
  side.send(9000, 'n');
  side.send(20000, 'l');
  EXPECT_EQ(next().size(), 40u);
  std::string whole = next();
  ASSERT_EQ(whole.size(), 9032u);
  EXPECT_EQ(whole.substr(32), std::string(9000, 'n'));
  std::string cut = next();
  ASSERT_EQ(cut.size(), 32u + 12256u);
  EXPECT_EQ(Be32(cut, 24), 12256u);
  EXPECT_EQ(Be32(cut, 28), 12256u);
}

// A key with no capture socket is no error for StartStream, which still answers 200 and "added";
// StreamStatus is what tells that nothing runs. A key that does not parse gets 400 from all three
// routes.
TEST_F(PcapMuxTest, RoutesAnswerForMissingSocketsAndBadKeys) {
  startMux(options());
  Reply r = mux->StartStream(kKeyA);  // no capture socket there
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r), "added");
  EXPECT_EQ(text(mux->StreamStatus(kKeyA)), "pcap not running");

  CaptureSide side(dir, kKeyB);
  ASSERT_EQ(mux->StartStream(kKeyB).status, 200);
  ASSERT_TRUE(side.accept());
  for (const char* bad : {"abc", "11111111-2222-0333-8444-555555555555", "11111111-2222-6333-8444-555555555555",
                          "11111111-2222-9333-8444-555555555555"}) {
    for (Reply rr : {mux->StartStream(bad), mux->StopStream(bad), mux->StreamStatus(bad)}) {
      EXPECT_EQ(rr.status, 400) << bad;
      EXPECT_EQ((*rr.body)["code"], 400);
      EXPECT_FALSE(text(rr).empty());
    }
  }
  // The stream of kKeyB is untouched; an upper-case spelling names the same stream.
  EXPECT_EQ(text(mux->StreamStatus("11111111-2222-4333-8444-555555555555")), "pcap running");
  // Braces and missing hyphens make this text differ from the one the stream was started with, so
  // it can match only if the look-up works on the parsed key.
  EXPECT_EQ(text(mux->StreamStatus("{11111111222243338444555555555555}")), "pcap running");
  EXPECT_EQ(next().size(), 40u);
  side.send(100);
  EXPECT_EQ(next().size(), 132u);
}

// Old and new stream share one key, so the receiver can separate them only by order: the 16-byte
// end mark of the first must come before the 40-byte header of the second. Swapped, the end mark
// would seem to close the new stream.
TEST_F(PcapMuxTest, ReplacedStreamEndsBeforeTheNewHeader) {
  startMux(options());
  CaptureSide side(dir, kKeyA);
  ASSERT_EQ(mux->StartStream(kKeyA).status, 200);
  ASSERT_TRUE(side.accept());
  EXPECT_EQ(next().size(), 40u);
  side.send(70);
  EXPECT_EQ(next().size(), 102u);
  ASSERT_EQ(mux->StartStream(kKeyA).status, 200);
  ASSERT_TRUE(side.accept());
  EXPECT_EQ(next().size(), 16u);
  EXPECT_EQ(next().size(), 40u);
}

TEST_F(PcapMuxTest, StreamsWaitWhilePktsplitIsDownAndContinueAfterTheReconnect) {
  startMux(options());  // the real 5 s reconnect delay
  ASSERT_TRUE(peer.WaitConnections(1, 3s));
  CaptureSide side(dir, kKeyA);
  ASSERT_EQ(mux->StartStream(kKeyA).status, 200);
  ASSERT_TRUE(side.accept());
  EXPECT_EQ(next().size(), 40u);
  peer.Drop();
  // Gives the multiplexer time to notice the drop before frames arrive. The clock is read after
  // this pause, so of the 5 s delay about 4.7 s remain, and the check below asks for at least 4 s.
  std::this_thread::sleep_for(300ms);
  auto dropped = std::chrono::steady_clock::now();
  for (std::size_t len : {100, 200, 300}) side.send(len);
  ASSERT_TRUE(peer.WaitConnections(2, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 4s);
  // The first message on the new connection is the 100-byte frame, 100 + 32 = 132, not a second
  // 40-byte header: the stream goes on where it was, and the frames sent meanwhile arrive complete
  // and in order.
  EXPECT_EQ(next(8s).size(), 132u);
  EXPECT_EQ(next().size(), 232u);
  EXPECT_EQ(next().size(), 332u);
}

// A capture peer that stays away (nothing listens on its port) is logged at its first failure
// only, not once per retry; the retries themselves say nothing at the default verbosity.
TEST_F(PcapMuxTest, UnreachablePeerIsLoggedOnceNotPerRetry) {
  pkg::kit::log::Capture logs;
  PCAPmux::Options o = options();
  o.controller = "127.0.0.1:" + std::to_string(tests::support::FreeLoopbackPort());
  // With 20 ms between attempts, the half second slept after the first failure leaves room for
  // about 25 retries, enough to expose a message repeated per attempt.
  o.reconnectDelay = 20ms;
  startMux(o);
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.text.find(text) != std::string::npos;
    return n;
  };
  // Well past ten attempts.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end && count("dial: ") == 0;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  mux->Stop();
  EXPECT_EQ(count("dial: "), 1u);
  EXPECT_EQ(count("Trying to connect to"), 1u);
  EXPECT_EQ(count("sleeping before trying to re-connect"), 1u);
}

TEST_F(PcapMuxTest, ShutdownClosesWith1013) {
  startMux(options());
  ASSERT_TRUE(peer.WaitConnections(1, 3s));
  CaptureSide side(dir, kKeyA);
  ASSERT_EQ(mux->StartStream(kKeyA).status, 200);
  ASSERT_TRUE(side.accept());
  EXPECT_EQ(next().size(), 40u);
  // Stop has to send a close frame with its code and reason, not merely drop the socket; received
  // tells the two apart at the peer.
  mux->Stop();
  auto cs = peer.WaitClosed(5s);
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->received);
  EXPECT_EQ(cs->code, 1013);
  EXPECT_EQ(cs->reason, "pcapmux shutdown");
}

TEST_F(PcapMuxTest, HeaderWhoseWriteFailedGoesFirstAfterTheReconnect) {
  PCAPmux::Options o = options();
  o.reconnectDelay = 300ms;
  std::atomic<int> headers{0};
  // The hook returns true to make a write fail. Only a header message is 40 bytes long here, and
  // the length test comes first, so the counter moves for headers alone: the first header fails
  // and its resend passes.
  o.failWrite = [&headers](std::size_t len) { return len == 40 && headers++ == 0; };
  startMux(o);
  ASSERT_TRUE(peer.WaitConnections(1, 3s));
  CaptureSide side(dir, kKeyA);
  ASSERT_EQ(mux->StartStream(kKeyA).status, 200);
  ASSERT_TRUE(side.accept());
  side.send(500);
  // The failed write costs the connection, hence a second one. The header must then lead, because
  // the 500-byte frame behind it (532 bytes as a message) would have no pcap file to belong to
  // without it.
  ASSERT_TRUE(peer.WaitConnections(2, 3s));
  std::string first = next();
  ASSERT_EQ(first.size(), 40u);
  EXPECT_EQ(first.substr(0, 16), KeyBytes(kKeyA));
  EXPECT_EQ(next().size(), 532u);
  // A message kept for resending has to be dropped once it has gone out, or the next reconnect
  // would send it twice.
  EXPECT_EQ(mux->keptMessages(), 0u);
}

// A websocket peer that completes the handshake and then never reads: a pktsplit that stopped
// reading. It counts the connections the multiplexer opens.
class StalledPeer {
 public:
  StalledPeer() {
    // The multiplexer dials wss for an address holding ":443" anywhere; ports from below the
    // ephemeral range never begin with 443.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The small receive buffer is set before listen so that accepted connections inherit it. With
    // little room at this end, the multiplexer's writes get stuck after less data.
    int small = 4096;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(tests::support::FreeLoopbackPort());
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(listen_, 8);
    // The thread starts last, when the socket listens and port is filled in, because run uses the
    // socket at once.
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptors are closed: until then it may still add to fds_ or
  // use the listening socket. When idle it sees stop_ within its 50 ms poll.
  ~StalledPeer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port = 0;
  std::atomic<int> connections{0};

 private:
  // The client checks this answer to its key, so a wrong value would end the connection before the
  // test begins. The 20-byte SHA-1 digest becomes 28 base64 characters and a terminating zero,
  // which fit in the 64-byte buffer.
  static std::string AcceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sha);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, sha, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }
  bool handshake(int fd) {
    std::string req;
    char buf[4096];
    // The request may arrive in pieces, so reading goes on to the blank line that ends the
    // headers. A pause of two seconds or a closed connection gives up.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto at = req.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return false;
    // 19 is the length of "Sec-WebSocket-Key: " with its space; the value runs from there to the
    // end of the line. The search is case-sensitive, so the client has to spell the header this
    // way.
    std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
    return ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(resp.size());
  }
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptor is filed before the handshake, so the destructor closes it even if that
      // fails. After the handshake nothing reads from it, yet it stays open, which is what makes
      // the peer look stalled.
      fds_.push_back(fd);
      if (handshake(fd)) ++connections;
    }
  }
  int listen_ = -1;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The whole path in one process: a link, its capture, the multiplexer and a peer that stopped
// reading. The write deadline ends the stuck connection and a new one is tried; the link
// forwards every frame throughout.
TEST_F(PcapMuxTest, PeerThatStopsReadingNeverHoldsTheLink) {
  StalledPeer stalled;
  ASSERT_NE(std::to_string(stalled.port).rfind("443", 0), 0u);
  PCAPmux::Options o = options();
  o.controller = "127.0.0.1:" + std::to_string(stalled.port);
  o.writeTimeout = 300ms;
  o.reconnectDelay = 300ms;
  startMux(o);
  ASSERT_TRUE(testing::Eventually([&] { return stalled.connections.load() == 1; }));

  auto fabric = testing::MakeFabric();
  Captures captures(*fabric, dir.string(), 1 << 20);
  nlohmann::json doc = {{"name", "s"}, {"left", testing::EthernetPort("s1")}, {"right", testing::EthernetPort("s2")}};
  Reply created = CreateLink(*fabric, doc.dump());
  ASSERT_EQ(created.status, 201);
  std::string id = (*created.body)["id"];
  ASSERT_EQ(StartLink(*fabric, id).status, 200);
  auto link = fabric->findLink(id);
  nlohmann::json req = {{"maxtime", 60}, {"maxpackets", 0}, {"link_capture_key", kKeyA}};
  // The capture is started before the stream: StartStream would answer 200 without a capture
  // socket too, but then no frames would reach the multiplexer.
  ASSERT_EQ(captures.Start(id, req.dump()).status, 200);
  ASSERT_EQ(mux->StartStream(kKeyA).status, 200);
  ASSERT_TRUE(testing::Eventually([&] { return link->consumerCount() == 1; }));

  auto* left = static_cast<testing::MemoryPort*>(link->left());
  auto* right = static_cast<testing::MemoryPort*>(link->right());
  std::string frame(9000, 'p');
  std::vector<char> buf(70000);
  auto until = std::chrono::steady_clock::now() + 20s;
  int sent = 0;
  // Frames go on until the multiplexer has given up the stuck connection and dialled anew.
  for (; sent < 1000 || stalled.connections.load() < 2; ++sent) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << sent << " frames";
    ASSERT_EQ(::send(left->peer(), frame.data(), frame.size(), 0), 9000);
    pollfd p{right->peer(), POLLIN, 0};
    // Each frame must come out on the right before the next goes in, so a link blocked by its
    // capture is caught at the very frame it holds.
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "frame " << sent << " held";
    ASSERT_EQ(::recv(right->peer(), buf.data(), buf.size(), 0), 9000);
    if (sent % 100 == 99) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(link->stats().readpackets.load(), sent);
  EXPECT_GE(stalled.connections.load(), 2) << "the stuck write never missed its deadline";
  std::int64_t drops = 0;
  {
    std::lock_guard lk(fabric->mu());
    drops = fabric->pcapData()[kKeyA]->drops.load();
  }
  // Drops prove that the capture really backed up and lost frames instead of slowing the link;
  // without them the test would not have reached the case it is about.
  EXPECT_GT(drops, 0);
  fabric->Exit();
  captures.Stop();
}

}  // namespace
}  // namespace pkg::fabric
