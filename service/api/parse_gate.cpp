#include "service/api/parse_gate.h"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/api/api_error.h"

namespace service::api {

namespace asio = boost::asio;

namespace {

// What one parsed byte of a document's text may grow to in memory: measured on exported labs
// (JSON and YAML, ordered mappings) at 4 to 6 times; the rest is room for short values.
constexpr std::size_t kParseBytesPerBodyByte = 8;
constexpr std::size_t kParseClaimFloor = std::size_t{1} << 20;

}  // namespace

ParseGate::Claim::Claim(Claim&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ParseGate::Claim& ParseGate::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->give_back(bytes_);
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ParseGate::Claim::~Claim() {
  if (gate_ != nullptr) gate_->give_back(bytes_);
}

std::size_t ParseGate::claim_for_body(std::size_t body_bytes) noexcept {
  return kParseClaimFloor + body_bytes * kParseBytesPerBodyByte;
}

bool ParseGate::fits(std::size_t bytes) const noexcept {
  return claimed_ == 0 || bytes <= opts_.memory_budget - std::min(claimed_, opts_.memory_budget);
}

void ParseGate::grant_waiting() {
  while (!waiting_.empty() && fits(waiting_.front()->bytes)) {
    std::shared_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    claimed_ += next->bytes;
    next->granted = true;
    next->timer.cancel();
  }
}

void ParseGate::give_back(std::size_t bytes) {
  claimed_ -= bytes;
  grant_waiting();
}

orvek_core::common::Awaitable<ParseGate::Claim> ParseGate::claim(std::size_t bytes) {
  if (waiting_.empty() && fits(bytes)) {
    claimed_ += bytes;
    co_return Claim(this, bytes);
  }
  if (waiting_.size() >= opts_.max_waiting)
    throw HttpError(503, "Too many request bodies are being read; try again");
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes);
  waiting_.push_back(waiter);
  // Should the coroutine end while it waits (its loop stopped), its place is left, or the memory
  // granted meanwhile given back.
  struct Place {
    ParseGate* gate;
    std::shared_ptr<Waiter> waiter;
    bool kept = false;
    ~Place() {
      if (kept) return;
      if (waiter->granted) {
        gate->give_back(waiter->bytes);
      } else {
        std::erase(gate->waiting_, waiter);
        gate->grant_waiting();  // it may have held up the queue
      }
    }
  } place{this, waiter};
  boost::system::error_code ec;
  while (!waiter->granted) co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  place.kept = true;
  co_return Claim(this, bytes);
}

}  // namespace service::api
