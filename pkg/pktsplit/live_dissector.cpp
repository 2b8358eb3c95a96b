/*
 * Runs one child process per capture and turns its output into messages on a shared SummaryQueue.
 * Feed puts bytes on a pending list, a writer thread sends them to the child's stdin, and a reader
 * thread cuts stdout into packets, encodes each as JSON and queues it behind the raw key. Both
 * threads are detached and share a Run, whose mutex guards the pending list and the flags
 * input_closed, cut and ended. Pressure travels backwards: a full queue stops the reader, the
 * child's pipes fill, the writer stalls, and pending grows until Feed cuts the run off.
 */
#include "pkg/pktsplit/live_dissector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "pkg/kit/child_process.h"
#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/kit/rate_limit.h"
#include "pkg/kit/signals.h"
#include "pkg/pktsplit/dissection.h"

namespace pkg::pktsplit {

namespace log = pkg::kit::log;
using pkg::kit::Uuid;

// Closing wins over free space: a producer waiting on a full queue wakes, drops its message and
// gets false.
bool SummaryQueue::Push(std::string msg) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
  if (closed_) return false;
  q_.push_back(std::move(msg));
  not_empty_.notify_one();
  return true;
}

// Close does not discard what is queued: with two messages left, the next two calls return them
// and the third gives nullopt at once, without waiting for the deadline.
std::optional<std::string> SummaryQueue::Pop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!not_empty_.wait_until(lock, deadline, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
  if (q_.empty()) return std::nullopt;
  std::string m = std::move(q_.front());
  q_.pop_front();
  not_full_.notify_one();
  return m;
}

void SummaryQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

std::size_t SummaryQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

// The shared state of one dissector run, kept alive by its two threads and its handle.
struct LiveDissectors::Run {
  // Limit for joining payloads in WriterLoop; a single larger payload is still taken whole.
  static constexpr std::size_t kMaxWrite = 256 << 10;

  // Keeps the LiveDissectors, and with it the queue and the stop function, alive until the run is
  // over, even if its other owners have let go.
  std::shared_ptr<LiveDissectors> owner;
  Uuid key;
  std::unique_ptr<pkg::kit::ChildProcess> child;
  int wake = -1;  // eventfd: tells a writer stuck on a full pipe to look at the flags

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;
  // Counts what is in pending only; a chunk the writer has taken out no longer weighs against
  // buffer_bytes.
  std::size_t pending_bytes = 0;
  bool input_closed = false;  // no more input will come
  bool cut = false;           // cut off: drop what is pending, close the input now
  bool ended = false;         // the dissector's output has ended

  ~Run() {
    if (wake >= 0) ::close(wake);
  }

  // The writer can sleep in two places, on cv in WriterLoop or in poll in WriteOut, so both are
  // signalled. Callers set their flag first, under mu, and the writer empties the eventfd before
  // it looks at the flags, so it cannot miss one.
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    cv.notify_all();
  }

  // Does not wait for the child. With buffer_bytes at 1000 and 900 pending, 100 more bytes just
  // fit, while 101 set cut and discard the 900 too. The flag is not reset, so later calls return
  // at the first check.
  void Feed(std::string_view bytes) {
    std::lock_guard lock(mu);
    if (input_closed || cut || ended) return;
    if (pending_bytes + bytes.size() > owner->opts_.buffer_bytes) {
      cut = true;
      pending.clear();
      pending_bytes = 0;
      log::Warning("dissector of {} is more than {} bytes behind: live summaries of this capture end here",
                   key.String(), owner->opts_.buffer_bytes);
      Wake();
      return;
    }
    pending.emplace_back(bytes);
    pending_bytes += bytes.size();
    cv.notify_all();
  }

  // Leaves pending alone: the writer drains it before closing stdin, unlike after a cut.
  void CloseInput() {
    std::lock_guard lock(mu);
    input_closed = true;
    Wake();
  }

  // Writes one buffer whole unless the run is cut off or the dissector has gone.
  bool WriteOut(std::string_view data) {
    const int fd = child->stdin_fd();
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;  // EPIPE: the dissector has ended
      // Stdin is non-blocking, so a full pipe leads here instead of hanging in write, and the wait
      // covers the wake descriptor too. A wake-up from CloseInput sets neither cut nor ended, so
      // writing then goes on.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
        std::lock_guard lock(mu);
        if (cut || ended) return false;
      }
    }
    return true;
  }

  void WriterLoop() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return cut || ended || input_closed || !pending.empty(); });
        if (cut || ended || pending.empty()) break;  // closed and drained, or given up
        // One write for what has gathered: a payload per write would cost the dissector a
        // wake-up per packet.
        chunk = std::move(pending.front());
        pending.pop_front();
        // With 200 KiB taken, a 50 KiB payload is joined, but a 60 KiB one would make 260 and
        // stays for the next round.
        while (!pending.empty() && chunk.size() + pending.front().size() <= kMaxWrite) {
          chunk += pending.front();
          pending.pop_front();
        }
        pending_bytes -= chunk.size();
      }
      if (!WriteOut(chunk)) {
        std::lock_guard lock(mu);
        pending.clear();
        pending_bytes = 0;
        ended = true;  // later payloads reach the file only
        break;
      }
    }
    // Reached on every way out of the loop: end of file on stdin tells the child that its input is
    // complete.
    child->CloseStdin();
  }

  void ReaderLoop() {
    const std::string raw_key = key.Raw();
    PsmlCutter cutter;
    log::RateLimitedLine bad_packet(log::Severity::kError);
    std::vector<char> buf(131072);
    bool done = false;
    SummaryQueue& queue = *owner->queue_;
    while (!done) {
      ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log::Warning("EOF closing: read: {}/{}", n < 0 ? 0 : n, n < 0 ? std::strerror(errno) : "EOF");
        done = true;
        n = 0;
      }
      KLOG_V(3, "read {} from tshark", n);
      cutter.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (n > 0 && log::V(4))
        log::Info("Hexdump of packet:\n{}", pkg::kit::HexDump(std::string_view(buf.data(), static_cast<std::size_t>(n))));
      int rounds = 0;
      while (auto packet = cutter.Next()) {
        ++rounds;
        std::string err;
        auto json = PsmlDecodeToJSON(*packet, err);
        if (!json) {
          bad_packet("can't decode packet: {}", err);
          continue;
        }
        std::string msg = raw_key + *json;
        KLOG_V(4, "packet: {}", msg);
        // Waits while the queue is full, which also stops reading from the child. Once the queue
        // is closed the message is dropped, but the loop still empties stdout so that the child
        // can finish.
        queue.Push(std::move(msg));
      }
      KLOG_V(3, "rounds done: {}", rounds);
      KLOG_V(3, "psmlReader data len {}, done: {}", cutter.buffered(), done ? "true" : "false");
    }
    KLOG_V(3, "remaining data: {}", cutter.rest());
    KLOG_V(3, "data drained");
    log::Info("TSHARK reader closing (2-3)");
    bad_packet.Flush("can't decode packet: ");
    child->CloseStdout();
    {
      std::lock_guard lock(mu);
      // Must come before Wait: a child that closed its output may still be waiting for input, and
      // this flag gets the writer to close stdin.
      ended = true;
      Wake();
    }
    // The waiter's part: the process, then the marker, then the stop request.
    auto st = child->Wait();
    if (!st.ok()) log::Error("Error with tshark: {}", st.Text());
    queue.Push(raw_key);
    log::Info("TSHARK process terminated (3-3)");
    owner->stop_(key);
    {
      // Locked although live_ is atomic: otherwise the decrement and notify could fall between
      // WaitIdle's check and its sleep, and the wake-up would be lost.
      std::lock_guard lock(owner->idle_mu_);
      owner->live_.fetch_sub(1);
    }
    owner->idle_cv_.notify_all();
  }
};

