// The parse gate on one loop: claims within the budget at once, the rest in arrival order as
// memory comes back, a claim larger than the budget alone, a waiter that goes away leaves its
// place, and one waiter too many is refused.
#include "service/api/parse_gate.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "service/api/api_error.h"

namespace {

namespace asio = boost::asio;
using service::api::HttpError;
using service::api::ParseGate;

class ParseGateTest : public ::testing::Test {
 protected:
  // Starts a claim of `bytes` named `name`; once granted it is held in `held_[name]`.
  void start(const std::string& name, std::size_t bytes) {
    asio::co_spawn(
        *io_,
        [this, name, bytes]() -> asio::awaitable<void> {
          try {
            ParseGate::Claim claim = co_await gate_.claim(bytes);
            granted_.push_back(name);
            held_.emplace(name, std::move(claim));
          } catch (const HttpError& e) {
            refused_.push_back(name + " " + std::to_string(e.status()));
          }
        },
        asio::detached);
    run_ready();
  }
  void release(const std::string& name) {
    held_.erase(name);
    run_ready();
  }
  // Runs what is ready (the loop stops each time it runs out of work).
  void run_ready() {
    io_->restart();
    io_->poll();
  }

  // Declared in the order they must go: claims first, then the loop (and with it any waiting
  // coroutine), the gate last.
  ParseGate gate_{{.memory_budget = 100, .max_waiting = 2}};
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::vector<std::string> granted_, refused_;
  std::map<std::string, ParseGate::Claim> held_;
};

TEST_F(ParseGateTest, WaitersAreGrantedInArrivalOrder) {
  start("a", 60);
  start("b", 30);
  start("c", 50);  // does not fit: waits
  start("d", 5);   // would fit, but waits behind c
  EXPECT_EQ(granted_, (std::vector<std::string>{"a", "b"}));
  start("e", 1);  // a third waiter
  EXPECT_EQ(refused_, (std::vector<std::string>{"e 503"}));
  release("b");  // 60 claimed: c still does not fit
  EXPECT_EQ(granted_.size(), 2u);
  release("a");
  EXPECT_EQ(granted_, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(gate_.claimed(), 55u);
  release("c");
  release("d");
  EXPECT_EQ(gate_.claimed(), 0u);
}

TEST_F(ParseGateTest, AClaimOverTheBudgetRunsAlone) {
  start("small", 10);
  start("huge", 500);
  EXPECT_EQ(granted_, (std::vector<std::string>{"small"}));
  release("small");
  EXPECT_EQ(granted_, (std::vector<std::string>{"small", "huge"}));
  start("next", 1);
  EXPECT_EQ(granted_.size(), 2u);
  release("huge");
  EXPECT_EQ(granted_.back(), "next");
}

TEST_F(ParseGateTest, AWaiterThatGoesAwayLeavesItsPlace) {
  start("a", 90);
  start("b", 50);
  EXPECT_EQ(gate_.waiting(), 1u);
  // The loop goes with b still waiting: its coroutine is destroyed, and its place with it.
  io_.reset();
  EXPECT_EQ(gate_.waiting(), 0u);
  EXPECT_EQ(gate_.claimed(), 90u);
  held_.clear();
  EXPECT_EQ(gate_.claimed(), 0u);
}

}  // namespace
