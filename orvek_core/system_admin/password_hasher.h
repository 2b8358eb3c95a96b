#pragma once
// Slow salted password hashes (argon2id, libsodium's string form) made and checked on a small
// pool of threads, so a login never stalls the controller loop. Results are resumed on the
// awaiting coroutine's executor. The pool is joined by the destructor.
//
// At most `max_pending` hash or verify calls are waiting or running at once; one more is refused
// with LoginsBusy (503) instead of growing the queue.
//
// Each call claims the memory its hash takes while it runs: a new hash the current limit, a
// verify the limit written in the stored string (hashes made under older limits keep verifying
// at theirs). All claims together stay within `memory_budget`; a call that does not fit waits,
// in arrival order, until enough is given back. A stored hash larger than the whole budget waits
// until nothing else runs and then runs alone. Waiting calls are resumed on their own executor,
// which must run on one thread (or a strand), as the controller loop does.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "orvek_core/common/async.h"

namespace orvek_core::system_admin {

// The limits of new hashes: argon2id at 19 MiB, two passes, one lane, the figure current
// password-storage guidance gives for servers. A login then costs tens of milliseconds and 19 MiB
// instead of most of a second and 256 MiB, and a burst of them fits a controller's memory.
inline constexpr unsigned long long kDefaultHashPasses = 2;
inline constexpr std::size_t kDefaultHashMemory = std::size_t{19} << 20;

struct PasswordHashOptions {
  unsigned long long opslimit = 0;  // passes; 0: kDefaultHashPasses
  std::size_t memlimit = 0;         // bytes; 0: kDefaultHashMemory
  int threads = 2;
  int max_pending = 16;
  // Bytes that the running calls may claim together; 0: `threads` x `memlimit`. Never less
  // than `memlimit`.
  std::size_t memory_budget = 0;
  // Called with the bytes claimed each time a claim is granted or given back, under the
  // budget's lock (tests watch the budget with it).
  std::function<void(std::size_t claimed)> on_claim;
};

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordHashOptions options = {});
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  common::Awaitable<std::string> hash(std::string password);
  // False for a wrong password and for a hash that is not one of ours.
  common::Awaitable<bool> verify(std::string hash, std::string password);
  // A hash made with other limits than the current ones.
  bool needs_rehash(const std::string& hash) const;
  // The bytes a verify of `hash` claims: the memory limit written in it, or the current one when
  // it names none.
  std::size_t memory_of(const std::string& hash) const;
  // The same on the calling thread (the admin command, test fixtures).
  std::string hash_now(const std::string& password) const;
  bool verify_now(const std::string& hash, const std::string& password) const;
  // A hash of a random secret, verified against for unknown names so that timing does not tell
  // names apart.
  const std::string& dummy_hash() const noexcept { return dummy_; }

  const PasswordHashOptions& options() const noexcept { return opts_; }

 private:
  struct Waiter;
  class Claim;
  class WaitingPlace;
  common::Awaitable<Claim> claim(std::size_t bytes);
  void give_back(std::size_t bytes);
  bool fits(std::size_t bytes) const;
  void grant_waiting();

  PasswordHashOptions opts_;
  std::string dummy_;
  std::atomic<int> pending_{0};
  std::mutex budget_mutex_;
  std::size_t claimed_ = 0;                      // under budget_mutex_
  std::deque<std::shared_ptr<Waiter>> waiting_;  // under budget_mutex_, in arrival order
  boost::asio::thread_pool pool_;
};

// Initialises libsodium once; throws std::runtime_error when it cannot.
void sodium_ready();

}  // namespace orvek_core::system_admin
