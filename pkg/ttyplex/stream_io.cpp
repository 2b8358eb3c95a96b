#include "pkg/ttyplex/stream_io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/ttyplex/channels.h"

namespace pkg::ttyplex {

struct StreamIO::State {
  explicit State(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}

  // Desired event mask, from the buffer bound and a waiting writer; call with `lock` held.
  int desiredLocked() const {
    return (paused ? 0 : kStreamReadable) | (wantWrite ? kStreamWritable : 0);
  }
  // Brings libvirt's event mask in line with the desired one; call with `io_mu` held.
  void applyLocked() {
    int want;
    {
      std::lock_guard lk(lock);
      want = desiredLocked();
    }
    if (!lv || !cbAdded || want == applied) return;
    if (Error e = lv->EventUpdateCallback(want)) {
      kit::log::Error("stream: update callback {}", *e);
      return;
    }
    applied = want;
  }

  void onEvent(int events) {
    std::lock_guard io(io_mu);
    if (!lv || errSeen.load()) return;
    if (events & kStreamWritable) {
      {
        std::lock_guard lk(lock);
        wantWrite = false;
      }
      writable.Notify();
    }
    if (events & (kStreamReadable | kStreamError | kStreamHangup)) {
      // Up to one receive buffer per event: a source that hands out less per receive (a
      // pseudo-terminal gives at most a page) is asked again while it has more.
      std::size_t got = 0;
      LibvirtStream::Io r;
      while (got < tempBuf.size()) {
        r = lv->Recv(std::span<char>(tempBuf).subspan(got));
        if (r.count <= 0) break;
        got += static_cast<std::size_t>(r.count);
      }
      std::lock_guard lk(lock);
      if (got > 0) {
        buffer.emplace_back(tempBuf.data(), got);
        total += got;
        if (total > kPauseAbove) paused = true;
      }
      // An end after some bytes is recorded too; Read hands out the bytes first.
      if (r.count == 0 || r.count == LibvirtStream::Io::kFailed) {
        errSeen = true;
        end = End{r.count == 0, r.count == 0 ? std::string() : r.error, false};
      }
      if (got > 0 || end) readable.Notify();
    }
    applyLocked();
  }

  std::stop_token stop;
  StreamIO::LoopRunner onLoop;

  // Serialises every call on the libvirt stream: the callback body, Write's sends, event
  // mask changes and Close, so a stream is never freed while another thread uses it.
  std::mutex io_mu;
  std::unique_ptr<LibvirtStream> lv;  // none after Close
  bool cbAdded = false;
  int applied = kStreamReadable;
  std::array<char, kChunk> tempBuf{};

  struct End {
    bool eof = true;
    std::string error;
    bool discard = false;  // a local close: what is buffered is not handed out
  };
  // Guards the data buffer and the end; taken after io_mu when both are held.
  mutable std::mutex lock;
  std::deque<std::string> buffer;  // one entry per receive, so reading never moves the rest
  std::size_t head = 0;            // bytes of the front entry read already
  std::size_t total = 0;           // bytes buffered and not read
  bool paused = false;
  bool wantWrite = false;
  std::optional<End> end;
  bool delivered = false;
  std::atomic<bool> errSeen{false};

