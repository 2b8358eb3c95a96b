#pragma once
// An io_context run by its own threads, for programs that use the network kit from plain
// threads (blocking dial, ReadSync/WriteSync) or want a small pool for their coroutines.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace pkg::net {

class IoThread {
 public:
  explicit IoThread(int threads = 1);
  ~IoThread();  // Stop()
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the context and joins the threads. Idempotent; not from one of its own threads.
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace pkg::net
