#include "pkg/shellgate/file_writer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace shellgate {

namespace {

constexpr int kWriterThreads = 2;

}  // namespace

class WritingThreads {
 public:
  static WritingThreads& Get() {
    // Never destroyed: its threads wait on it for the life of the process, and at exit nothing
    // may tear the queue down under them.
    static WritingThreads* const threads = new WritingThreads;
    return *threads;
  }
  void Submit(std::shared_ptr<FileWriter> w) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(w));
    }
    cv_.notify_one();
  }

 private:
  WritingThreads() {
    for (int i = 0; i < kWriterThreads; ++i) std::thread([this] { Loop(); }).detach();  // for the life of the process
  }
  void Loop() {
    for (;;) {
      std::shared_ptr<FileWriter> w;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        w = std::move(queue_.front());
        queue_.pop_front();
      }
      w->Run();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FileWriter>> queue_;  // guarded by mu_
};

FileWriter::FileWriter() : done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);  // a slice never started
  if (done_fd_ >= 0) ::close(done_fd_);
}

bool FileWriter::Start(int fd, std::string data, std::optional<std::uint64_t> at) {
  if (!ok() || busy_) {
    errno = EBUSY;
    return false;
  }
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return false;
  at_ = at;
  data_ = std::move(data);
  outcome_ = Outcome{.size = data_.size(), .error = 0};
  busy_ = true;
  WritingThreads::Get().Submit(shared_from_this());  // the queue's lock hands the slice over
  return true;
}

void FileWriter::Run() {
  std::size_t off = 0;
  int error = 0;
  while (off < data_.size()) {
    if (cancelled_.load(std::memory_order_acquire)) {
      error = ECANCELED;
      break;
    }
    const std::size_t step = std::min(kFileWriteStep, data_.size() - off);
    const ssize_t w = at_ ? ::pwrite(fd_, data_.data() + off, step, static_cast<off_t>(*at_ + off))
                          : ::write(fd_, data_.data() + off, step);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : EIO;
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(fd_);
  fd_ = -1;
  std::string().swap(data_);  // an idle upload holds no slice
  outcome_.error = error;
  // Flag and signal together: an owner that sees the one finds the other, so it drains the
  // signal of this slice, never one that comes late and wakes it while the next is out.
  std::lock_guard lock(done_mu_);
  done_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(done_fd_, &one, sizeof one);
}

std::optional<FileWriter::Outcome> FileWriter::Collect() {
  if (!busy_) return std::nullopt;
  std::lock_guard lock(done_mu_);
  if (!done_) return std::nullopt;
  // Drained: the descriptor is readable again only when the next slice is done.
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(done_fd_, &v, sizeof v);
  done_ = false;
  busy_ = false;
  return outcome_;
}

}  // namespace shellgate
