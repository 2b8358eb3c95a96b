/*
 * Runs argon2id hashing and checking on a thread pool while keeping two bounds: the number of
 * calls in flight and the bytes they claim together. A call first takes a PendingSlot, then a
 * Claim, at once if it fits and otherwise through a Waiter in the queue, and only then is its work
 * spawned on the pool. When a Claim ends, its bytes go back and the head of the queue is granted
 * what fits. The claimed total and the queue change only under budget_mutex_, while the slot count
 * is atomic.
 */
#include "orvek_core/system_admin/password_hasher.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace asio = boost::asio;

void sodium_ready() {
  // The static's initialiser runs once, even with several threads calling, and every later call
  // reuses its result. sodium_init returns 1 when the library is already initialised, so only a
  // negative value is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium cannot be initialised");
}

namespace {

// The order matters: zeros become defaults, then values are raised to libsodium's minimums, and
// only then is the budget derived. With 2 threads and 19 MiB each, a budget of 0 becomes 38 MiB.
PasswordHashOptions with_defaults(PasswordHashOptions o) {
  if (o.opslimit == 0) o.opslimit = kDefaultHashPasses;
  if (o.memlimit == 0) o.memlimit = kDefaultHashMemory;
  if (o.opslimit < crypto_pwhash_OPSLIMIT_MIN) o.opslimit = crypto_pwhash_OPSLIMIT_MIN;
  if (o.memlimit < crypto_pwhash_MEMLIMIT_MIN) o.memlimit = crypto_pwhash_MEMLIMIT_MIN;
  if (o.threads < 1) o.threads = 1;
  if (o.max_pending < 1) o.max_pending = 1;
  if (o.memory_budget == 0) o.memory_budget = static_cast<std::size_t>(o.threads) * o.memlimit;
  // A budget below one hash's memory is raised to it, so a new hash can fit the budget without
  // needing the run-alone rule in fits().
  o.memory_budget = std::max(o.memory_budget, o.memlimit);
  return o;
}

// Counts a call in the pending bound for as long as it lives.
class PendingSlot {
 public:
  PendingSlot(std::atomic<int>& pending, int max) : pending_(pending) {
    // fetch_add returns the count before this call: with max 16, the call that reads 16 is the
    // 17th and is refused. It takes its own count back here because a constructor that throws gets
    // no destructor call.
    if (pending_.fetch_add(1) >= max) {
      pending_.fetch_sub(1);
      throw LoginsBusy("Too many logins in progress; try again");
    }
  }
  ~PendingSlot() { pending_.fetch_sub(1); }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

 private:
  std::atomic<int>& pending_;
};

}  // namespace

// A call waiting for its memory: woken by cancelling its timer, which never expires by itself.
// `granted` is set under the budget's lock.
struct PasswordHasher::Waiter {
  Waiter(const asio::any_io_executor& ex, std::size_t b)
      : timer(ex, std::chrono::steady_clock::time_point::max()), bytes(b) {}
  asio::steady_timer timer;
  std::size_t bytes;
  bool granted = false;
};

// Memory granted to one call, given back when it ends.
class PasswordHasher::Claim {
 public:
  Claim(PasswordHasher* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
  // The moved-from claim loses its owner, so the bytes are given back once, by the last holder.
  Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
  Claim& operator=(Claim&&) = delete;
  ~Claim() {
    if (owner_ != nullptr) owner_->give_back(bytes_);
  }

 private:
  PasswordHasher* owner_;
  std::size_t bytes_;
};

// A waiter's place in the queue while its coroutine waits. Should the coroutine end before it
// is resumed (its loop stopped), the place is left, or the memory granted meanwhile given back.
class PasswordHasher::WaitingPlace {
 public:
  WaitingPlace(PasswordHasher* owner, std::shared_ptr<Waiter> waiter) : owner_(owner), waiter_(std::move(waiter)) {}
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() {
    if (owner_ == nullptr) return;
    std::size_t granted = 0;
    {
      std::lock_guard lock(owner_->budget_mutex_);
      if (waiter_->granted) {
        granted = waiter_->bytes;
      } else {
        std::erase(owner_->waiting_, waiter_);
        owner_->grant_waiting();  // it may have held up the queue
      }
    }
    // Done after the lock's scope has closed, because give_back takes the same mutex, which is not
    // recursive.
    if (granted > 0) owner_->give_back(granted);
  }
  bool granted() const {
    std::lock_guard lock(owner_->budget_mutex_);
    return waiter_->granted;
  }
  asio::steady_timer& timer() { return waiter_->timer; }
  // Called once the grant has been seen: from then on the Claim answers for the bytes and this
  // destructor must do nothing.
  void keep() { owner_ = nullptr; }

 private:
  PasswordHasher* owner_;
  std::shared_ptr<Waiter> waiter_;
};

// opts_ is declared before pool_, so the thread count read here is already the corrected one.
// libsodium must be ready before the random bytes and the hash. The dummy hash is made on the
// constructing thread, outside the budget, with the limits of new hashes, so verifying it costs
// what verifying one of those costs.
PasswordHasher::PasswordHasher(PasswordHashOptions options)
    : opts_(with_defaults(options)), pool_(static_cast<std::size_t>(opts_.threads)) {
  sodium_ready();
  unsigned char secret[32];
  randombytes_buf(secret, sizeof secret);
  dummy_ = hash_now(std::string(reinterpret_cast<const char*>(secret), sizeof secret));
  sodium_memzero(secret, sizeof secret);
}

PasswordHasher::~PasswordHasher() { pool_.join(); }

std::string PasswordHasher::hash_now(const std::string& password) const {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), opts_.opslimit, opts_.memlimit) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  // libsodium ends the string with a zero byte and writes the salt and limits into it, so nothing
  // else has to be stored for a later verify.
  return std::string(out);
}

