/*
 * Sets up the socket end that a test holds opposite a port. The fixtures build on one another: the
 * base one makes a fresh directory for each test and removes it afterwards, and the derived one
 * constructs a port whose two socket paths lie in that directory. It neither calls setup on the
 * port nor opens the far socket, so a test does both before it writes or receives.
 */
#pragma once
// Unix socket helpers of the socket port tests: addresses, bound sockets, port documents, and
// the fixtures with a private directory and a unixgram port in it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/fabric/bindinfo.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/fabric/unixgram_port.h"

namespace pkg::fabric::testing::sockets {

using nlohmann::json;

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy stops at the size of sun_path, so a longer path is cut; one that fills the array has
  // no closing zero.
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path));
  return a;
}

// The caller owns the returned descriptor. A failed bind gives -1, with the socket already closed.
inline int BindUnix(int type, const std::string& path) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a = UnixAddr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Puts the length in front as four bytes, highest first: 258 bytes give 0, 0, 1, 2.
inline std::string Prefixed(const std::string& frame) {
  const auto n = static_cast<std::uint32_t>(frame.size());
  std::string p = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return p + frame;
}

inline PortDocument Doc(const std::string& driver, json config) {
  PortDocument d;
  d.driver = driver;
  for (auto& [k, v] : config.items()) d.config[k] = v;
  return d;
}

class SocketPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fbsock-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

class UnixgramPeerTest : public SocketPortsTest {
 protected:
  void SetUp() override {
    SocketPortsTest::SetUp();
    bi_ = LoopbackBindInfo();
    bi_.UnixSockGid = 12345;
    local_ = dir_ + "/c00.sock";
    remote_ = dir_ + "/s00.sock";
    port_ = std::make_unique<UnixgramPort>(Doc("unixgram", {{"remote_path", remote_}, {"local_path", local_}}), &bi_);
  }
  void TearDown() override {
    // The port goes first, while the directory with its socket paths and the bind info it was
    // given still exist.
    port_.reset();
    if (node_ >= 0) ::close(node_);
    SocketPortsTest::TearDown();
  }
  WriteResult write(const std::string& s) { return port_->writePacket({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  std::string nodeRecv() {
    char buf[70000];
    pollfd p{node_, POLLIN, 0};
    // Waits at most two seconds. The marker text keeps a timeout apart from an empty datagram,
    // which gives an empty string.
    if (::poll(&p, 1, 2000) <= 0) return "<nothing>";
    ssize_t n = ::recv(node_, buf, sizeof buf, 0);
    return std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  BindInfo bi_;
  std::string local_, remote_;
  std::unique_ptr<UnixgramPort> port_;
  int node_ = -1;
};

}  // namespace pkg::fabric::testing::sockets
