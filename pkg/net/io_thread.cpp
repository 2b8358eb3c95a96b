/*
 * Keeps an io_context running on its own threads: the work guard stops run() from returning while
 * idle, and Stop() ends it without waiting for queued tasks.
 */
#include "pkg/net/io_thread.h"

#include "pkg/kit/log.h"

namespace pkg::net {

IoThread::IoThread(int threads) : io_(threads > 0 ? threads : 1), guard_(io_.get_executor()) {
  for (int i = 0; i < (threads > 0 ? threads : 1); ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // run() may be called again after an exception without a restart, so a failing task does
          // not cost its thread.
          io_.run();
          return;
        } catch (const std::exception& e) {
          pkg::kit::log::Error("io thread task failed: {}", e.what());
        }
      }
    });
  }
}

IoThread::~IoThread() { Stop(); }

void IoThread::Stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace pkg::net