bool PasswordHasher::verify_now(const std::string& hash, const std::string& password) const {
  // STRBYTES counts the closing zero, so a string of that size or more cannot be one that hash_now
  // made.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::needs_rehash(const std::string& hash) const {
  // libsodium answers 1 for other limits and -1 for a string it cannot parse, so both count as
  // needing a rehash.
  return crypto_pwhash_str_needs_rehash(hash.c_str(), opts_.opslimit, opts_.memlimit) != 0;
}

std::size_t PasswordHasher::memory_of(const std::string& hash) const {
  // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash": m is in KiB.
  const auto at = hash.find("$m=");
  if (at == std::string::npos) return opts_.memlimit;
  std::size_t kib = 0;
  std::size_t i = at + 3;
  for (; i < hash.size() && hash[i] >= '0' && hash[i] <= '9'; ++i) {
    // Stops before kib * 10 + 9 could exceed the largest size divided by 1024, so neither this
    // step nor the final multiplication overflows. Such a number yields the largest size, which
    // fits() grants only when nothing else is claimed.
    if (kib > (std::numeric_limits<std::size_t>::max() / 1024 - 9) / 10) return std::numeric_limits<std::size_t>::max();
    kib = kib * 10 + static_cast<std::size_t>(hash[i] - '0');
  }
  // Without digits, or without the comma after them, the field does not count and the current
  // limit is used. "m=19456," gives 19456 * 1024 = 19922944 bytes, which is 19 MiB.
  if (i == at + 3 || i >= hash.size() || hash[i] != ',') return opts_.memlimit;
  return kib * 1024;
}

bool PasswordHasher::fits(std::size_t bytes) const {
  // The first test lets an oversized call run alone. While it runs, claimed_ may exceed the
  // budget, and the min keeps the unsigned subtraction from wrapping: the remainder is then 0.
  return claimed_ == 0 || bytes <= opts_.memory_budget - std::min(claimed_, opts_.memory_budget);
}

// Under the budget's lock: grants the waiters at the head of the queue that fit now.
void PasswordHasher::grant_waiting() {
  // Stops at the first waiter that does not fit, even if a smaller one stands behind it, so a
  // large call is not overtaken forever.
  while (!waiting_.empty() && fits(waiting_.front()->bytes)) {
    std::shared_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    // The bytes are counted at the grant, not when the waiter wakes, so no other call can take
    // them in between.
    claimed_ += next->bytes;
    next->granted = true;
    if (opts_.on_claim) opts_.on_claim(claimed_);
    // The timer belongs to the waiter's executor: it is cancelled there.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }
}

void PasswordHasher::give_back(std::size_t bytes) {
  std::lock_guard lock(budget_mutex_);
  claimed_ -= bytes;
  if (opts_.on_claim) opts_.on_claim(claimed_);
  grant_waiting();
}

common::Awaitable<PasswordHasher::Claim> PasswordHasher::claim(std::size_t bytes) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(budget_mutex_);
    // A newcomer that would fit still queues behind earlier waiters; this keeps arrival order.
    if (waiting_.empty() && fits(bytes)) {
      claimed_ += bytes;
      if (opts_.on_claim) opts_.on_claim(claimed_);
      co_return Claim(this, bytes);
    }
    waiter = std::make_shared<Waiter>(ex, bytes);
    waiting_.push_back(waiter);
  }
  WaitingPlace place(this, std::move(waiter));
  // The wake-up arrives as a cancelled wait, so the error is caught here and ignored; `granted`
  // alone decides. A grant that lands between the check and the wait is not lost: its cancel is
  // posted to this same single-threaded executor and runs only after the coroutine has suspended.
  boost::system::error_code ec;
  while (!place.granted()) co_await place.timer().async_wait(asio::redirect_error(asio::use_awaitable, ec));
  place.keep();
  co_return Claim(this, bytes);
}

// Coroutines on the pool take their inputs as parameters: a lambda's captures would die with the
// lambda before the coroutine runs.
common::Awaitable<std::string> hash_on_pool(const PasswordHasher* self, std::string pw) {
  std::string h = self->hash_now(pw);
  sodium_memzero(pw.data(), pw.size());
  co_return h;
}

common::Awaitable<bool> verify_on_pool(const PasswordHasher* self, std::string h, std::string pw) {
  bool r = self->verify_now(h, pw);
  sodium_memzero(pw.data(), pw.size());
  co_return r;
}

common::Awaitable<std::string> PasswordHasher::hash(std::string password) {
  // The slot comes before the claim, so calls still waiting for memory count towards max_pending
  // too. Both live in the coroutine until the pool's work is done, and the memory is given back
  // before the slot.
  PendingSlot slot(pending_, opts_.max_pending);
  const Claim memory = co_await claim(opts_.memlimit);
  co_return co_await asio::co_spawn(pool_.get_executor(), hash_on_pool(this, std::move(password)), asio::use_awaitable);
}

common::Awaitable<bool> PasswordHasher::verify(std::string hash, std::string password) {
  PendingSlot slot(pending_, opts_.max_pending);
  // The size is read from the hash before the hash is moved into the pool's coroutine below.
  const Claim memory = co_await claim(memory_of(hash));
  co_return co_await asio::co_spawn(pool_.get_executor(), verify_on_pool(this, std::move(hash), std::move(password)),
                                    asio::use_awaitable);
}

}  // namespace orvek_core::system_admin
