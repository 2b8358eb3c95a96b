/*
 * Runs a service::Heartbeat on a local io_context with periods of a few milliseconds and checks
 * its counting, its rollback of failed ticks and its waiting for slow ones. Each test gives the
 * heartbeat a tick coroutine that records into the test's locals, then calls run_until, which
 * starts it, pumps the io_context from the test's thread, stops it and drains what is left. Ticks
 * and predicates share that one thread, so the locals need no lock.
 */
#include "service/heartbeat.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/models/models.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace oc = orvek_core;
using namespace std::chrono_literals;

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the path, so each relies on the previous TearDown having removed it.
    dir_ = fs::temp_directory_path() / ("heartbeat-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    db_ = std::make_unique<oc::db::DbHandler>((dir_ / "controller.db").string());
  }
  void TearDown() override {
    // The handler goes first, so the database is closed before its file is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  // Runs the heartbeat until `done` holds (or, bounded, a loaded machine gave up) and returns the
  // loop time it ran. Counts are checked against that time, not against a fixed span a busy
  // machine may not give the loop.
  std::chrono::steady_clock::duration run_until(service::Heartbeat& hb, const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + 20s;
    hb.start();
    while (!done() && std::chrono::steady_clock::now() < give_up) io_.run_one_for(50ms);
    const auto ran = std::chrono::steady_clock::now() - start;
    hb.stop();
    // A tick may still be suspended after stop(), and it refers to locals of the test. Draining
    // lets it finish before they and the heartbeat are destroyed.
    io_.run_for(2s);
    return ran;
  }

  asio::io_context io_;
  fs::path dir_;
  std::unique_ptr<oc::db::DbHandler> db_;
};

TEST_F(HeartbeatTest, TicksCountUpWithFreshSessions) {
  std::vector<std::int64_t> seen;
  service::Heartbeat hb(io_.get_executor(), *db_,
                        [&](oc::db::Session& s, std::int64_t count) -> oc::common::Awaitable<void> {
                          EXPECT_FALSE(s.has_changes());
                          seen.push_back(count);
                          co_return;
                        },
                        20ms);
  const auto ran = run_until(hb, [&] { return seen.size() >= 5; });
  ASSERT_GE(seen.size(), 5u);
  // At most one a period.
  EXPECT_LE(seen.size(), static_cast<std::size_t>(ran / 20ms) + 2);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(hb.count(), static_cast<std::int64_t>(seen.size()));
}

TEST_F(HeartbeatTest, FailingTickIsRolledBackAndTheLoopGoesOn) {
  std::string lab_id;
  service::Heartbeat hb(io_.get_executor(), *db_,
                        [&](oc::db::Session& s, std::int64_t count) -> oc::common::Awaitable<void> {
                          auto lab = oc::models::make<oc::models::Lab>();
                          lab->set_title("tick " + std::to_string(count));
                          // Added before the throw, so an odd tick leaves a pending row that only
                          // a rollback removes.
                          s.add(lab);
                          if (count % 2 == 1) throw oc::common::ValueError("odd tick");
                          co_return;
                        },
                        15ms);
  run_until(hb, [&] { return hb.count() >= 4; });
  ASSERT_GE(hb.count(), 4);
  // Failed ticks are counted too: at count 5, ticks 1, 3 and 5 failed, and (5 + 1) / 2 is 3.
  EXPECT_EQ(hb.failures(), (hb.count() + 1) / 2);
  // Only the even ticks' labs stayed; reopening the file shows what was committed.
  db_.reset();
  oc::db::DbHandler reopened((dir_ / "controller.db").string());
  auto s = reopened.db_session_cls()();
  for (const auto& lab : s.all<oc::models::Lab>()) {
    int n = std::stoi(lab->title().substr(5));
    EXPECT_EQ(n % 2, 0) << lab->title();
  }
  EXPECT_EQ(static_cast<std::int64_t>(s.all<oc::models::Lab>().size()), hb.count() / 2);
}

TEST_F(HeartbeatTest, SlowTickIsNeverOverlapped) {
  int running = 0;
  int most = 0;
  service::Heartbeat hb(io_.get_executor(), *db_,
                        [&](oc::db::Session&, std::int64_t) -> oc::common::Awaitable<void> {
                          ++running;
                          most = std::max(most, running);
                          // The wait suspends without blocking the thread, so the loop is free to
                          // start a second tick here; `running` would then reach 2 and `most`
                          // would keep it.
                          asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                          co_await t.async_wait(asio::use_awaitable);
                          --running;
                        },
                        10ms);
  const auto ran = run_until(hb, [&] { return hb.count() >= 3; });
  EXPECT_EQ(most, 1);
  // Each tick takes five periods; missed periods are not made up afterwards in a burst.
  EXPECT_GE(hb.count(), 3);
  EXPECT_LE(hb.count(), ran / 50ms + 1);
}

}  // namespace
