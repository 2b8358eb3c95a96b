#pragma once
// Slow salted password hashes (argon2id, libsodium's string form) made and checked on a small
// pool of threads, so a login never stalls the controller loop. Results are resumed on the
// awaiting coroutine's executor. The pool is joined by the destructor.
//
// At most `max_pending` hash or verify calls are queued or running at once (each costs the memory
// limit while it runs); one more is refused with LoginsBusy (503) instead of growing the queue.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "orvek_core/common/async.h"

namespace orvek_core::system_admin {

struct PasswordHashOptions {
  unsigned long long opslimit = 0;  // 0: libsodium's MODERATE
  std::size_t memlimit = 0;         // bytes; 0: libsodium's MODERATE
  int threads = 2;
  int max_pending = 16;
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
  // The same on the calling thread (the admin command, test fixtures).
  std::string hash_now(const std::string& password) const;
  bool verify_now(const std::string& hash, const std::string& password) const;
  // A hash of a random secret, verified against for unknown names so that timing does not tell
  // names apart.
  const std::string& dummy_hash() const noexcept { return dummy_; }

  const PasswordHashOptions& options() const noexcept { return opts_; }

 private:
  PasswordHashOptions opts_;
  std::string dummy_;
  boost::asio::thread_pool pool_;
  std::atomic<int> pending_{0};
};

// Initialises libsodium once; throws std::runtime_error when it cannot.
void sodium_ready();

}  // namespace orvek_core::system_admin
