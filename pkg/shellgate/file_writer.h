#pragma once
// Writes uploaded file data off the session workers: a write that waits for a slow disk holds
// one of these threads, never the loop other users' menus and consoles are served on. A fixed
// pair of threads serves every upload of the process (they all end on the same disks anyway).
//
// One FileWriter per upload, made and driven by its owner on one session worker, one slice of
// data at a time. While a slice is out the writing thread shares the writer, and what the
// thread touches is the writer's own: a duplicate of the file's descriptor (closed when the
// slice is done) and the slice. The descriptor that says a slice is done is made once, with
// the writer, so the number the worker watches stays this upload's for the upload's whole
// life and is never closed under a watch.
//
// An owner that goes away with a slice out (the upload cut short) calls Cancel: no write
// starts after it (one already inside the kernel ends first), and the writer goes with its
// descriptors when the thread lets go of it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shellgate {

// The most one write call takes of a slice: a cancelled writer stops within one step.
inline constexpr std::size_t kFileWriteStep = 64 * 1024;

class FileWriter : public std::enable_shared_from_this<FileWriter> {
 public:
  // Made with std::make_shared; ok() is false when its done descriptor could not be made.
  FileWriter();
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool ok() const { return done_fd_ >= 0; }
  // Readable while a slice is done and not yet collected.
  int done_fd() const { return done_fd_; }
  // A slice has been started and not yet collected.
  bool busy() const { return busy_; }

  // Starts writing `data` to `fd` (duplicated here) on a writing thread: at offset `at`, or
  // without it at the file's position. Only when ok() and not busy(). False with errno set
  // when `fd` could not be duplicated.
  bool Start(int fd, std::string data, std::optional<std::uint64_t> at = std::nullopt);

  struct Outcome {
    std::size_t size = 0;  // the slice's size
    int error = 0;         // 0, or why not all of it was written
  };
  // The slice's outcome once it is done (and the writer free again); nullopt while it is out.
  std::optional<Outcome> Collect();

  // No write starts after this; for an owner that leaves with a slice out.
  void Cancel() { cancelled_.store(true, std::memory_order_release); }

 private:
  friend class WritingThreads;
  void Run();  // on a writing thread

  const int done_fd_;
  bool busy_ = false;  // owner's side only
  std::atomic<bool> cancelled_{false};
  std::mutex done_mu_;
  bool done_ = false;  // guarded by done_mu_, with the signal on done_fd_
  // Handed to the writing thread with the slice, and back with done_.
  int fd_ = -1;
  std::optional<std::uint64_t> at_;
  std::string data_;
  Outcome outcome_;
};

}  // namespace shellgate
