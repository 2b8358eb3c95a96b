/*
 * Polls duplicates of the wanted descriptors in a libssh event and passes readiness on in two
 * steps. OnFd gathers events in a registration during dispatch; Deliver later hands them to the
 * owner under its own descriptor number and resets them. Set rebuilds the whole list when it
 * differs in content or order, which drops events not yet delivered.
 */
#include "pkg/shellgate/event_watches.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/kit/log.h"

namespace shellgate {

namespace log = pkg::kit::log;

EventWatches::EventWatches(ssh_event event, Ready on_ready) : event_(event), on_ready_(std::move(on_ready)) {}

EventWatches::~EventWatches() { Clear(); }

int EventWatches::OnFd(socket_t, int revents, void* userdata) {
  auto* reg = static_cast<Registration*>(userdata);
  reg->seen = static_cast<short>(reg->seen | revents);
  return 0;
}

void EventWatches::Deliver() {
  for (auto& r : regs_) {
    if (const short seen = std::exchange(r->seen, short{0}); seen != 0) on_ready_(r->watch.fd, seen);
  }
}

void EventWatches::Clear() {
  for (auto& r : regs_) {
    ssh_event_remove_fd(event_, r->polled_fd);
    ::close(r->polled_fd);
  }
  regs_.clear();
}

void EventWatches::AppendPolled(std::vector<pollfd>& fds) const {
  for (const auto& r : regs_) fds.push_back({.fd = r->polled_fd, .events = r->watch.events, .revents = 0});
}

void EventWatches::Set(const std::vector<Watch>& want) {
  // A descriptor that failed below leaves regs_ shorter than the list asked for, so the next call
  // with that list tries again.
  bool same = want.size() == regs_.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) {
    same = want[i].fd == regs_[i]->watch.fd && want[i].events == regs_[i]->watch.events;
  }
  if (same) return;
  Clear();
  for (const Watch& w : want) {
    const int dup = ::fcntl(w.fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      log::Error("watching descriptor {}: {}", w.fd, std::strerror(errno));
      continue;
    }
    // The event keeps this pointer as userdata, so the registration lives on the heap, where its
    // address holds while regs_ grows.
    auto reg = std::make_unique<Registration>(Registration{this, w, dup});
    if (ssh_event_add_fd(event_, dup, w.events, &EventWatches::OnFd, reg.get()) != SSH_OK) {
      log::Error("watching descriptor {}: the event loop refused it", w.fd);
      ::close(dup);
      continue;
    }
    regs_.push_back(std::move(reg));
  }
}

}  // namespace shellgate