namespace {

// The caller's end of a run. Dropping it closes the input but neither kills the child nor waits
// for it, as the two threads hold the Run themselves.
class Handle : public Dissector {
 public:
  explicit Handle(std::shared_ptr<LiveDissectors::Run> run) : run_(std::move(run)) {}
  ~Handle() override { run_->CloseInput(); }
  void Feed(std::string_view bytes) override { run_->Feed(bytes); }
  void CloseInput() override { run_->CloseInput(); }

 private:
  std::shared_ptr<LiveDissectors::Run> run_;
};

}  // namespace

LiveDissectors::LiveDissectors(DissectorOptions opts, std::shared_ptr<SummaryQueue> queue, StopFn stop)
    : opts_(std::move(opts)), queue_(std::move(queue)), stop_(std::move(stop)) {
  // A dissector that ends early must turn our next write into an error, not a signal.
  pkg::kit::IgnoreSigpipe();
}

// The object must be owned by a shared_ptr, as shared_from_this requires. A slot is reserved
// before anything is started; release returns it on failure, and after a successful start
// ReaderLoop does.
std::unique_ptr<Dissector> LiveDissectors::Start(const Uuid& key, std::string& error) {
  {
    // Check and increment form one step: with max_live at 256 and 255 running, two simultaneous
    // callers cannot both get in.
    std::lock_guard lock(idle_mu_);
    if (live_.load() >= opts_.max_live) {
      error = fmt::format("too many live dissectors ({})", opts_.max_live);
      return nullptr;
    }
    live_.fetch_add(1);
  }
  auto release = [&] {
    {
      std::lock_guard lock(idle_mu_);
      live_.fetch_sub(1);
    }
    idle_cv_.notify_all();
  };
  auto run = std::make_shared<Run>();
  run->owner = shared_from_this();
  run->key = key;
  run->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wake < 0) {
    error = fmt::format("eventfd: {}", std::strerror(errno));
    release();
    return nullptr;
  }
  pkg::kit::ChildOptions co;
  co.program = opts_.program;
  co.args = opts_.args;
  co.uid = opts_.uid;
  co.gid = opts_.gid;
  co.env = opts_.env;
  run->child = pkg::kit::ChildProcess::Start(co, error);
  if (!run->child) {
    release();
    return nullptr;
  }
  ::fcntl(run->child->stdin_fd(), F_SETFL, ::fcntl(run->child->stdin_fd(), F_GETFL) | O_NONBLOCK);
  std::thread([run] { run->WriterLoop(); }).detach();
  std::thread([run] { run->ReaderLoop(); }).detach();
  return std::make_unique<Handle>(run);
}

bool LiveDissectors::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(idle_mu_);
  return idle_cv_.wait_until(lock, deadline, [&] { return live_.load() == 0; });
}

}  // namespace pkg::pktsplit
