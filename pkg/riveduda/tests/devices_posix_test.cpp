// Listener recovery from a real descriptor exhaustion: POSIX only (a forked child lowers its own
// descriptor limit).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/riveduda/listener.h"

namespace pkg::riveduda {
namespace {
namespace descriptor_exhaustion {

namespace asio = boost::asio;
using asio::ip::tcp;

bool Connects(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  return !ec;
}

// Descriptor exhaustion for real: a child process lowers its own descriptor limit, fills the
// table and connects to its listener, whose accept then fails with EMFILE; once descriptors are
// free again the same listener serves the waiting client. The child keeps the test process's
// own limit and descriptors out of it and reports through a pipe.
std::string ExhaustAndRecover() {
  ListenerPool pool(1);
  pool.SetRetryDelay(std::chrono::milliseconds(20));
  std::atomic<int> accepted{0};
  auto count = [&](tcp::socket s, std::shared_ptr<ProcControl>) {
    boost::system::error_code ignored;
    s.close(ignored);
    ++accepted;
  };
  kit::log::Capture cap;
  // The sanitizer checks a polymorphic object's type the first time it meets it, and its check
  // needs a pipe: with the table full it would take a sound object for a bad one. The same path
  // (failed accept, log line, pause, accept) is walked once with a staged failure first, so that
  // every type on it is known before the table fills.
  {
    std::atomic<int> faults{2};
    pool.SetAcceptFault([&]() -> boost::system::error_code {
      if (faults.load() <= 0) return {};
      --faults;
      return {EMFILE, boost::system::system_category()};
    });
    auto warm = pool.Open("127.0.0.1", 0, "l/n/serial1", count);
    pool.SetAcceptFault({});
    if (!warm->error().empty()) return "listen: " + warm->error();
    if (!Connects(warm->port())) return "warm-up connect failed";
    for (int i = 0; i < 500 && accepted.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    warm->Close();
    if (accepted.exchange(0) != 1) return "warm-up client not accepted";
    // The loop's own end (its record released) belongs to the walk too; the pool thread must
    // be idle before the table fills.
    for (int i = 0; i < 500 && warm.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (warm.use_count() > 1) return "warm-up loop did not end";
  }
  cap.clear();
  auto pc = pool.Open("127.0.0.1", 0, "l/n/serial0", count);
  if (!pc->error().empty()) return "listen: " + pc->error();
  // One client served first, so that the pool thread is back waiting in accept, doing nothing
  // that could hold a descriptor for a moment, when the table fills.
  if (!Connects(pc->port())) return "connect failed";
  for (int i = 0; i < 500 && accepted.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (accepted.exchange(0) != 1) return "first client not accepted";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return "socket failed";
  int highest = client;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = std::max(highest, fd);
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit low = lim;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE) return "the table did not fill with EMFILE";

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(pc->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "connect failed";
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    failed = cap.contains("accept: too many open files (retrying)");
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool served_while_full = accepted.load() > 0;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (!failed) {
    std::string lines;
    for (const auto& l : cap.lines()) lines += l.text + "|";
    return fmt::format("no EMFILE accept failure was logged (accepted {}, lines: {})", accepted.load(), lines);
  }
  if (served_while_full) return "a client was accepted while the table was full";
  for (int i = 0; i < 500 && accepted.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (accepted.load() != 1) return "the waiting client was not accepted once descriptors were free";
  if (!pc->error().empty()) return "the listener kept an error: " + pc->error();
  pc->Close();
  ::close(client);
  return "ok";
}

TEST(RivedudaListener, DescriptorExhaustionRecovers) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const std::string r = ExhaustAndRecover();
    (void)!::write(report[1], r.data(), r.size());
    ::_exit(r == "ok" ? 0 : 1);  // no exit handlers: the test runner's belong to the parent
  }
  ::close(report[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(got, "ok");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace descriptor_exhaustion
}  // namespace
}  // namespace pkg::riveduda
