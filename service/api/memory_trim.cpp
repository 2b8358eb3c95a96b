#include "service/api/memory_trim.h"

#include <malloc.h>

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace service::api {

void MemoryTrimmer::request() {
  if (scheduled_.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(pool_, delay_);
  timer->async_wait([this, timer](const boost::system::error_code&) {
    // Cleared first: what is freed while this trim runs asks for the next one.
    scheduled_ = false;
    ::malloc_trim(0);
    ++trims_;
  });
}

}  // namespace service::api
