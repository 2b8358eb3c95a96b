#include "orvek_core/system_admin/login_gate.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_management.h"

namespace {

namespace asio = boost::asio;
using namespace orvek_core::system_admin;
using namespace orvek_core::system_admin::testing;
using namespace std::chrono_literals;

// Logins that hold their turn for one loop pass each, recording the order in which turns come.
struct TurnRecorder {
  asio::io_context io;
  LoginGate gate;
  std::vector<std::string> order;
  int busy = 0;

  explicit TurnRecorder(LoginGateOptions o) : gate(std::move(o)) {}
  void login(std::string source, std::string account, std::string name) {
    asio::co_spawn(
        io,
        [this, source, account, name]() -> orvek_core::common::Awaitable<void> {
          try {
            auto ticket = co_await gate.enter(source, account);
            order.push_back(name);
            // The hash: a few passes of the loop, so that everybody else queues meanwhile.
            for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
          } catch (const LoginsBusy&) {
            ++busy;
          }
        },
        asio::detached);
  }
};

TEST(LoginGate, SourcesAndAccountsTakeTurnsAndFloodsMeetTheirOwnBounds) {
  TurnRecorder r({.concurrent = 1, .per_account = 4, .per_source = 6});
  // A flooding source: four logins on one account (the fifth is refused), two on another
  // (refused past the source's six); then one login from another source.
  for (int i = 0; i < 5; ++i) r.login("198.51.100.9", "guessed", "flood-" + std::to_string(i));
  for (int i = 0; i < 3; ++i) r.login("198.51.100.9", "other", "other-" + std::to_string(i));
  r.login("192.0.2.10", "alice", "alice");
  r.io.run();
  EXPECT_EQ(r.busy, 2);
  // The first flood login had the pool free and the flood's next was waiting before alice; from
  // then on sources alternate, and within the flooding source its two accounts alternate.
  const std::vector<std::string> want = {"flood-0", "flood-1", "alice", "other-0", "flood-2", "other-1", "flood-3"};
  EXPECT_EQ(r.order, want);
  EXPECT_EQ(r.gate.held(), 0u);
  EXPECT_EQ(r.gate.hashing(), 0u);
  EXPECT_EQ(r.gate.waiting(), 0u);
}

TEST(LoginGate, FailuresAreDelayedBySourceAndAccountAndSuccessIsNot) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  LoginGate gate({.free_failures = 2, .base_delay = 100ms, .max_delay = 800ms, .failure_window = 60s,
                  .clock = [&t] { return t; }});
  const struct {
    const char* source;
    const char* account;
    std::chrono::milliseconds delay;
  } steps[] = {
      {"203.0.113.5", "alice", 0ms},   {"203.0.113.5", "alice", 0ms},   {"203.0.113.5", "alice", 100ms},
      {"203.0.113.5", "bob", 200ms},   {"203.0.113.5", "carol", 400ms}, {"203.0.113.5", "dave", 800ms},
      {"203.0.113.5", "erin", 800ms},
      // Another source on an account that failed three times: the account's count applies.
      {"192.0.2.44", "alice", 200ms},
      // A fresh source and account: nothing.
      {"192.0.2.45", "frank", 0ms},
  };
  for (const auto& s : steps) EXPECT_EQ(gate.failed(s.source, s.account), s.delay) << s.source << " " << s.account;
  // A success forgives the source's failures, not those of the accounts it tried.
  gate.succeeded("203.0.113.5");
  EXPECT_EQ(gate.failed("203.0.113.5", "grace"), 0ms);
  EXPECT_EQ(gate.failed("203.0.113.5", "alice"), 400ms);
  // Failures older than the window no longer count.
  t += 61s;
  EXPECT_EQ(gate.failed("203.0.113.5", "alice"), 0ms);
}

