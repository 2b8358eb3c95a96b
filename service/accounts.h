#pragma once
// The service's accounts: the password hashing pool, the user management, the role manager and
// the token resolver of the request pipeline; the first administrator; the admin command.
//
// The first administrator, one mechanism everywhere: `controllerd admin create -state DIR
// -username NAME -password-file FILE` (the file one line, owned by the caller, no access for
// group or others), run while the service is stopped; and at start, when no administrator exists,
// the service makes "admin" with the password of `-admin-secret-file` (or ORVEK_ADMIN_SECRET_FILE)
// when given, else a random one written to secrets/admin_password (mode 0600), whose path, never
// the password, it logs once. There is no default password.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvek_core/db/db_handler.h"
#include "orvek_core/system_admin/password_hasher.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"
#include "service/api/pipeline.h"

namespace service {

struct AccountOptions {
  orvek_core::system_admin::PasswordHashOptions hash;
  std::string admin_secret_file;
  // Login name -> token lifetime in seconds (tests only: an expired token without waiting hours).
  std::map<std::string, double> token_lifetime_override;
};

class Accounts {
 public:
  explicit Accounts(AccountOptions options);

  orvek_core::system_admin::UserManagement& user_management() noexcept { return users_; }
  orvek_core::system_admin::UserRoleManager& roles() noexcept { return roles_; }
  api::AuthResolver& resolver() noexcept { return *resolver_; }

  // Makes the account from a login name and a password, committed (the mock mode's maker
  // also fills the account's full name, description and e-mail).
  using AdminMaker = std::function<void(const std::string& username, const std::string& password)>;
  // Makes the first administrator `username` when there is none (see above), through `make`
  // when given. Throws std::runtime_error (or the maker's error).
  void ensure_admin(orvek_core::db::DbHandler& db, const std::filesystem::path& state_dir,
                    const std::string& username = "admin", const AdminMaker& make = {});

 private:
  AccountOptions opts_;
  orvek_core::system_admin::PasswordHasher hasher_;
  orvek_core::system_admin::UserManagement users_;
  orvek_core::system_admin::UserRoleManager roles_;
  std::unique_ptr<api::AuthResolver> resolver_;
};

// Reads a secret file of one line: a regular file owned by the caller that neither group nor
// others may read. Throws std::runtime_error naming the file and the fault (never the content).
std::string read_password_file(const std::filesystem::path& path);

// Holds an exclusive lock on {state}/controller.lock while it lives; the service holds it, and the
// admin command refuses to write the database while someone else does.
class StateLock {
 public:
  // Throws std::runtime_error when the lock is held elsewhere.
  explicit StateLock(const std::filesystem::path& state_dir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// `controllerd admin create ...`; `args` after "admin". Returns the exit status.
int admin_command(const std::vector<std::string>& args);

}  // namespace service
