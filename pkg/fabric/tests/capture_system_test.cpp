// The fabric daemon captures a running link and streams it to a websocket peer standing in for
// pktsplit; the stream of one key is a capture file that a real dissector reads.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "pkg/fabric/pcapmux.h"
#include "pkg/fabric/tests/daemon_support.h"
#include "pkg/fabric/tests/test_support.h"
#include "tests/support/fake_ws_peer.h"
#include "tests/support/skip.h"

namespace pkg::fabric {
namespace {

using namespace std::chrono_literals;
using testing::Api;
using testing::ChildDaemon;
using testing::DaemonArgs;

constexpr char kKey[] = "5e1f0a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";

// In the child: a private mount namespace whose /var/local is a fresh tmpfs holding the
// capture socket directory, so the test leaves nothing on the host.
void PrivateSocketDirectory() {
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
  if (::mount("tmpfs", "/var/local", "tmpfs", 0, "size=8m") != 0) ::_exit(122);
  for (const char* d : {"/var/local/tavro2", "/var/local/tavro2/socks", "/var/local/tavro2/socks/pcap"}) {
    if (::mkdir(d, 0755) != 0) ::_exit(123);
  }
}

std::uint16_t Checksum(const std::string& bytes, std::size_t from, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[from + i]) << 8 |
                                      static_cast<unsigned char>(bytes[from + i + 1]));
  }
  if (len % 2) sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[from + len - 1]) << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An Ethernet frame with an ICMP echo request (type 8) or reply (type 0) between two addresses.
