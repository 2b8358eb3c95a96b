#pragma once
// Fair turns on the password hashing pool for logins, and a growing delay on repeated failures.
//
// A login names its source (the peer's address) and the account it is for. At most `concurrent`
// logins hash at once; the others wait, each in the queue of its source and account. Sources
// take turns, and within a source its accounts take turns, so a source that floods waits behind
// its own queue while the next source's login goes first, and a flood on one account does not
// hold up another account's login from the same address.
//
// Bounds: a source and account hold at most `per_account` logins (queued, hashing or in their
// failure delay), a source at most `per_source`, and all sources at most `max_held`; one more is
// refused at once with LoginsBusy, and only its sender notices.
//
// A failed login answers after a delay that grows with the recent failures of its source and of
// its account (none for the first `free_failures`, then doubling up to `max_delay`), while it
// still holds its place: a guessing source slows itself down. A login that succeeds is never
// delayed, so the real user of an account under attack still gets in at once. What is tracked
// per source and account is bounded too (`max_tracked`).
//
// One event loop only: every call, and every resumption, on the same thread; nothing is locked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "orvek_core/common/async.h"

namespace orvek_core::system_admin {

struct LoginGateOptions {
  std::size_t concurrent = 2;
  std::size_t per_account = 4;
  std::size_t per_source = 32;
  std::size_t max_held = 1024;
  std::size_t free_failures = 3;
  std::chrono::milliseconds base_delay{250};
  std::chrono::milliseconds max_delay{4000};
  std::chrono::seconds failure_window{600};
  std::size_t max_tracked = 4096;
  // The time failures are counted by; tests bring their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class LoginGate {
 public:
  explicit LoginGate(LoginGateOptions options = {});
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // One login's place: its turn on the pool until `done_hashing` (or its end), and its hold on
  // the bounds until its end.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    void done_hashing() noexcept;

   private:
    friend class LoginGate;
    Ticket(LoginGate* gate, std::string source, std::string account)
        : gate_(gate), source_(std::move(source)), account_(std::move(account)), turn_(true) {}
    void reset() noexcept;
    LoginGate* gate_ = nullptr;
    std::string source_, account_;
    bool turn_ = false;
  };

  // Waits for the login's turn. Throws LoginsBusy when a bound is reached.
  common::Awaitable<Ticket> enter(std::string source, std::string account);
  // After the login failed: counts the failure and says how long to wait before answering.
  std::chrono::milliseconds failed(const std::string& source, const std::string& account);
  // After the login succeeded: the source's own failures are forgiven (not the account's).
  void succeeded(const std::string& source);

  // For tests and logs.
  std::size_t hashing() const noexcept { return running_; }
  std::size_t held() const noexcept { return held_; }
  std::size_t waiting() const noexcept;

 private:
  struct Waiter;
  struct Account {
    std::deque<std::shared_ptr<Waiter>> queue;
    std::size_t held = 0;
  };
  struct Source {
    std::unordered_map<std::string, Account> accounts;
    std::deque<std::string> turns;  // accounts with a waiting login, in turn order
    std::size_t held = 0;
  };

  void release_turn();
  void release_hold(const std::string& source, const std::string& account);
  void start_next();
  std::size_t recent_failures(std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>>& map,
                              const std::string& key, bool add);
  std::chrono::steady_clock::time_point now() const;

  LoginGateOptions opts_;
  std::unordered_map<std::string, Source> sources_;
  std::deque<std::string> turns_;  // sources with a waiting login, in turn order
  std::size_t running_ = 0;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> source_failures_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> account_failures_;
};

}  // namespace orvek_core::system_admin