  Waker readable;
  Waker writable;
  // Last member: destroyed first, so a running stop callback never sees a destroyed waker.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

StreamIO::StreamIO(std::shared_ptr<State> s) : s_(std::move(s)) {}

StreamIO::~StreamIO() {
  bool open;
  {
    std::lock_guard io(s_->io_mu);
    open = s_->lv != nullptr;
  }
  if (open) (void)Close();
}

Result<std::shared_ptr<StreamIO>> StreamIO::New(std::stop_token stop,
                                                const asio::any_io_executor& ex,
                                                std::unique_ptr<LibvirtStream> stream,
                                                LoopRunner onLoop) {
  // Not make_shared: a callback libvirt never frees holds only a weak reference, and with a
  // separate allocation that reference keeps just the control block.
  std::shared_ptr<State> s(new State(ex));
  s->stop = stop;
  s->onLoop = std::move(onLoop);
  s->lv = std::move(stream);
  // The callback shares the state; Close (or the destructor) removes it, which ends the sharing.
  std::weak_ptr<State> weak = s;
  if (Error e = s->lv->EventAddCallback(kStreamReadable, [weak](int ev) {
        if (auto st = weak.lock()) st->onEvent(ev);
      })) {
    (void)s->lv->Free();
    s->lv.reset();
    return Result<std::shared_ptr<StreamIO>>::Fail(*e);
  }
  s->cbAdded = true;
  State* raw = s.get();
  s->onStop.emplace(stop, std::function<void()>([raw] {
                      raw->readable.Notify();
                      raw->writable.Notify();
                    }));
  return std::shared_ptr<StreamIO>(new StreamIO(std::move(s)));
}

asio::awaitable<StreamIO::ReadResult> StreamIO::Read(std::span<char> buf) {
  State& s = *s_;
  for (;;) {
    ReadResult out;
    bool resume = false;
    bool got = false;
    {
      std::lock_guard lk(s.lock);
      const std::size_t avail = s.total;
      const bool handOut = avail > 0 && !(s.end && s.end->discard);
      if (!handOut && s.end) {
        if (!s.delivered && !s.end->eof) kit::log::Error("Read: {}", s.end->error);
        s.delivered = true;
        out.eof = s.end->eof;
        out.error = s.end->error;
        co_return out;
      }
      if (!handOut && s.stop.stop_requested()) {
        s.errSeen = true;
        s.end = State::End{true, "", true};
        s.delivered = true;
        out.eof = true;
        co_return out;
      }
      if (handOut && !buf.empty()) {
        while (out.n < buf.size() && !s.buffer.empty()) {
          const std::string& front = s.buffer.front();
          const std::size_t take = std::min(front.size() - s.head, buf.size() - out.n);
          std::memcpy(buf.data() + out.n, front.data() + s.head, take);
          out.n += take;
          s.head += take;
          if (s.head == front.size()) {
            s.buffer.pop_front();
            s.head = 0;
          }
        }
        s.total -= out.n;
        if (s.paused && s.total < kResumeBelow) {
          s.paused = false;
          resume = true;
        }
        got = true;
        KLOG_V(4, "Read: {} bytes '{}'", out.n, std::string_view(buf.data(), out.n));
      }
    }
    if (got) {
      if (resume) {
        std::lock_guard io(s.io_mu);
        s.applyLocked();
      }
      co_return out;
    }
    co_await s.readable.Wait();
  }
}

asio::awaitable<Result<std::size_t>> StreamIO::Write(std::span<const char> data) {
  State& s = *s_;
  std::size_t off = 0;
  while (off < data.size()) {
    LibvirtStream::Io r;
    {
      std::lock_guard io(s.io_mu);
      if (!s.lv) co_return Result<std::size_t>::Fail("stream closed");
      r = s.lv->Send(data.subspan(off));
      if (r.count == LibvirtStream::Io::kWouldBlock) {
        {
          std::lock_guard lk(s.lock);
          s.wantWrite = true;
        }
        s.applyLocked();
      }
    }
    if (r.count == LibvirtStream::Io::kWouldBlock) {
      if (s.stop.stop_requested()) co_return Result<std::size_t>::Fail("service stopping");
      co_await s.writable.Wait();
      continue;
    }
    if (r.count <= 0) co_return Result<std::size_t>::Fail(r.error.empty() ? "send failed" : r.error);
    const auto sent = static_cast<std::size_t>(r.count);
    KLOG_V(4, "Write: {} bytes\n{}", sent,
           kit::HexDump(std::string_view(data.data() + off, sent)));
    off += sent;
  }
  co_return off;
}

Error StreamIO::Close() {
  State& s = *s_;
  std::unique_ptr<LibvirtStream> lv;
  bool cbAdded;
  {
    std::lock_guard io(s.io_mu);
    if (!s.lv) {
      kit::log::Warning("Close: not closing twice");
      return Error{"already closed"};
    }
    lv = std::move(s.lv);
    cbAdded = std::exchange(s.cbAdded, false);
    std::lock_guard lk(s.lock);
    if (!s.end) s.end = State::End{true, "", true};
    s.end->discard = true;
    s.errSeen = true;
  }
  s.readable.Notify();
  s.writable.Notify();
  // From here on no call of ours touches the stream, so releasing it may wait for the loop.
  auto release = [lv = std::shared_ptr<LibvirtStream>(std::move(lv)), cbAdded] {
    if (cbAdded) {
      KLOG_V(4, "Close: removing callback");
      if (Error e = lv->EventRemoveCallback()) kit::log::Error("Close: removing callback {}", *e);
    }
    KLOG_V(4, "Close: finish lvstream");
    if (Error e = lv->Finish()) kit::log::Error("Close: Finish lvstream {}", *e);
    KLOG_V(4, "Close: free lvstream");
    if (Error e = lv->Free()) kit::log::Error("Close: Free lvstream {}", *e);
    KLOG_V(4, "Close: done");
  };
  if (s.onLoop) {
    s.onLoop(std::move(release));
  } else {
    release();
  }
  return Error{};
}

bool StreamIO::paused() const {
  std::lock_guard lk(s_->lock);
  return s_->paused;
}

std::size_t StreamIO::buffered() const {
  std::lock_guard lk(s_->lock);
  return s_->total;
}

}  // namespace pkg::ttyplex
