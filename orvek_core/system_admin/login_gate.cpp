/*
 * Limits how many logins hash at once and shares the turns between sources and, within a source,
 * between accounts. enter takes a hold, counted per account, per source and in total, then a turn,
 * queueing when none is free. The ticket gives the turn back through done_hashing and the hold
 * through reset or its destructor. Separately, failed and succeeded track recent failures to work
 * out a delay. No locks are taken, so calls on one gate must not run in parallel.
 */
#include "orvek_core/system_admin/login_gate.h"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A login waiting for its turn: woken by cancelling its timer, which never expires by itself.
struct LoginGate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  // Set before the timer is cancelled, so a login that has not started its wait yet sees it and
  // does not miss the wake-up.
  bool woken = false;
};

// Raises each bound to at least the one nested in it: per_account 4, per_source 2 and max_held 1
// become 4, 4 and 4. A concurrent value of 0 would let no login run.
LoginGate::LoginGate(LoginGateOptions options) : opts_(std::move(options)) {
  opts_.concurrent = std::max<std::size_t>(opts_.concurrent, 1);
  opts_.per_account = std::max<std::size_t>(opts_.per_account, 1);
  opts_.per_source = std::max(opts_.per_source, opts_.per_account);
  opts_.max_held = std::max(opts_.max_held, opts_.per_source);
}

LoginGate::Ticket& LoginGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this == &other) return *this;
  // Gives back what this ticket holds before taking over the other's. The other loses its gate and
  // turn, so nothing is returned twice.
  reset();
  gate_ = std::exchange(other.gate_, nullptr);
  source_ = std::move(other.source_);
  account_ = std::move(other.account_);
  turn_ = std::exchange(other.turn_, false);
  return *this;
}

LoginGate::Ticket::~Ticket() { reset(); }

void LoginGate::Ticket::reset() noexcept {
  if (gate_ == nullptr) return;
  done_hashing();
  gate_->release_hold(source_, account_);
  gate_ = nullptr;
}

// Can be called ahead of reset, so that the next login hashes while this ticket keeps its hold.
// Clearing turn_ makes a later call do nothing.
void LoginGate::Ticket::done_hashing() noexcept {
  if (gate_ == nullptr || !turn_) return;
  turn_ = false;
  gate_->release_turn();
}

std::size_t LoginGate::waiting() const noexcept {
  std::size_t n = 0;
  for (const auto& [name, source] : sources_)
    for (const auto& [account, a] : source.accounts) n += a.queue.size();
  return n;
}

