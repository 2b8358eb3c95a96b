// Reactor records made ahead: as many as asked while descriptors allow, none of the borrowed
// descriptors left open, and sockets registered afterwards work as before.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/dispatcher/reactor_records.h"

namespace pkg::dispatcher {
namespace {

std::size_t OpenDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ReactorRecords, MadeAsAskedWithinTheDescriptorLimitAndNothingLeftOpen) {
  boost::asio::io_context ctx;
  // The reactor opens its own descriptors with the first registration.
  ASSERT_EQ(ReserveReactorRecords(ctx.get_executor(), 1), 1u);
  const std::size_t open = OpenDescriptorCount();
  EXPECT_EQ(ReserveReactorRecords(ctx.get_executor(), 200), 200u);
  EXPECT_EQ(OpenDescriptorCount(), open);

  // Short of descriptors: a quarter of what is spare stays unused.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t made = ReserveReactorRecords(ctx.get_executor(), 1000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(made, 50u);
  EXPECT_LE(made, 75u);
  EXPECT_EQ(OpenDescriptorCount(), open);
}

// The records go back to the reactor: descriptors registered afterwards take them and carry
// data, and none of the borrowed ones reports an event.
TEST(ReactorRecords, LaterDescriptorsTakeThemAndWork) {
  boost::asio::io_context ctx;
  ASSERT_EQ(ReserveReactorRecords(ctx.get_executor(), 64), 64u);
  std::array<std::array<int, 2>, 8> pairs{};
  std::array<std::array<char, 4>, 8> got{};
  std::size_t done = 0;
  std::vector<boost::asio::posix::stream_descriptor> ends;
  ends.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
    ends.emplace_back(ctx, pairs[i][0]);
    boost::asio::async_read(ends.back(), boost::asio::buffer(got[i]),
                            [&done](boost::system::error_code ec, std::size_t n) {
                              if (!ec && n == 4) ++done;
                            });
  }
  for (auto& p : pairs) ASSERT_EQ(::write(p[1], "ping", 4), 4);
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_EQ(done, pairs.size());
  for (const auto& g : got) EXPECT_EQ(std::string(g.data(), g.size()), "ping");
  for (auto& p : pairs) ::close(p[1]);
}

// The reserved timer waits are all cancelled: running the context finishes them and nothing
// else, and strands and timers made afterwards run their handlers as before.
TEST(ReactorRecords, StrandLocksAndTimerRoomLeaveNothingPending) {
  boost::asio::io_context ctx;
  ReserveStrandLocksAndTimers(ctx.get_executor(), 500);
  EXPECT_EQ(ctx.run_for(std::chrono::seconds(5)), 500u);
  EXPECT_TRUE(ctx.stopped());

  ctx.restart();
  auto strand = boost::asio::make_strand(ctx);
  std::vector<boost::asio::steady_timer> timers;
  for (int i = 0; i < 3; ++i) timers.emplace_back(strand, std::chrono::milliseconds(i));
  int fired = 0;
  for (auto& t : timers) {
    t.async_wait([&fired](boost::system::error_code ec) {
      if (!ec) ++fired;
    });
  }
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_EQ(fired, 3);
}

}  // namespace
}  // namespace pkg::dispatcher
