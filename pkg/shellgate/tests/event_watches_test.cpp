#include "pkg/shellgate/event_watches.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace shellgate {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Session A's descriptor closes inside a callback and session B's new child gets the same number
// before the loop is brought in line: taking A's watch away must leave B's in place.
TEST(EventWatches, RemovingOneOwnersWatchLeavesAnotherOnTheSameNumber) {
  ssh_event event = ssh_event_new();
  ASSERT_NE(event, nullptr);
  // The worker's own wake descriptor is in the loop before any session's.
  Pipe wake;
  ASSERT_EQ(ssh_event_add_fd(event, wake.r, POLLIN, [](socket_t, int, void*) { return 0; }, nullptr), SSH_OK);
  std::vector<int> a_ready, b_ready;
  {
    EventWatches a(event, [&](int fd, short) { a_ready.push_back(fd); });
    EventWatches b(event, [&](int fd, short) { b_ready.push_back(fd); });

    auto first = std::make_unique<Pipe>();
    const int number = first->r;
    a.Set({{number, POLLIN}});
    ::close(first->r);  // closed by A's service, its watch not yet taken away
    first->r = -1;
    Pipe second;  // B's child: the lowest free number is the one A's descriptor had
    ASSERT_EQ(second.r, number);
    b.Set({{second.r, POLLIN}});
    a.Set({});  // the loop brought in line for A

    ASSERT_EQ(::write(second.w, "x", 1), 1);
    for (int i = 0; i < 20 && b_ready.empty(); ++i) {
      ssh_event_dopoll(event, 100);
      a.Deliver();
      b.Deliver();
    }
    EXPECT_EQ(b_ready, std::vector<int>{number}) << "B's watch went with A's";
    EXPECT_TRUE(a_ready.empty());
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.size(), 1u);
  }
  ssh_event_remove_fd(event, wake.r);
  ssh_event_free(event);
}

// A watch follows its owner's wish: same list, no change; a new event set, the new one; gone
// with its owner.
TEST(EventWatches, FollowTheOwnersList) {
  ssh_event event = ssh_event_new();
  Pipe p;
  int seen = 0;
  short last = 0;
  {
    EventWatches w(event, [&](int fd, short revents) {
      EXPECT_EQ(fd, p.w);
      ++seen;
      last = revents;
    });
    w.Set({{p.w, POLLOUT}});
    w.Set({{p.w, POLLOUT}});
    EXPECT_EQ(w.size(), 1u);
    ssh_event_dopoll(event, 1000);
    w.Deliver();
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(last & POLLOUT);
    w.Set({{p.w, 0}});
    ssh_event_dopoll(event, 50);
    w.Deliver();
    EXPECT_EQ(seen, 1) << "no events wanted, none reported";
  }
  // The owner gone: its watch no longer fires.
  ssh_event_dopoll(event, 50);
  EXPECT_EQ(seen, 1);
  ssh_event_free(event);
}

// An owner hears of its descriptors only outside the event's dispatch, where it may use the
// channel: whatever libssh does then (a write that meets a dead connection takes the socket
// out of the event) cannot change the list libssh is walking. Readiness found by several
// dispatches in between is told once, with every event seen.
TEST(EventWatches, OwnersHearOutsideTheDispatch) {
  ssh_event event = ssh_event_new();
  ASSERT_NE(event, nullptr);
  Pipe in, out;
  bool dispatching = false;
  struct Heard {
    int fd;
    short revents;
    bool inside;
  };
  std::vector<Heard> heard;
  {
    EventWatches w(event, [&](int fd, short revents) { heard.push_back({fd, revents, dispatching}); });
    w.Set({{in.r, POLLIN}, {out.w, POLLOUT}});
    ASSERT_EQ(::write(in.w, "x", 1), 1);
    for (int i = 0; i < 3; ++i) {
      dispatching = true;
      ssh_event_dopoll(event, 1000);
      dispatching = false;
    }
    for (const Heard& h : heard) EXPECT_FALSE(h.inside) << "descriptor " << h.fd << " told inside the dispatch";
    heard.clear();
    w.Deliver();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].fd, in.r);
    EXPECT_TRUE(heard[0].revents & POLLIN);
    EXPECT_EQ(heard[1].fd, out.w);
    EXPECT_TRUE(heard[1].revents & POLLOUT);
    heard.clear();
    w.Deliver();
    EXPECT_TRUE(heard.empty()) << "told twice";
  }
  ssh_event_free(event);
}

}  // namespace
}  // namespace shellgate
