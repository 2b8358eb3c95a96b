#pragma once
// Writes uploaded file data off the session workers: a write that waits for a slow disk holds
// one of these threads, never the loop other users' menus and consoles are served on. A fixed
// pair of threads serves every upload of the process (they all end on the same disks anyway).
//
// A job owns what the writing thread touches: a duplicate of the file's descriptor (closed
// when the job is done) and the descriptor that says it is done (closed with the job). Its
// submitter may go away meanwhile, an upload cut short; the job then writes into the
// abandoned file and nobody looks.
#include <atomic>
#include <memory>
#include <string>

namespace shellgate {

class FileWriteJob {
 public:
  // Writes `data` at the position of `fd` (duplicated here). ok() is false when a descriptor
  // could not be made (errno set).
  FileWriteJob(int fd, std::string data);
  ~FileWriteJob();
  FileWriteJob(const FileWriteJob&) = delete;
  FileWriteJob& operator=(const FileWriteJob&) = delete;

  bool ok() const { return fd_ >= 0 && done_fd_ >= 0; }
  // Readable once the job is done.
  int done_fd() const { return done_fd_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  std::size_t size() const { return data_.size(); }
  // After done(): 0, or why not all of it was written.
  int error() const { return error_; }

  // On a writing thread.
  void Run();

 private:
  int fd_;
  int done_fd_;
  std::string data_;
  int error_ = 0;
  std::atomic<bool> done_{false};
};

// Queues the job for the writing threads.
void SubmitFileWrite(std::shared_ptr<FileWriteJob> job);

}  // namespace shellgate
