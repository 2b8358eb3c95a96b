/*
 * Builds the objects that check logins and makes administrator accounts, at service start or from
 * the command line. Both paths create the account and commit it, unless ensure_admin is given a
 * maker, which then does both. The password comes from a checked one-line file or, at start only,
 * from the random generator. The command takes the state directory's lock before it opens the
 * database.
 */
#include "service/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "pkg/kit/flags.h"
#include "pkg/kit/log.h"
#include "service/api/api_error.h"

namespace service {

namespace fs = std::filesystem;
namespace sa = orvek_core::system_admin;
namespace log = pkg::kit::log;

namespace {

// Keeps only a reference, so the UserManagement has to outlive it.
class TokenResolver final : public api::AuthResolver {
 public:
  explicit TokenResolver(sa::UserManagement& users) : users_(users) {}
  orvek_core::common::Awaitable<std::string> resolve(orvek_core::db::Session& session, std::string token) override {
    auto user_id = users_.resolve_token(session, token);
    // Unknown, removed and expired tokens answer alike.
    if (!user_id) throw api::Unauthorized("Invalid token");
    co_return *user_id;
  }

 private:
  sa::UserManagement& users_;
};

// 18 random bytes give exactly 24 base64 characters, so nothing is padded; the encoded length also
// counts the closing NUL, which lets the 25-byte array convert straight to a string.
std::string random_password() {
  unsigned char raw[18];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(18, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

}  // namespace

// Members are built in the order the class declares them, and later ones read earlier ones:
// hasher_ needs opts_, users_ needs hasher_. resolver_ refers to users_ and, being declared last,
// is destroyed first.
Accounts::Accounts(AccountOptions options)
    : opts_(std::move(options)),
      hasher_(opts_.hash),
      users_(hasher_, {.clock = {}, .token_lifetime_override = opts_.token_lifetime_override}),
      resolver_(std::make_unique<TokenResolver>(users_)) {}

std::string read_password_file(const fs::path& path) {
  const std::string where = "password file " + path.string() + ": ";
  // O_NOFOLLOW makes this fail when the last path component is a symbolic link. The checks below
  // use fstat on the descriptor, so they judge the very file that is read, even if the path is
  // replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(where + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(where + "not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    throw std::runtime_error(where + "must be owned by the user running this command");
  }
  // Any group or other bit refuses the file, not just read: 0640 & 077 is 040 and fails, while
  // 0600 and 0400 give 0 and pass.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    throw std::runtime_error(where + "must not be readable by group or others (mode 0600)");
  }
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) throw std::runtime_error(where + "cannot be read");
  text.resize(static_cast<std::size_t>(n));
  // Only the first line counts, without its line end: "secret\r\nmore" becomes "secret". A file
  // that starts with a newline ends up empty and is refused.
  auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw std::runtime_error(where + "is empty");
  return text;
}

void Accounts::ensure_admin(orvek_core::db::DbHandler& db, const fs::path& state_dir, const std::string& username,
                            const AdminMaker& make) {
  {
    auto session = db.db_session_cls()();
    if (sa::UserManagement::has_admin(session)) return;
  }
  auto create = [&](const std::string& password) {
    if (make) {
      make(username, password);
      return;
    }
    auto session = db.db_session_cls()();
    users_.create_admin_user(session, username, password);
    session.commit();
  };
  std::string password;
  if (!opts_.admin_secret_file.empty()) {
    password = read_password_file(opts_.admin_secret_file);
    create(password);
    log::Info("administrator \"{}\" created with the password of {}", username, opts_.admin_secret_file);
  } else {
    password = random_password();
    const fs::path file = state_dir / "secrets" / "admin_password";
    // This creates the file but not the secrets directory, which must exist by now. The mode given
    // here applies only to a new file, so fchmod also sets it on one left from before.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    std::string line = password + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    sodium_memzero(line.data(), line.size());
    if (!ok) throw std::runtime_error("cannot write " + file.string());
    // The account comes after the file, because a random password that was never written down
    // could not be recovered. If this throws, the file stays and the next attempt truncates it.
    create(password);
    log::Info("administrator \"{}\" created; its password is in {} (readable by root only)", username,
              file.string());
  }
  sodium_memzero(password.data(), password.size());
}

StateLock::StateLock(const fs::path& state_dir) {
  const fs::path file = state_dir / "controller.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  // Closing fd_ releases the lock; the file stays, and its presence alone means nothing. LOCK_NB
  // fails at once instead of waiting. A destructor does not run when its constructor throws, hence
  // the close here.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("the controller service is running on " + state_dir.string() + "; stop it first");
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

int admin_command(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "create") {
    std::cerr << "usage: controllerd admin create -state DIR -username NAME -password-file FILE\n";
    return 2;
  }
  const char* state_env = std::getenv("ORVEK_STATE");
  pkg::kit::FlagSet fs("controllerd admin create");
  auto* state = fs.String("state", state_env && *state_env ? state_env : "/var/local/orvek", "state directory");
  auto* username = fs.String("username", "", "login name of the new administrator");
  auto* password_file = fs.String("password-file", "", "file holding the password on one line (mode 0600)");
  auto* ops = fs.Uint("pwhash-ops", 0, "password hash passes (0: 2)");
  auto* mem = fs.Uint("pwhash-mem", 0, "password hash memory in bytes (0: 19 MiB)");
  auto parsed = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!parsed.ok()) return parsed.exit_code();
  if (username->empty() || password_file->empty()) {
    std::cerr << "admin create: -username and -password-file are required\n";
    return 2;
  }
  try {
    // Before :: only namespaces and types are looked up, so this is still std::filesystem although
    // a local variable is called fs.
    fs::create_directories(fs::path(*state) / "secrets");
    // Declared before db and session, so it is released after both are destroyed.
    StateLock lock(*state);
    std::string password = read_password_file(*password_file);
    sa::PasswordHasher hasher({.opslimit = *ops, .memlimit = static_cast<std::size_t>(*mem)});
    sa::UserManagement users(hasher);
    orvek_core::db::DbHandler db((fs::path(*state) / "controller.db").string());
    auto session = db.db_session_cls()();
    users.create_admin_user(session, *username, password);
    sodium_memzero(password.data(), password.size());
    session.commit();
  } catch (const std::exception& e) {
    std::cerr << "admin create: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "administrator " << *username << " created\n";
  return 0;
}

}  // namespace service