common::Awaitable<LoginGate::Ticket> LoginGate::enter(std::string source, std::string account) {
  Source& src = sources_[source];
  Account& acc = src.accounts[account];
  if (acc.held >= opts_.per_account || src.held >= opts_.per_source || held_ >= opts_.max_held) {
    // The lookups above may have created empty entries, which a refused login must not leave
    // behind. The account goes first because it lives inside the source's entry.
    if (acc.held == 0) src.accounts.erase(account);
    if (src.held == 0) sources_.erase(source);
    throw LoginsBusy("Too many logins in progress; try again");
  }
  ++acc.held;
  ++src.held;
  ++held_;
  // A newcomer takes a free turn only when nobody is waiting; otherwise it would overtake the
  // queue.
  if (running_ < opts_.concurrent && turns_.empty()) {
    ++running_;
    co_return Ticket(this, std::move(source), std::move(account));
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  // Read before the push below changes the answer. A waiting source appears once in turns_, and a
  // waiting account once in its source's turns, however many logins it has queued.
  const bool source_waiting = !src.turns.empty();
  if (acc.queue.empty()) src.turns.push_back(account);
  acc.queue.push_back(waiter);
  if (!source_waiting) turns_.push_back(source);
  // The place is taken before waiting, so that a failure to wait gives it back.
  Ticket ticket(this, std::move(source), std::move(account));
  ticket.turn_ = false;
  boost::system::error_code ec;
  while (!waiter->woken) co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ticket.turn_ = true;  // start_next counted the turn when it woke this login
  co_return ticket;
}

void LoginGate::release_turn() {
  --running_;
  start_next();
}

void LoginGate::release_hold(const std::string& source, const std::string& account) {
  --held_;
  auto s = sources_.find(source);
  if (s == sources_.end()) return;
  auto a = s->second.accounts.find(account);
  // Waiting logins count as held too, so an entry goes only with its last ticket.
  if (a != s->second.accounts.end() && --a->second.held == 0) s->second.accounts.erase(a);
  if (--s->second.held == 0) sources_.erase(s);
}

void LoginGate::start_next() {
  // Round robin on two levels. If source A queued accounts x, x, y and then source B queued z,
  // turns freed one by one go to A/x, B/z, A/y and A/x.
  while (running_ < opts_.concurrent && !turns_.empty()) {
    std::string source = std::move(turns_.front());
    turns_.pop_front();
    Source& src = sources_.at(source);
    std::string account = std::move(src.turns.front());
    src.turns.pop_front();
    Account& acc = src.accounts.at(account);
    std::shared_ptr<Waiter> next = std::move(acc.queue.front());
    acc.queue.pop_front();
    if (!acc.queue.empty()) src.turns.push_back(std::move(account));
    if (!src.turns.empty()) turns_.push_back(std::move(source));
    // Counted on the waiter's behalf before it resumes, so a login entering in between cannot take
    // the same turn.
    ++running_;
    next->woken = true;
    next->timer.cancel();
  }
}

Clock::time_point LoginGate::now() const { return opts_.clock ? opts_.clock() : Clock::now(); }

std::size_t LoginGate::recent_failures(std::unordered_map<std::string, std::deque<Clock::time_point>>& map,
                                       const std::string& key, bool add) {
  constexpr std::size_t kKeptPerKey = 64;  // enough to reach the longest delay
  const Clock::time_point t = now();
  const Clock::time_point since = t - opts_.failure_window;
  if (add && map.size() >= opts_.max_tracked && !map.contains(key)) {
    std::erase_if(map, [since](const auto& kv) { return kv.second.empty() || kv.second.back() < since; });
    // Still full: many sources failing at once. Forgetting them all bounds the memory; their
    // next failures start the count again.
    if (map.size() >= opts_.max_tracked) map.clear();
  }
  auto it = map.find(key);
  if (it == map.end()) {
    // A plain query for an unknown key adds no entry.
    if (!add) return 0;
    it = map.emplace(key, std::deque<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  while (!times.empty() && times.front() < since) times.pop_front();
  if (add) {
    times.push_back(t);
    if (times.size() > kKeptPerKey) times.pop_front();
  }
  // Taken before the erase, which destroys the deque that times refers to.
  const std::size_t n = times.size();
  if (times.empty()) map.erase(it);
  return n;
}

std::chrono::milliseconds LoginGate::failed(const std::string& source, const std::string& account) {
  // The higher of the two counts decides. With 3 free failures and a base of 100 ms, a count of 4
  // gives 100 ms, 5 gives 200 ms and 6 gives 400 ms, up to max_delay.
  const std::size_t n =
      std::max(recent_failures(source_failures_, source, true), recent_failures(account_failures_, account, true));
  if (n <= opts_.free_failures) return std::chrono::milliseconds(0);
  // The count exceeds free_failures here, so the subtraction cannot wrap; the cap of 20 limits the
  // factor to 1048576.
  const std::size_t doublings = std::min<std::size_t>(n - opts_.free_failures - 1, 20);
  return std::min(opts_.max_delay, opts_.base_delay * (std::int64_t{1} << doublings));
}

// The account's failures are kept and still count towards later delays.
void LoginGate::succeeded(const std::string& source) { source_failures_.erase(source); }

}  // namespace orvek_core::system_admin
