/*
 * Drives the account side of the user management on a real database file, from the stored password
 * hash to the login and the tokens issued after it. The tests open their own sessions and hand
 * them to the calls, so what a call changed is seen in that session first and elsewhere after a
 * commit. Time is a plain number in the fixture, which lets tokens expire without waiting. Hashing
 * runs mostly at libsodium's smallest limits; one test is about the service's default limits.
 * Refusals are checked by exception type and often by the field the message names.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

using namespace orvek_core::system_admin;
using namespace orvek_core::system_admin::testing;
using orvek_core::Dict;

PasswordHashOptions fast() {
  return {.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN};
}

class UsersTest : public ::testing::Test {
 protected:
  orvek_core::db::testing::TempDir dir;
  std::unique_ptr<orvek_core::db::DbHandler> db = std::make_unique<orvek_core::db::DbHandler>(dir.file("c.db"));
  PasswordHasher hasher{fast()};
  double clock = 1000.0;
  // The lambda reads the member through this at each call, so raising clock in a test moves the
  // time for um at once. hasher is declared before um, whose initialiser uses it.
  UserManagement um{hasher, {.clock = [this] { return clock; }, .token_lifetime_override = {}}};
};

TEST_F(UsersTest, PasswordsAreHashedAndLoginsTellNothingApart) {
  auto s = db->db_session_cls()();
  auto u = run(um.create_user(s, "alice", "s3cret-words", Dict{{"fullname", "Alice"}, {"email", "a@example.org"}}));
  s.commit();
  ASSERT_TRUE(u->password_hash());
  EXPECT_EQ(u->password_hash()->find("s3cret-words"), std::string::npos);
  EXPECT_EQ(u->password_hash()->rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(run(um.authenticate(s, "alice", "s3cret-words")), u);
  EXPECT_EQ(run(um.authenticate(s, "alice", "wrong")), nullptr);
  // An unknown name gives the same null as a wrong password, so the caller cannot tell from the
  // result which of the two it was.
  EXPECT_EQ(run(um.authenticate(s, "nobody", "s3cret-words")), nullptr);
  EXPECT_FALSE(UserManagement::user_dict(*u).contains("password_hash"));

  // Reopened from the file, the hash still verifies.
  db = std::make_unique<orvek_core::db::DbHandler>(dir.file("c.db"));
  auto s2 = db->db_session_cls()();
  EXPECT_NE(run(um.authenticate(s2, "alice", "s3cret-words")), nullptr);
}

TEST_F(UsersTest, HashesOfOtherLimitsAreRenewedAtLogin) {
  auto s = db->db_session_cls()();
  // One more pass than the fixture's hasher, at the same memory: a difference in a single limit is
  // enough to call for a new hash.
  PasswordHasher older({.opslimit = crypto_pwhash_OPSLIMIT_MIN + 1, .memlimit = crypto_pwhash_MEMLIMIT_MIN});
  auto u = add_user(s, "bob");
  u->set_password_hash(older.hash_now("pw-of-bob"));
  const std::string before = *u->password_hash();
  ASSERT_TRUE(hasher.needs_rehash(before));
  EXPECT_NE(run(um.authenticate(s, "bob", "pw-of-bob")), nullptr);
  EXPECT_NE(*u->password_hash(), before);
  EXPECT_FALSE(hasher.needs_rehash(*u->password_hash()));
}

// A hash stored under the limits the service used to default to (256 MiB, three passes), and its
// password.
constexpr const char* kOldLimitsHash =
    "$argon2id$v=19$m=262144,t=3,p=1$7bW+74KqWSYq43eWTN5HAQ$PaTCEjv/kcIMxwoOg3QNqngM9F3u4E6t6ce6lOfs8RI";
constexpr const char* kOldLimitsPassword = "kept-from-the-old-limits";
// What every new hash starts with at the service's defaults: 19 MiB, two passes, one lane.
constexpr std::string_view kServerLimits = "$argon2id$v=19$m=19456,t=2,p=1$";

// Compares just the prefix, as the salt and digest after it differ from hash to hash. An account
// without a hash counts as not at the limits.
bool at_server_limits(const std::shared_ptr<m::BuiltinUser>& u) {
  return u->password_hash() && u->password_hash()->starts_with(kServerLimits);
}

// At the service's default limits (the test runs two old-limit hashes, 256 MiB each).
TEST(PasswordLimits, OldHashesStillLogInAndNewPasswordsTakeTheServerLimits) {
  orvek_core::db::testing::TempDir dir;
  orvek_core::db::DbHandler db(dir.file("c.db"));
  PasswordHasher hasher;
  UserManagement um(hasher);
  auto s = db.db_session_cls()();

  // The m field counts KiB and memory_of answers in bytes: 262144 KiB is 256 MiB, and 256 shifted
  // left by 20 is 268435456.
  EXPECT_EQ(hasher.memory_of(kOldLimitsHash), std::size_t{256} << 20);
  EXPECT_EQ(hasher.memory_of(hasher.dummy_hash()), std::size_t{19} << 20);
  // A string that starts like a hash but carries no limits is counted at the default of 19 MiB,
  // not refused.
  EXPECT_EQ(hasher.memory_of("$argon2id$forged"), std::size_t{19} << 20);
  EXPECT_FALSE(hasher.verify_now(kOldLimitsHash, "kept-from-the-old-limitz"));

  // An account stored before: its password still logs in, and the login renews the hash.
  auto dora = add_user(s, "dora");
  dora->set_password_hash(kOldLimitsHash);
  EXPECT_EQ(run(um.authenticate(s, "dora", kOldLimitsPassword)), dora);
  EXPECT_TRUE(at_server_limits(dora)) << *dora->password_hash();
  // The hash was renewed by the login before, so this one verifies against the new hash at 19 MiB
  // and proves that the renewal kept the password.
  EXPECT_EQ(run(um.authenticate(s, "dora", kOldLimitsPassword)), dora);
  EXPECT_EQ(run(um.authenticate(s, "dora", "wrong")), nullptr);

  // New passwords, and passwords changed by their owner or an administrator over older hashes.
  auto erin = run(um.create_user(s, "erin", "first-words", Dict::object()));
  EXPECT_TRUE(at_server_limits(erin)) << *erin->password_hash();
  PasswordHasher older({.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN, .threads = 1});
  auto fay = add_user(s, "fay");
  fay->set_password_hash(older.hash_now("fay-before"));
  run(um.change_password(s, fay->id(), "fay-before", "fay-after"));
  EXPECT_TRUE(at_server_limits(fay)) << *fay->password_hash();
  auto gus = add_user(s, "gus");
  gus->set_password_hash(older.hash_now("gus-before"));
  run(um.set_password(s, gus->id(), "gus-after"));
  EXPECT_TRUE(at_server_limits(gus)) << *gus->password_hash();
  EXPECT_EQ(run(um.authenticate(s, "gus", "gus-after")), gus);
}

TEST_F(UsersTest, TokensExpireAndAreStoredOnlyAsHashes) {
  auto s = db->db_session_cls()();
  auto u = add_user(s, "carol");
  const std::string t1 = um.issue_token(s, *u);
  const std::string t2 = um.issue_token(s, *u);
  s.commit();
  EXPECT_GE(t1.size(), 43u);
  EXPECT_NE(t1, t2);
  for (const auto& row : s.all<m::UserToken>()) {
    EXPECT_NE(row->token_hash(), t1);
    EXPECT_NE(row->token_hash(), t2);
  }
  EXPECT_EQ(um.resolve_token(s, t1), u->id());
  // A lookup needs the exact token: one character more finds nothing, and an empty one finds
  // nothing instead of throwing.
  EXPECT_EQ(um.resolve_token(s, t1 + "x"), std::nullopt);
  EXPECT_EQ(um.resolve_token(s, ""), std::nullopt);

  run(um.remove_token(s, t1));
  EXPECT_EQ(um.resolve_token(s, t1), std::nullopt);
  EXPECT_EQ(um.resolve_token(s, t2), u->id());

  // Moves time by exactly the lifetime: t2 was issued at 1000, and at 1000 plus the lifetime it is
  // already dead, so the last valid instant lies before that bound.
  clock += static_cast<double>(kDefaultTokenLifetime);
  EXPECT_EQ(um.resolve_token(s, t2), std::nullopt);  // expired, though not swept yet
  EXPECT_EQ(um.sweep_expired_tokens(s), 1u);
  EXPECT_TRUE(s.all<m::UserToken>().empty());
}

TEST_F(UsersTest, LiveTokensPerUserAreCappedOldestFirstAndExpiredOnesPurged) {
  UserManagement capped{hasher, {.clock = [this] { return clock; }, .token_lifetime_override = {}, .max_live_tokens = 3}};
  auto s = db->db_session_cls()();
  auto u = add_user(s, "frank");
  auto other = add_user(s, "grace");
  const std::string theirs = capped.issue_token(s, *other);
  std::vector<std::string> mine;
  for (int i = 0; i < 5; ++i) {
    // Gives each token its own issue time, 1001 to 1005, so that oldest is well defined. With a
    // cap of three, the fourth and fifth push out those of 1001 and 1002.
    clock += 1;
    mine.push_back(capped.issue_token(s, *u));
  }
  s.commit();
  // The two oldest went; the newest three and the other user's token stay.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(capped.resolve_token(s, mine[i]), i < 2 ? std::nullopt : std::optional<std::string>(u->id())) << i;
  // This token dates from 1000 and is older than all five of the other user's, yet it stays: the
  // cap counts per user.
  EXPECT_EQ(capped.resolve_token(s, theirs), other->id());
  EXPECT_EQ(u->tokens().size(), 3u);

  // Expired tokens of the user are purged when the user logs in again; nobody else's are.
  clock += static_cast<double>(kDefaultTokenLifetime);
  // The clock stands at 1005 plus the lifetime, where even the newest of the three has run out, so
  // the fresh token is the single one left.
  const std::string fresh = capped.issue_token(s, *u);
  s.commit();
  EXPECT_EQ(u->tokens().size(), 1u);
  EXPECT_EQ(other->tokens().size(), 1u);
  EXPECT_EQ(capped.resolve_token(s, fresh), u->id());
}

TEST_F(UsersTest, TokenIndexFollowsRollbackAndReload) {
  std::string kept, dropped;
  {
    auto s = db->db_session_cls()();
    auto u = add_user(s, "heidi");
    kept = um.issue_token(s, *u);
    s.commit();
    dropped = um.issue_token(s, *u);
    EXPECT_TRUE(um.resolve_token(s, dropped));
    s.close();  // not committed: the row and its index entry go
    auto s2 = db->db_session_cls()();
    EXPECT_EQ(um.resolve_token(s2, dropped), std::nullopt);
    // A logout that is not committed leaves the token in place.
    run(um.remove_token(s2, kept));
    EXPECT_EQ(um.resolve_token(s2, kept), std::nullopt);
    s2.close();
  }
  auto s = db->db_session_cls()();
  EXPECT_TRUE(um.resolve_token(s, kept));
  db = std::make_unique<orvek_core::db::DbHandler>(dir.file("c.db"));
  auto reopened = db->db_session_cls()();
  // The new handler knows just what the file holds, so the lookup has to work from the stored
  // rows: kept is among them and dropped never was.
  EXPECT_TRUE(um.resolve_token(reopened, kept));
  EXPECT_EQ(um.resolve_token(reopened, dropped), std::nullopt);
}

TEST_F(UsersTest, PasswordChangesEndEveryTokenOfTheUser) {
  auto s = db->db_session_cls()();
  auto u = run(um.create_user(s, "dave", "first-pw", Dict::object()));
  auto other = run(um.create_user(s, "erin", "erin-pw", Dict::object()));
  const std::string a = um.issue_token(s, *u), b = um.issue_token(s, *u), c = um.issue_token(s, *other);
  EXPECT_THROW(run(um.change_password(s, u->id(), "not-it", "second-pw")), WrongPassword);
  EXPECT_EQ(um.resolve_token(s, a), u->id());
  run(um.change_password(s, u->id(), "first-pw", "second-pw"));
  EXPECT_EQ(um.resolve_token(s, a), std::nullopt);
  EXPECT_EQ(um.resolve_token(s, b), std::nullopt);
  EXPECT_EQ(um.resolve_token(s, c), other->id());
  EXPECT_NE(run(um.authenticate(s, "dave", "second-pw")), nullptr);
  EXPECT_THROW(run(um.set_password(s, u->id(), "")), InvalidAccountData);
  run(um.clear_user_session(s, other->id()));
  EXPECT_EQ(um.resolve_token(s, c), std::nullopt);
}

TEST_F(UsersTest, AccountDataIsCheckedFieldByField) {
  auto s = db->db_session_cls()();
  auto p = make_principals(s);
  struct Case {
    Dict fields;
    std::string error;  // empty: accepted
  };
  // The cases run on one account and one session without a rollback between them. The two accepted
  // ones therefore stick, and the checks after the loop read the group and the key they left.
  const Case cases[] = {
      {Dict{{"groups", Dict::array({p.readers->id()})}}, ""},
      {Dict{{"groups", Dict::array({"00000000-0000-4000-8000-000000000009"})}}, "00000000-0000-4000-8000-000000000009"},
      {Dict{{"password_hash", "x"}}, "password_hash: not an account field"},
      {Dict{{"admin", "yes"}}, "admin: expected true or false"},
      {Dict{{"username", "other"}}, "username: other is taken"},
      {Dict{{"username", "has blank"}}, "username: no blanks"},
      {Dict{{"resource_pool", "00000000-0000-4000-8000-000000000008"}}, "00000000-0000-4000-8000-000000000008"},
      {Dict{{"pubkey", "ssh-ed25519 AAAAC3Nz comment here"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    try {
      run(um.update_user(s, p.owner->id(), c.fields));
      EXPECT_TRUE(c.error.empty()) << "accepted";
    } catch (const orvek_core::common::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // Catches a throw in a case marked as accepted, whose empty error text would let the search
      // above match any message.
      EXPECT_FALSE(c.error.empty()) << e.what();
    }
  }
  EXPECT_EQ(p.owner->groups().size(), 1u);
  // The stored key has a comment after it and the offered one has blanks around it; neither keeps
  // the two from matching.
  EXPECT_EQ(run(um.auth_using_ssh(s, "owner", " ssh-ed25519 AAAAC3Nz ")), p.owner);
  EXPECT_EQ(run(um.auth_using_ssh(s, "owner", "ssh-ed25519 AAAAC3Nx")), nullptr);
  EXPECT_EQ(run(um.auth_using_ssh(s, "other", "ssh-ed25519 AAAAC3Nz")), nullptr);
  // The last administrator stays one.
  EXPECT_THROW(run(um.update_user(s, p.admin->id(), Dict{{"admin", false}})), InvalidAccountData);
  EXPECT_TRUE(p.admin->admin());
}

TEST_F(UsersTest, LocalAuthenticationConfigurationOnly) {
  auto s = db->db_session_cls()();
  EXPECT_EQ(run(um.auth_config_export(s)), (Dict{{"method", "local"}}));
  EXPECT_NO_THROW(run(um.auth_config_import(s, Dict{{"method", "local"}})));
  struct Case {
    Dict config;
    std::string field;
  };
  const Case cases[] = {{Dict{{"method", "ldap"}}, "method:"},
                        {Dict::object(), "method: required"},
                        {Dict{{"method", "local"}, {"server_urls", "ldap://x"}}, "server_urls:"}};
  for (const auto& c : cases) {
    try {
      run(um.auth_config_import(s, c.config));
      ADD_FAILURE() << c.config.dump();
    } catch (const InvalidAccountData& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.field, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(run(um.group_ldap_get(s, std::nullopt)), Dict::array());
  EXPECT_NO_THROW(run(um.group_ldap_refresh(s)));
  EXPECT_THROW(run(um.auth_config_test(Dict{{"auth-config", Dict{{"method", "ldap"}}}})), InvalidAccountData);
}

TEST_F(UsersTest, FirstAdministratorNeedsARealPassword) {
  auto s = db->db_session_cls()();
  EXPECT_FALSE(UserManagement::has_admin(s));
  EXPECT_THROW(um.create_admin_user(s, "admin", ""), InvalidAccountData);
  EXPECT_THROW(um.create_admin_user(s, "unsetusername", "pw"), InvalidAccountData);
  // The name is the one accepted just below, so it is this password that is refused although it is
  // not empty.
  EXPECT_THROW(um.create_admin_user(s, "admin", "nopwdgivenyet"), InvalidAccountData);
  auto a = um.create_admin_user(s, "admin", "a long secret");
  EXPECT_TRUE(UserManagement::has_admin(s));
  EXPECT_THROW(um.create_admin_user(s, "admin", "another"), NameInUse);
  EXPECT_NE(run(um.authenticate(s, "admin", "a long secret")), nullptr);
  // The lowest lifetime is 60: 59 is refused and 60 is taken as it is.
  EXPECT_THROW(um.set_token_lifetime(s, 59), InvalidAccountData);
  um.set_token_lifetime(s, 60);
  EXPECT_EQ(um.token_lifetime(s), 60);
}

TEST_F(UsersTest, HashingPoolRefusesBeyondItsBound) {
  // The bound counts the running job together with the waiting ones: of five requests, two finish
  // and three are refused.
  PasswordHasher small({.opslimit = crypto_pwhash_OPSLIMIT_MIN, .memlimit = crypto_pwhash_MEMLIMIT_MIN, .threads = 1,
                        .max_pending = 2});
  boost::asio::io_context io;
  int done = 0, busy = 0;
  for (int i = 0; i < 5; ++i) {
    // Runs inside io.run() on this thread, so the counters need no lock. An error other than
    // LoginsBusy leaves the handler and comes out of io.run(), which fails the test.
    boost::asio::co_spawn(io, small.hash("pw"), [&](std::exception_ptr e, std::string) {
      if (!e) {
        ++done;
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const LoginsBusy&) {
        ++busy;
      }
    });
  }
  io.run();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(busy, 3);
}

}  // namespace