std::string PingFrame(bool request, std::uint16_t seq) {
  const unsigned char macA[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x0a};
  const unsigned char macB[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x0b};
  std::string f;
  auto put = [&f](const unsigned char* p, std::size_t n) { f.append(reinterpret_cast<const char*>(p), n); };
  put(request ? macB : macA, 6);
  put(request ? macA : macB, 6);
  f.append("\x08\x00", 2);
  std::string payload(32, 'p');
  std::size_t ip = f.size();
  unsigned char hdr[20] = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::uint16_t total = static_cast<std::uint16_t>(20 + 8 + payload.size());
  hdr[2] = static_cast<unsigned char>(total >> 8);
  hdr[3] = static_cast<unsigned char>(total);
  if (!request) std::swap_ranges(hdr + 12, hdr + 16, hdr + 16);
  put(hdr, 20);
  std::uint16_t c = Checksum(f, ip, 20);
  f[ip + 10] = static_cast<char>(c >> 8);
  f[ip + 11] = static_cast<char>(c);
  std::size_t icmp = f.size();
  unsigned char echo[8] = {static_cast<unsigned char>(request ? 8 : 0), 0, 0, 0, 0x12, 0x34,
                           static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
  put(echo, 8);
  f += payload;
  c = Checksum(f, icmp, 8 + payload.size());
  f[icmp + 2] = static_cast<char>(c >> 8);
  f[icmp + 3] = static_cast<char>(c);
  return f;
}

TEST(FabricCaptureSystemTest, CapturedPingsFormAFileTheDissectorReads) {
  ORVEK_REQUIRE_ROOT("needs root for a mount namespace");
  auto peer_owner = tests::support::StartPlainCapturePeer("/ws/pktsplit/add");
  tests::support::FakeWsPeer& peer = *peer_owner;
  ASSERT_NE(std::to_string(peer.port()).rfind("443", 0), 0u);
  // Level 2 logs the moment the capture joins the link's consumers.
  ChildDaemon daemon(DaemonArgs({"-controller", "127.0.0.1:" + std::to_string(peer.port()), "-v", "2"}),
                     PrivateSocketDirectory);
  Api api{daemon.apiPort()};
  ASSERT_GT(api.port, 0) << daemon.log();
  ASSERT_TRUE(peer.WaitConnections(1, 5s)) << daemon.log();

  testing::UdpSocket nodeA, nodeB;
  int toLeft = testing::FreeUdpPort(), toRight = testing::FreeUdpPort();
  nlohmann::json doc = {{"name", "captured"},
                        {"left", testing::UdpPortDoc(nodeA.port, "127.0.0.1", toLeft)},
                        {"right", testing::UdpPortDoc(nodeB.port, "127.0.0.1", toRight)}};
  std::string id = api.json("POST", "/api/links", doc.dump())["id"];
  ASSERT_EQ(api.call("PUT", "/api/links/" + id + "/start").status, 200);

  // As the compute host's driver does: the capture, then at once the multiplexer.
  nlohmann::json req = {{"bpfilter", "icmp"}, {"maxtime", 60}, {"maxpackets", 0}, {"link_capture_key", kKey}};
  auto started = api.call("POST", "/api/pcap/" + id, req.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_EQ(api.json("POST", std::string("/api/pcapmux/") + kKey)["text"], "added");
  ASSERT_TRUE(testing::Eventually([&] { return api.json("GET", "/api/pcap/" + id)["config"].is_object(); }));
  // The state exists from the request on, but frames are taken only once the multiplexer has
  // connected and the capture has joined the link: a ping sent before would be missed.
  ASSERT_TRUE(daemon.waitForLog("added PCAP consumer (1)")) << daemon.log();

  const int kPings = 5;
  for (std::uint16_t seq = 1; seq <= kPings; ++seq) {
    std::string request = PingFrame(true, seq), reply = PingFrame(false, seq);
    ASSERT_TRUE(nodeA.sendTo(toLeft, request));
    ASSERT_EQ(nodeB.recv(), request);
    ASSERT_TRUE(nodeB.sendTo(toRight, reply));
    ASSERT_EQ(nodeA.recv(), reply);
    // Traffic the filter leaves out.
    ASSERT_TRUE(nodeA.sendTo(toLeft, std::string(60, 'a')));
    ASSERT_FALSE(nodeB.recv().empty());
  }
  ASSERT_TRUE(testing::Eventually([&] { return api.json("GET", "/api/pcap/" + id)["packetscaptured"] == 2 * kPings; }))
      << api.json("GET", "/api/pcap/" + id).dump() << daemon.log();
  EXPECT_EQ(api.json("GET", "/debug/vars")["pcap_drops"][kKey], 0);
  EXPECT_EQ(api.call("DELETE", "/api/pcap/" + id).status, 204);
  EXPECT_TRUE(api.json("GET", "/api/pcap/" + id).is_null());

  // One key's payloads, in order, make the file; the end message closes the stream.
  std::string keyBytes;
  {
    auto k = ParseCaptureKey(kKey);
    keyBytes.assign(reinterpret_cast<const char*>(k.bytes->data()), 16);
  }
  std::string file;
  int messages = 0;
  bool ended = false;
  while (!ended) {
    auto m = peer.NextMessage(5s);
    ASSERT_TRUE(m) << "after " << messages << " messages\n" << daemon.log();
    ASSERT_GE(m->payload.size(), 16u);
    ASSERT_EQ(m->payload.substr(0, 16), keyBytes);
    ++messages;
    if (m->payload.size() == 16) {
      ended = true;
    } else {
      file += m->payload.substr(16);
    }
  }
  EXPECT_EQ(messages, 1 + 2 * kPings + 1);
  char path[] = "/tmp/fab3-capture-XXXXXX.pcap";
  int fd = ::mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(fd);
  std::string cmd = std::string("tshark -r ") + path + " -T fields -e icmp.type -e icmp.seq 2>/dev/null";
  std::FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out)) lines += buf;
  int status = ::pclose(out);
  ::unlink(path);
  EXPECT_EQ(status, 0);
  std::string want;
  for (int seq = 1; seq <= kPings; ++seq) want += "8\t" + std::to_string(seq) + "\n0\t" + std::to_string(seq) + "\n";
  EXPECT_EQ(lines, want);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(), 0);
  auto closed = peer.WaitClosed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1013);
  EXPECT_EQ(closed->reason, "pcapmux shutdown");
}

}  // namespace
}  // namespace pkg::fabric
