#include "pkg/fabric/worker_pool.h"

#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

// A flow on its own thread waits for room until its link stops, as long as that takes.
class StopOnlyWait : public WriteWait {
 public:
  explicit StopOnlyWait(int stopFd) : fd_(stopFd) {}
  int arm() override { return fd_; }

 private:
  int fd_;
};

// A worker's write waits between kWriteWaitMs - 1 and kWriteWaitMs for room. Setting the timer
// costs a system call, so it is set again (which also clears its expiry count) only when the
// last setting is a millisecond old: a worker handing many links a few frames each then pays
// for it at most once per millisecond, not once per batch. Nothing waits on the timer between
// writes, so its expiry wakes no one.
class TimerWait : public WriteWait {
 public:
  explicit TimerWait(int timerFd) : fd_(timerFd) {}
  int arm() override {
    const auto now = std::chrono::steady_clock::now();
    if (now - armed_ >= std::chrono::milliseconds(1)) {
      itimerspec spec{};
      spec.it_value.tv_nsec = static_cast<long>(WorkerPool::kWriteWaitMs) * 1000000L;
      (void)::timerfd_settime(fd_, 0, &spec, nullptr);
      armed_ = now;
    }
    return fd_;
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point armed_{};
};

void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct WorkerPool::Worker {
  int ep = -1;       // the epoll set: sources, stop descriptors, wake
  int wake = -1;     // eventfd: the pool is closing
  int timer = -1;    // bounds the waits of writes
  std::thread thread;
  int index = 0;
  std::atomic<std::size_t> homed{0};  // groups whose lane 0 this worker carries
  std::atomic<std::size_t> flows{0};
  std::atomic<std::uint64_t> wakeups{0};
  // One batch per headroom in use, shared by every flow of the worker: a turn delivers its
  // whole batch before the next one is read, so no flow keeps frame memory of its own.
  std::vector<std::pair<std::size_t, std::unique_ptr<FrameBatch>>> batches;

  FrameBatch& batch(std::size_t headroom) {
    for (auto& [h, b] : batches) {
      if (h == headroom) return *b;
    }
    batches.emplace_back(headroom, std::make_unique<FrameBatch>(kBatchSlots, headroom));
    return *batches.back().second;
  }
  ~Worker() {
    for (int fd : {ep, wake, timer}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

FlowGroup::FlowGroup(int stopFd, std::vector<Flow> flows)
    : stopFd_(stopFd), flows_(std::move(flows)), worker_(flows_.size(), -1) {
  entries_.reserve(flows_.size() + 1);
  for (std::size_t i = 0; i < flows_.size(); ++i) entries_.push_back({this, &flows_[i], static_cast<int>(i)});
  entries_.push_back({this, nullptr, -1});
}

FlowGroup::~FlowGroup() {
  // A group is detached before it is dropped; this only guards against a running thread.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void FlowGroup::runOwnThread(std::size_t i) {
  (void)::pthread_setname_np(::pthread_self(), "fabric-port");
  Flow& f = flows_[i];
  FrameBatch batch(kBatchSlots, f.headroom);
  StopOnlyWait wait(stopFd_);
  pollfd p[2] = {{stopFd_, POLLIN, 0}, {f.fd, POLLIN, 0}};
  while (true) {
    p[0].revents = p[1].revents = 0;
    if (f.fd >= 0) {
      // A pollable source that no worker could take: wait for it here.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        f.ended(std::strerror(errno));
        break;
      }
      if (p[0].revents) return;
      if (p[1].revents & POLLNVAL) {
        f.ended(kPortNotSetUp);
        break;
      }
      if (!p[1].revents) continue;
    } else if (::poll(p, 1, 0) > 0) {
      return;  // the source bounds its own wait, so the stop request is seen between reads
    }
    if (Error err = f.step(batch, wait)) {
      f.ended(*err);
      break;
    }
  }
  WaitReadable(stopFd_);
}

unsigned UsableCpus() {
  // The daemon may be confined to a few cores (taskset, a cgroup's cpuset): workers beyond
  // those only take turns on the same cores.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(unsigned workers) : count_(workers ? workers : UsableCpus()) {}

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) {
    std::uint64_t one = 1;
    (void)!::write(w->wake, &one, sizeof one);
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

Error WorkerPool::startWorkers() {
  if (!workers_.empty()) return std::nullopt;
  std::vector<std::unique_ptr<Worker>> made;
  for (unsigned i = 0; i < count_; ++i) {
    auto w = std::make_unique<Worker>();
    w->index = static_cast<int>(i);
    w->ep = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (w->ep < 0 || w->wake < 0 || w->timer < 0) return fmt::format("forwarding worker: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake descriptor
    if (::epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev) != 0) {
      return fmt::format("forwarding worker: {}", std::strerror(errno));
    }
    made.push_back(std::move(w));
  }
  for (auto& w : made) {
    try {
      w->thread = std::thread(&WorkerPool::run, std::ref(*w));
    } catch (const std::system_error& e) {
      for (auto& s : made) {
        std::uint64_t one = 1;
        (void)!::write(s->wake, &one, sizeof one);
        if (s->thread.joinable()) s->thread.join();
      }
      return fmt::format("cannot start forwarding workers: {}", e.what());
    }
  }
  workers_ = std::move(made);
  return std::nullopt;
}

Error WorkerPool::attach(FlowGroup& group) {
  const bool pollable = std::any_of(group.flows_.begin(), group.flows_.end(), [](const Flow& f) { return f.fd >= 0; });
  if (pollable) {
    std::lock_guard lk(mu_);
    if (Error err = startWorkers()) return err;
    // Homes are counted rather than flows: the first flow of every link (its busiest direction
    // as often as not) then lands on each worker in turn.
    auto it = std::min_element(workers_.begin(), workers_.end(),
                               [](const auto& a, const auto& b) { return a->homed.load() < b->homed.load(); });
    const auto home = static_cast<std::size_t>(it - workers_.begin());
    const std::size_t lanes[2] = {home, (home + 1) % workers_.size()};
    (*it)->homed.fetch_add(1);
    group.home_ = static_cast<int>(home);
    epoll_event ev{};
    ev.events = EPOLLIN;
    for (std::size_t lane = 0; lane < 2; ++lane) {
      Worker& w = *workers_[lanes[lane]];
      if (lane == 1 && lanes[1] == lanes[0]) break;
      const bool used = std::any_of(group.flows_.begin(), group.flows_.end(), [lane](const Flow& f) {
        return f.fd >= 0 && static_cast<std::size_t>(f.lane != 0) == lane;
      });
      if (!used) continue;
      ev.data.ptr = &group.entries_.back();
      // Without the stop descriptor in its set the worker could not be told to let go: the
      // lane's flows then run on threads of their own.
      if (::epoll_ctl(w.ep, EPOLL_CTL_ADD, group.stopFd_, &ev) != 0) {
        KLOG_V(2, "forwarding: stop descriptor refused by a worker: {}", std::strerror(errno));
        continue;
      }
      group.stopIn_.push_back(w.index);
      for (std::size_t i = 0; i < group.flows_.size(); ++i) {
        const Flow& f = group.flows_[i];
        if (f.fd < 0 || (lanes[f.lane != 0] != lanes[lane])) continue;
        ev.data.ptr = &group.entries_[i];
        // A descriptor the set refuses (one already in it, one that cannot be polled this
        // way) is waited on by a thread of its own instead.
        if (::epoll_ctl(w.ep, EPOLL_CTL_ADD, f.fd, &ev) != 0) {
          KLOG_V(2, "forwarding: descriptor {} waited on by its own thread: {}", f.fd, std::strerror(errno));
          continue;
        }
        group.worker_[i] = w.index;
        w.flows.fetch_add(1);
      }
    }
    std::lock_guard glk(group.mu_);
    group.holding_ = group.stopIn_.size();
  }
  group.attached_.store(true, std::memory_order_release);
  try {
    for (std::size_t i = 0; i < group.flows_.size(); ++i) {
      if (group.worker_[i] < 0) group.threads_.emplace_back(&FlowGroup::runOwnThread, &group, i);
    }
  } catch (const std::system_error& e) {
    std::uint64_t one = 1;
    (void)!::write(group.stopFd_, &one, sizeof one);
    detach(group);
    return fmt::format("cannot start forwarding: {}", e.what());
  }
  return std::nullopt;
}

void WorkerPool::detach(FlowGroup& group) {
  if (!group.stopIn_.empty()) {
    std::unique_lock lk(group.mu_);
    group.cv_.wait(lk, [&group] { return group.holding_ == 0; });
  }
  if (group.home_ >= 0) workers_[static_cast<std::size_t>(group.home_)]->homed.fetch_sub(1);
  for (std::size_t i = 0; i < group.flows_.size(); ++i) {
    if (group.worker_[i] >= 0) workers_[static_cast<std::size_t>(group.worker_[i])]->flows.fetch_sub(1);
    group.worker_[i] = -1;
  }
  group.home_ = -1;
  group.stopIn_.clear();
  for (auto& t : group.threads_) t.join();
  group.threads_.clear();
}

std::uint64_t WorkerPool::wakeups() const {
  std::lock_guard lk(mu_);
  std::uint64_t n = 0;
  for (const auto& w : workers_) n += w->wakeups.load(std::memory_order_relaxed);
  return n;
}

std::vector<std::size_t> WorkerPool::load() const {
  std::lock_guard lk(mu_);
  std::vector<std::size_t> out;
  for (const auto& w : workers_) out.push_back(w->flows.load());
  return out;
}

void WorkerPool::run(Worker& w) {
  (void)::pthread_setname_np(::pthread_self(), "fabric-worker");
  std::vector<epoll_event> events(kEventsPerWait);
  std::vector<FlowGroup*> released;
  TimerWait wait(w.timer);
  bool closing = false;
  while (!closing) {
    int n = ::epoll_wait(w.ep, events.data(), kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing this worker carries can move any more; say so loudly once.
      log::Error("forwarding worker ended: {}", std::strerror(errno));
      return;
    }
    w.wakeups.fetch_add(1, std::memory_order_relaxed);
    // Each ready source gets one batch, in the order the set reports them; a source still
    // readable is reported again behind the others on the next wait. The records of the next
    // events are fetched ahead while this one's system calls run.
    auto entry = [&events](int i) { return static_cast<FlowGroup::Entry*>(events[static_cast<std::size_t>(i)].data.ptr); };
    for (int i = 0; i < n; ++i) {
      if (i + 2 < n) __builtin_prefetch(entry(i + 2));
      if (i + 1 < n) {
        if (const FlowGroup::Entry* next = entry(i + 1); next && next->flow) __builtin_prefetch(next->flow);
      }
      auto* e = entry(i);
      if (!e) {
        closing = true;
        continue;
      }
      if (e->index < 0) {
        // Stop: drop this worker's share of the group; its controller learns it after this
        // turn, since later events of this turn may still name the group's flows.
        FlowGroup& g = *e->group;
        while (!g.attached_.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::size_t k = 0; k < g.flows_.size(); ++k) {
          if (g.worker_[k] != w.index) continue;
          if (!g.entries_[k].ended) (void)::epoll_ctl(w.ep, EPOLL_CTL_DEL, g.flows_[k].fd, nullptr);
          g.entries_[k].dropped = 1;
        }
        (void)::epoll_ctl(w.ep, EPOLL_CTL_DEL, g.stopFd_, nullptr);
        released.push_back(&g);
        continue;
      }
      if (e->ended || e->dropped) continue;  // ended, or stopped earlier in this turn
      Flow& f = *e->flow;
      if (Error err = f.step(w.batch(f.headroom), wait)) {
        (void)::epoll_ctl(w.ep, EPOLL_CTL_DEL, f.fd, nullptr);
        e->ended = 1;
        f.ended(*err);
      }
    }
    for (FlowGroup* g : released) {
      // Notified under the lock: the group may be destroyed as soon as the waiter sees it.
      std::lock_guard lk(g->mu_);
      if (--g->holding_ == 0) g->cv_.notify_all();
    }
    released.clear();
  }
}

}  // namespace pkg::fabric
