// One link operation carried to the hosts of its ends.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

// Runs the link helpers in utils against two scripted hosts and reads back which calls each host
// received, which errors were logged and what the caller got. The fakes live as long as the
// fixture, so a test with several table rows clears their call logs before each row. Tests that
// need a host to fail queue the error on its script before the helper is run.
class LinkCallsTest : public ::testing::Test {
 protected:
  LinkCallsTest() {
    // The zone after the percent sign has a meaning only on the host that owns the interface, so
    // the other host must be given plain fe80::1.
    a_->server_address_value = "fe80::1%eth0";
    b_->server_address_value = "192.0.2.20";
  }
  template <class F>
  void run(F body) {
    // An io_context that ran out of work stays stopped until it is restarted, and the tests call
    // run once per table row.
    io_.restart();
    common::testing::run_loop(io_, std::move(body), "link call loop still busy");
  }

  asio::io_context io_;
  std::shared_ptr<FakeLldAccessor> a_ = std::make_shared<FakeLldAccessor>(io_.get_executor(), "a");
  std::shared_ptr<FakeLldAccessor> b_ = std::make_shared<FakeLldAccessor>(io_.get_executor(), "b");
  std::shared_ptr<models::Link> link_ = models::make<models::Link>();
};

// Each host is told the address of the other end. For the list b_, a_ the first call goes to b
// with fe80::1 and the second to a with 192.0.2.20. A lone host has no other end and gets a null
// remote, and an empty list makes no call.
TEST_F(LinkCallsTest, DefineGivesEachHostTheOtherAddressWithoutZone) {
  struct Case {
    LinkComputes computes;
    std::vector<std::string> remotes;  // per host, in list order
  };
  const Case cases[] = {
      {{a_}, {"none"}},
      {{a_, b_}, {"192.0.2.20", "fe80::1"}},
      {{b_, a_}, {"fe80::1", "192.0.2.20"}},
      {{}, {}},
  };
  for (const Case& k : cases) {
    a_->script().clear_calls();
    b_->script().clear_calls();
    run([&]() -> Awaitable<void> { co_await utils::define_link_on_computes(*link_, k.computes); });
    std::vector<std::string> got;
    for (const auto& c : k.computes) {
      auto f = std::static_pointer_cast<FakeLldAccessor>(c);
      ASSERT_EQ(f->script().calls().size(), 1U);
      const Dict& remote = f->script().calls()[0].args["remote"];
      // A null remote is written as "none", so that it can be compared in the same list as real
      // addresses.
      got.push_back(remote.is_null() ? "none" : remote.get<std::string>());
    }
    EXPECT_EQ(got, k.remotes);
  }
}

// After a refused define the link is undefined on both hosts, including one that was never asked
// to define it. In the first row a refuses, so b sees nothing but link.undefine. In the second row
// b refuses and a's undefine fails as well; b is still undefined, and the caller gets the define
// error, not the rollback's.
TEST_F(LinkCallsTest, DefineFailureRollsBackOnEveryHostAndRaisesTheDefineError) {
  struct Case {
    const char* name;
    bool fail_on_a;               // else on b
    bool undefine_fails_on_a;
    std::vector<std::string> a_calls, b_calls;
    std::vector<std::string> errors;
  };
  const std::string def_a = "Unable to define link %L on compute host a: (LLDError) define refused";
  const std::string def_b = "Unable to define link %L on compute host b: (LLDError) define refused";
  const std::string wipe_a = "Unable to wipe link %L on compute host a: (LLDConnectionError) gone";
  const Case cases[] = {
      {"first host fails", true, false, {"link.define", "link.undefine"}, {"link.undefine"}, {def_a}},
      {"second host fails, rollback fails on the first", false, true,
       {"link.define", "link.undefine"}, {"link.define", "link.undefine"}, {def_b, wipe_a}},
  };
  for (const Case& k : cases) {
    a_->script().clear_calls();
    b_->script().clear_calls();
    (k.fail_on_a ? a_ : b_)->script().push_error("link.define", common::LLDError("define refused"));
    if (k.undefine_fails_on_a) a_->script().push_error("link.undefine", common::LLDConnectionError("gone"));
    LogCapture cap;
    std::string raised;
    run([&]() -> Awaitable<void> {
      try {
        const LinkComputes both{a_, b_};
        co_await utils::define_link_on_computes(*link_, both);
      } catch (const common::LLDError& e) {
        raised = std::string(e.name()) + ": " + e.what();
      }
    });
    EXPECT_EQ(raised, "LLDError: define refused") << k.name;
    EXPECT_EQ(a_->script().methods(), k.a_calls) << k.name;
    EXPECT_EQ(b_->script().methods(), k.b_calls) << k.name;
    std::vector<std::string> expected;
    // The link's id is known only at run time, so the table holds %L in its place. The loop copies
    // each text because replace changes it.
    for (auto e : k.errors) expected.push_back(e.replace(e.find("%L"), 2, link_->id()));
    EXPECT_EQ(cap.messages(LogLevel::kError), expected) << k.name;
  }
}

