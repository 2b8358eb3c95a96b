#pragma once
// The bound on request bodies being read off the loop: every parse first claims the memory its
// document may take, all claims together stay within `memory_budget`, and a parse that does not
// fit waits, in arrival order, until enough is given back. At most `max_waiting` wait; one more
// is refused with 503 instead of growing the queue. A claim larger than the whole budget waits
// until nothing else runs and then runs alone.
//
// Used on the controller loop only (claims are taken and given back there, whatever thread the
// parse itself runs on): nothing is locked.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvek_core/common/async.h"

namespace service::api {

class ParseGate {
 public:
  struct Options {
    std::size_t memory_budget = std::size_t{256} << 20;
    std::size_t max_waiting = 8;
  };

  // Memory granted to one parse, given back when it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

   private:
    friend class ParseGate;
    Claim(ParseGate* gate, std::size_t bytes) : gate_(gate), bytes_(bytes) {}
    ParseGate* gate_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ParseGate(Options options) : opts_(options) {}
  ParseGate() : ParseGate(Options{}) {}
  ParseGate(const ParseGate&) = delete;
  ParseGate& operator=(const ParseGate&) = delete;

  // Waits until `bytes` fit; HttpError 503 when `max_waiting` parses wait already.
  orvek_core::common::Awaitable<Claim> claim(std::size_t bytes);

  std::size_t claimed() const noexcept { return claimed_; }
  std::size_t waiting() const noexcept { return waiting_.size(); }

  // The memory a parse of `body_bytes` may take, claimed for it: the document's values cost
  // several times their text (a few bytes of text become a value with its own allocation and
  // an ordered mapping entry), and the readers' own bounds limit it however the text is made.
  static std::size_t claim_for_body(std::size_t body_bytes) noexcept;

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, std::size_t b)
        : timer(ex, std::chrono::steady_clock::time_point::max()), bytes(b) {}
    boost::asio::steady_timer timer;  // cancelled when granted; never expires by itself
    std::size_t bytes;
    bool granted = false;
  };
  bool fits(std::size_t bytes) const noexcept;
  void give_back(std::size_t bytes);
  void grant_waiting();

  Options opts_;
  std::size_t claimed_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace service::api
