/*
 * Opens loopback UDP sockets, floods them from a background thread and measures how many datagrams
 * per second reach the receiving descriptors. A caller binds its sockets, starts a sender aimed at
 * one or more ports, then runs a counter on its own thread for a fixed window. The sender begins
 * in its constructor and is stopped and joined in its destructor, so its lifetime is the period of
 * load. Sender and counters share no variables and meet through the kernel's socket queues.
 * Neither closes the descriptors it is given, so these must outlive the load.
 */
#pragma once
// UDP load on loopback shared by the fabric benchmarks: bound sockets, a flood sender and an
// arrival counter, all batched so the load tool is never the bottleneck.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench_udp_load {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr auto kWindow = std::chrono::milliseconds(700);

// `port` goes in and out: 0 lets the kernel pick a free port, and the number actually bound is
// written back. The default buffer is 8 << 20 bytes, 8 MiB each way; the FORCE options may exceed
// the system limit but need CAP_NET_ADMIN. The caller owns the descriptor.
inline int BoundUdp(int& port, int buffer = 8 << 20) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  return fd;
}

// The probing socket is closed before the return, so the number is free at that moment but not
// reserved.
inline int FreeUdpPort() {
  int port = 0;
  int fd = BoundUdp(port);
  ::close(fd);
  return port;
}

// Sends frames of one size as fast as it can until told to stop, to one loopback port or in
// turn to several (one batch spread over them).
struct Flood {
  std::atomic<bool> stop{false};
  std::thread thread;
  Flood(int fd, int toPort, std::size_t size) : Flood(fd, std::vector<int>{toPort}, size) {}
  Flood(int fd, std::vector<int> toPorts, std::size_t size) {
    // Descriptor, ports and size are copied because the thread outlives the constructor call;
    // `this` is needed to reach `stop`.
    thread = std::thread([=, this] {
      std::vector<char> buf(size, 'g');
      std::vector<mmsghdr> msgs(kBatch);
      std::vector<iovec> iov(kBatch);
      std::vector<sockaddr_in> to(toPorts.size());
      for (std::size_t p = 0; p < toPorts.size(); ++p) {
        to[p].sin_family = AF_INET;
        to[p].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[p].sin_port = htons(static_cast<std::uint16_t>(toPorts[p]));
      }
      // Ethernet type IPv4, so that the frames look like frames to a filter.
      if (size >= 14) {
        buf[12] = 0x08;
        buf[13] = 0x00;
      }
      for (int i = 0; i < kBatch; ++i) {
        // All 64 messages point at one buffer, since sending only reads it.
        iov[static_cast<size_t>(i)] = {buf.data(), size};
        msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
        // Spreads the batch round robin: with 3 ports, messages 0, 3, 6 and so on go to the first,
        // which makes 22, 21 and 21 per call. The modulo needs at least one port.
        msgs[static_cast<size_t>(i)].msg_hdr.msg_name = &to[static_cast<size_t>(i) % to.size()];
        msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load(std::memory_order_relaxed)) ::sendmmsg(fd, msgs.data(), kBatch, 0);
    });
  }
  ~Flood() {
    // The flag must be set before the join, or the sending loop would not end.
    stop = true;
    thread.join();
  }
};

// Frames arriving at each of fds during the window, per second.
inline std::vector<double> CountArrivalsEach(const std::vector<int>& fds, std::chrono::milliseconds window) {
  std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(65536));
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<std::uint64_t> frames(fds.size(), 0);
  auto start = Clock::now();
  while (Clock::now() < start + window) {
    // The 10 ms limit lets the window's end be noticed when nothing arrives.
    if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (std::size_t f = 0; f < polls.size(); ++f) {
      if (!polls[f].revents) continue;
      for (int i = 0; i < kBatch; ++i) {
        // Headers are rebuilt before each receive because the kernel writes lengths and flags back
        // into them.
        iov[static_cast<size_t>(i)] = {bufs[static_cast<size_t>(i)].data(), 65536};
        msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
        msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(polls[f].fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got > 0) frames[f] += static_cast<std::uint64_t>(got);
    }
  }
  // Dividing by the time really elapsed corrects for a last pass that runs past the window.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> rates;
  for (auto n : frames) rates.push_back(static_cast<double>(n) / secs);
  return rates;
}

// Frames arriving at fd during the window, per second.
inline double CountArrivals(int fd, std::chrono::milliseconds window) {
  std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(65536));
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  auto start = Clock::now();
  std::uint64_t frames = 0;
  while (Clock::now() < start + window) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    for (int i = 0; i < kBatch; ++i) {
      iov[static_cast<size_t>(i)] = {bufs[static_cast<size_t>(i)].data(), 65536};
      msgs[static_cast<size_t>(i)].msg_hdr = msghdr{};
      msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
      msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got > 0) frames += static_cast<std::uint64_t>(got);
  }
  return static_cast<double>(frames) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench_udp_load