// Stopping carries on past a failing host and hands back the last failure instead of throwing it,
// while undefining only logs. When both hosts fail, the returned message is "b refused" and four
// error lines appear, two from each operation.
TEST_F(LinkCallsTest, StopReturnsTheLastFailureAndUndefineOnlyLogs) {
  struct Case {
    const char* name;
    LinkComputes computes;
    bool a_fails, b_fails;
    std::string returned;  // message of the returned failure, empty: none
    std::size_t lines;
  };
  const Case cases[] = {
      {"both fail: the second host's error", {a_, b_}, true, true, "b refused", 2},
      {"first fails", {a_, b_}, true, false, "a refused", 1},
      {"empty entry skipped silently", {nullptr, b_}, false, false, "", 0},
      {"empty list", {}, false, false, "", 0},
      {"empty entries only", {nullptr, nullptr}, false, false, "", 0},
  };
  for (const Case& k : cases) {
    for (auto* f : {a_.get(), b_.get()}) f->script().clear_calls();
    // One error is queued for each operation, because the coroutine below runs the stop and then
    // the undefine on the same hosts.
    if (k.a_fails) {
      a_->script().push_error("link.stop", common::LLDError("a refused"));
      a_->script().push_error("link.undefine", common::LLDError("a refused"));
    }
    if (k.b_fails) {
      b_->script().push_error("link.stop", common::LLDError("b refused"));
      b_->script().push_error("link.undefine", common::LLDError("b refused"));
    }
    LogCapture cap;
    std::exception_ptr failure;
    run([&]() -> Awaitable<void> {
      failure = co_await utils::stop_link_on_computes(k.computes, *link_);
      co_await utils::undefine_link_on_computes(k.computes, *link_);
    });
    std::string returned;
    if (failure) {
      // An exception_ptr cannot be inspected directly, so it is thrown again to read its message.
      try {
        std::rethrow_exception(failure);
      } catch (const common::LLDError& e) {
        returned = e.what();
      }
    }
    EXPECT_EQ(returned, k.returned) << k.name;
    // One stop line and one wipe line per failing host.
    EXPECT_EQ(cap.messages(LogLevel::kError).size(), 2 * k.lines) << k.name;
    for (const auto& c : k.computes) {
      if (!c) continue;
      EXPECT_EQ(std::static_pointer_cast<FakeLldAccessor>(c)->script().methods(),
                (std::vector<std::string>{"link.stop", "link.undefine"}))
          << k.name;
    }
  }
  // Checks the exact stop line, which the table above only counts. The returned failure is dropped
  // here on purpose: the line is logged all the same.
  LogCapture cap;
  a_->script().clear_calls();
  a_->script().push_error("link.stop", common::LLDError("late"));
  const LinkComputes one{a_};
  run([&]() -> Awaitable<void> { co_await utils::stop_link_on_computes(one, *link_); });
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to stop link " + link_->id() +
                                     " on compute host a: (LLDError) late"});
}

// A cancelled caller leaves at once: no line, no rollback, no further host.
TEST_F(LinkCallsTest, CancellationPassesThroughWithoutRollback) {
  // The gate holds the define on the first host, so that the cancellation hits a call already
  // under way.
  auto& gate = a_->script().gate("link.define");
  LogCapture cap;
  bool cancelled = false;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    const LinkComputes both{a_, b_};
    // Spawned separately because the test has to go on running beside it to emit the signal. The
    // handler writes to cancelled by reference and the slot belongs to signal, so both must
    // outlive the operation.
    asio::co_spawn(ex, utils::define_link_on_computes(*link_, both),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     cancelled = e && common::is_cancellation(e);
                   }));
    // Without this wait the signal could come before the host was called, and the expected single
    // link.define would be missing.
    co_await gate.wait_arrived(1);
    signal.emit(asio::cancellation_type::terminal);
    // Gives the loop a few turns, so that the cancelled operation can finish while signal still
    // exists.
    co_await common::testing::yield_loop(5);
  });
  EXPECT_TRUE(cancelled);
  // No link.undefine follows on the first host, and the second is never called: cancellation is
  // not handled like a refused define.
  EXPECT_EQ(a_->script().methods(), std::vector<std::string>{"link.define"});
  EXPECT_TRUE(b_->script().calls().empty());
  EXPECT_TRUE(cap.messages(LogLevel::kError).empty());
}

}  // namespace
}  // namespace orvek_core::controller
