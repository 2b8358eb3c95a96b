#include "pkg/shellgate/file_writer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace shellgate {

namespace {

constexpr int kWriterThreads = 2;

class Writers {
 public:
  Writers() {
    for (int i = 0; i < kWriterThreads; ++i) std::thread([this] { Run(); }).detach();  // for the life of the process
  }
  void Submit(std::shared_ptr<FileWriteJob> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::shared_ptr<FileWriteJob> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->Run();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FileWriteJob>> queue_;  // guarded by mu_
};

}  // namespace

FileWriteJob::FileWriteJob(int fd, std::string data)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), data_(std::move(data)) {}

FileWriteJob::~FileWriteJob() {
  if (fd_ >= 0) ::close(fd_);
  if (done_fd_ >= 0) ::close(done_fd_);
}

void FileWriteJob::Run() {
  std::size_t off = 0;
  while (off < data_.size()) {
    const ssize_t w = ::write(fd_, data_.data() + off, data_.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = w < 0 ? errno : EIO;
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(fd_);
  fd_ = -1;
  done_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(done_fd_, &one, sizeof one);
}

void SubmitFileWrite(std::shared_ptr<FileWriteJob> job) {
  // Never destroyed: its threads wait on it for the life of the process, and at exit nothing
  // may tear the queue down under them.
  static Writers* const writers = new Writers;
  writers->Submit(std::move(job));
}

}  // namespace shellgate