TEST(LoginGate, TrackedFailuresStayBounded) {
  LoginGate gate({.free_failures = 0, .base_delay = 1ms, .max_tracked = 64});
  for (int i = 0; i < 10000; ++i) (void)gate.failed("source-" + std::to_string(i), "account-" + std::to_string(i));
  // Still counting after the maps were emptied to stay within their bound.
  EXPECT_EQ(gate.failed("source-x", "account-x"), 1ms);
  EXPECT_EQ(gate.failed("source-x", "account-y"), 2ms);
}

// A wrong-password flood from one address against a real user's login from another, through
// UserManagement and a real hashing pool of one thread: the figure is how many hashes run before
// the real user's login is answered. Without fair turns it grows with the flood (the user waits
// behind every queued guess); with them it stays flat.
TEST(LoginGate, RealUserWaitsNoLongerForALargerFlood) {
  orvek_core::db::testing::TempDir dir;
  orvek_core::db::DbHandler db(dir.file("c.db"));
  PasswordHasher hasher({.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN, .threads = 1,
                         .max_pending = 256});
  // Short failure delays: the test is about turns, not about the delay.
  UserManagement um(hasher, {.clock = {}, .token_lifetime_override = {}, .max_live_tokens = kDefaultMaxLiveTokens,
                             .login_gate = {.per_account = 64, .per_source = 64, .base_delay = 1ms, .max_delay = 2ms}});
  {
    auto s = db.db_session_cls()();
    (void)um.create_admin_user(s, "alice", "alice-password");
    (void)add_user(s, "victim");
    s.commit();
  }
  auto hashes_before_alice = [&](int flood) {
    asio::io_context io;
    int hashed = 0, at_alice = -1;
    for (int i = 0; i < flood; ++i)
      asio::co_spawn(
          io,
          [&]() -> orvek_core::common::Awaitable<void> {
            auto s = db.db_session_cls()();
            (void)co_await um.authenticate(s, "victim", "guess", "198.51.100.66");
            ++hashed;
          },
          asio::detached);
    asio::co_spawn(
        io,
        [&]() -> orvek_core::common::Awaitable<void> {
          // Alice arrives once the flood is queued.
          co_await asio::post(io, asio::use_awaitable);
          auto s = db.db_session_cls()();
          auto user = co_await um.authenticate(s, "alice", "alice-password", "192.0.2.10");
          EXPECT_NE(user, nullptr);
          at_alice = hashed;
        },
        asio::detached);
    io.run_for(120s);
    EXPECT_EQ(hashed, flood);
    return at_alice;
  };
  const int small = hashes_before_alice(4);
  const int large = hashes_before_alice(40);
  ASSERT_GE(small, 0);
  ASSERT_GE(large, 0);
  // Ten times the flood, and the real user still waits for about the same number of hashes.
  EXPECT_LE(large, small + 2) << "small flood " << small << ", large flood " << large;
}

