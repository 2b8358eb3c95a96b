#pragma once
// The descriptors one owner (a channel's service) has watched in a libssh event loop.
//
// libssh removes an event's descriptors by number, and services close their descriptors inside
// callbacks while other sessions start children in the same turn: the number a closed descriptor
// had may already be another session's by the time the loop is brought in line. So each watch
// polls a duplicate of the descriptor that it alone holds: its number stays its own until the
// watch is removed, and removing it cannot touch anybody else's. A watch is known by the
// owner's number, so an owner does not close a watched descriptor and open another under the
// same number before its watches are brought in line: the watch would stay on the old one.
//
// The event only notes what it found ready; the owner hears of it from Deliver, outside the
// event's dispatch. libssh walks the event's descriptors by index while it dispatches, and
// whatever an owner does with the channel from there (a write that meets a dead connection
// closes its socket and takes the socket's entry out of the list) would change the list under
// that walk.
#include <poll.h>

#include <functional>
#include <memory>
#include <vector>

#include <libssh/libssh.h>

#include "pkg/shellgate/channel.h"

namespace shellgate {

class EventWatches {
 public:
  // `on_ready` gets the descriptor as the owner named it and the events seen; it may call
  // libssh, and never Set.
  using Ready = std::function<void(int fd, short revents)>;
  EventWatches(ssh_event event, Ready on_ready);
  ~EventWatches();  // every watch removed
  EventWatches(const EventWatches&) = delete;
  EventWatches& operator=(const EventWatches&) = delete;

  // Brings the watches in line with `want`; outside the event's dispatch only.
  void Set(const std::vector<Watch>& want);
  std::size_t size() const { return regs_.size(); }
  // The descriptors the event polls for them, for a caller that waits on several events.
  void AppendPolled(std::vector<pollfd>& fds) const;
  // Tells the owner what the event found ready since the last call; outside the event's
  // dispatch only.
  void Deliver();

 private:
  struct Registration {
    EventWatches* owner;
    Watch watch;
    int polled_fd;  // the duplicate in the event loop
    short seen = 0;  // events found by the event, not yet delivered
  };
  static int OnFd(socket_t fd, int revents, void* userdata);
  void Clear();

  ssh_event event_;
  Ready on_ready_;
  std::vector<std::unique_ptr<Registration>> regs_;
};

}  // namespace shellgate
