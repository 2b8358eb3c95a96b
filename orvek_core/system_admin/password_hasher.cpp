#include "orvek_core/system_admin/password_hasher.h"

#include <sodium.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace asio = boost::asio;

void sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium cannot be initialised");
}

namespace {

PasswordHashOptions with_defaults(PasswordHashOptions o) {
  if (o.opslimit == 0) o.opslimit = crypto_pwhash_OPSLIMIT_MODERATE;
  if (o.memlimit == 0) o.memlimit = crypto_pwhash_MEMLIMIT_MODERATE;
  if (o.opslimit < crypto_pwhash_OPSLIMIT_MIN) o.opslimit = crypto_pwhash_OPSLIMIT_MIN;
  if (o.memlimit < crypto_pwhash_MEMLIMIT_MIN) o.memlimit = crypto_pwhash_MEMLIMIT_MIN;
  if (o.threads < 1) o.threads = 1;
  if (o.max_pending < 1) o.max_pending = 1;
  return o;
}

// Counts a call in the pending bound for as long as it lives.
class PendingSlot {
 public:
  PendingSlot(std::atomic<int>& pending, int max) : pending_(pending) {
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
  return std::string(out);
}

bool PasswordHasher::verify_now(const std::string& hash, const std::string& password) const {
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::needs_rehash(const std::string& hash) const {
  return crypto_pwhash_str_needs_rehash(hash.c_str(), opts_.opslimit, opts_.memlimit) != 0;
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
  PendingSlot slot(pending_, opts_.max_pending);
  co_return co_await asio::co_spawn(pool_.get_executor(), hash_on_pool(this, std::move(password)), asio::use_awaitable);
}

common::Awaitable<bool> PasswordHasher::verify(std::string hash, std::string password) {
  PendingSlot slot(pending_, opts_.max_pending);
  co_return co_await asio::co_spawn(pool_.get_executor(), verify_on_pool(this, std::move(hash), std::move(password)),
                                    asio::use_awaitable);
}

}  // namespace orvek_core::system_admin