// Twelve logins, four password changes and one login whose stored hash is larger than the whole
// budget, all at once, on a pool of four threads whose memory budget holds two hashes. Every
// claim is counted through the hasher's hook: the bytes claimed never pass the budget, except by
// the large hash, which runs with nothing beside it; and the login gate hands out no more turns
// than the budget holds, so the logins beyond wait in its fair order.
TEST(PasswordBudget, ClaimsStayWithinTheBudgetUnderConcurrentLogins) {
  constexpr std::size_t kMem = crypto_pwhash_MEMLIMIT_MIN;
  constexpr int kLogins = 12, kChanges = 4;
  std::vector<std::size_t> claims;  // appended under the hasher's lock, on the loop's thread
  std::size_t most_turns = 0;
  UserManagement* users = nullptr;
  PasswordHasher hasher({.opslimit = crypto_pwhash_OPSLIMIT_MIN,
                         .memlimit = kMem,
                         .threads = 4,
                         .max_pending = 64,
                         .memory_budget = 2 * kMem,
                         .on_claim = [&](std::size_t claimed) {
                           claims.push_back(claimed);
                           if (users) most_turns = std::max(most_turns, users->login_gate().hashing());
                         }});
  PasswordHasher larger({.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = 4 * kMem, .threads = 1});
  orvek_core::db::testing::TempDir dir;
  orvek_core::db::DbHandler db(dir.file("c.db"));
  UserManagement um(hasher);
  users = &um;
  std::vector<std::string> changed;
  {
    auto s = db.db_session_cls()();
    const std::string hash = hasher.hash_now("pw");
    for (int i = 0; i < kLogins; ++i) add_user(s, "user-" + std::to_string(i))->set_password_hash(hash);
    for (int i = 0; i < kChanges; ++i) changed.push_back(add_user(s, "changed-" + std::to_string(i))->id());
    add_user(s, "large")->set_password_hash(larger.hash_now("pw"));
    s.commit();
  }
  asio::io_context io;
  int logged_in = 0, changes = 0;
  auto login = [&](std::string name, std::string source) -> orvek_core::common::Awaitable<void> {
    auto s = db.db_session_cls()();
    if (co_await um.authenticate(s, name, "pw", source)) ++logged_in;
  };
  auto change = [&](std::string id) -> orvek_core::common::Awaitable<void> {
    auto s = db.db_session_cls()();
    co_await um.set_password(s, id, "new-pw");
    ++changes;
  };
  for (int i = 0; i < kLogins; ++i) {
    asio::co_spawn(io, login("user-" + std::to_string(i), "192.0.2." + std::to_string(i)), asio::detached);
    if (i == kLogins / 2) asio::co_spawn(io, login("large", "198.51.100.1"), asio::detached);
  }
  for (const auto& id : changed) asio::co_spawn(io, change(id), asio::detached);
  io.run_for(120s);

  EXPECT_EQ(logged_in, kLogins + 1);
  EXPECT_EQ(changes, kChanges);
  std::size_t most = 0;
  bool large_ran = false;
  for (std::size_t c : claims) {
    if (c == 4 * kMem) {
      large_ran = true;
    } else {
      EXPECT_LE(c, 2 * kMem);
      most = std::max(most, c);
    }
  }
  EXPECT_TRUE(large_ran);
  EXPECT_EQ(most, 2 * kMem);  // the budget was reached: the calls did wait for it
  EXPECT_EQ(most_turns, 2u);
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims.back(), 0u);
}

}  // namespace

namespace {

// A key that is not the user's is a failed login like a wrong password: counted against its
// source and account and answered after their delay, holding its place meanwhile, so a third
// guess while two wait is refused. The right key, from another source, is answered meanwhile.
TEST(LoginGate, FailedKeyChecksGoThroughTheGate) {
  orvek_core::db::testing::TempDir dir;
  orvek_core::db::DbHandler db(dir.file("c.db"));
  PasswordHasher hasher({.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN});
  UserManagement um(hasher, {.clock = {}, .token_lifetime_override = {}, .max_live_tokens = kDefaultMaxLiveTokens,
                             .login_gate = {.per_account = 2, .free_failures = 0, .base_delay = 300ms,
                                            .max_delay = 300ms}});
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGateKey";
  {
    auto s = db.db_session_cls()();
    auto u = add_user(s, "keyholder");
    (void)run(um.update_user(s, u->id(), orvek_core::Dict{{"pubkey", key}}));
    s.commit();
  }
  asio::io_context io;
  int refused = 0, busy = 0, accepted = 0;
  auto offer = [&](std::string offered, std::string source) {
    asio::co_spawn(
        io,
        [&, offered, source]() -> orvek_core::common::Awaitable<void> {
          auto s = db.db_session_cls()();
          try {
            auto user = co_await um.auth_using_ssh(s, "keyholder", offered, source);
            ++(user ? accepted : refused);
          } catch (const LoginsBusy&) {
            ++busy;
          }
        },
        asio::detached);
  };
  for (int i = 0; i < 3; ++i) offer("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIWrongKey", "198.51.100.7");
  offer(key, "192.0.2.10");
  io.run_for(20s);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(busy, 1) << "the third wrong key while two wait out their delay";
  EXPECT_EQ(accepted, 1);
}

}  // namespace
