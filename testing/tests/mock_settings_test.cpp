// The mock mode's settings text and its compute host rows, as tables of cases.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "testing/mock_compute_hosts.h"
#include "testing/mock_settings.h"

namespace orvek_testing {
namespace {

using I = std::int64_t;
using S = std::string;

// Gives the defaults with one change applied, so a case below states only what differs from them.
MockSettings with(std::function<void(MockSettings&)> change) {
  MockSettings s;
  change(s);
  return s;
}

// One call of from_config: with `expected` set the record must match it, and without it the call
// must throw with `error` somewhere in its message.
struct ConfigCase {
  const char* name;
  std::optional<std::string_view> config;
  MockSettings::Overrides overrides;
  std::optional<MockSettings> expected;  // none: std::invalid_argument
  const char* error = "";
};

// Each row is a settings text with overrides and the record or error it must give. Values are
// placed by position, so "::::16" has four empty values and puts 16 in the fifth field, ram.
TEST(MockSettingsTest, FromConfigTable) {
  const ConfigCase cases[] = {
      {"empty text", "", {}, MockSettings{}},
      {"absent text", std::nullopt, {}, MockSettings{}},
      {"defaults", "", {}, with([](MockSettings& s) {
         // Spells out every default as a literal, so changing one in the header fails here. The
         // two rows above compare with MockSettings{} and would follow the change.
         s = {I{1}, true, I{10}, I{32}, I{32}, "unsetusername", "nopwdgivenyet"};
       })},
      {"computes alone", "3", {}, with([](MockSettings& s) { s.computes = I{3}; })},
      {"six values", "2:F:20:8:16:admin", {}, with([](MockSettings& s) {
         s = {I{2}, false, I{20}, I{8}, I{16}, "admin", "nopwdgivenyet"};
       })},
      {"four colons then ram", "::::16", {}, with([](MockSettings& s) { s.ram = I{16}; })},
      {"override wins over the text", "2:T", {{"computes", I{5}}}, with([](MockSettings& s) { s.computes = I{5}; })},
      {"values converted alone", "x:1", {}, with([](MockSettings& s) {
         // Conversion looks at each value alone and not at its field: a text lands in computes and
         // an integer in controller_sim without an error. Refusing them is left to
         // mock_compute_hosts.
         s.computes = S("x");
         s.controller_sim = I{1};
       })},
      {"empty sixth and seventh, eighth ignored", "1:T:10:32:32:::eighth", {}, MockSettings{}},
      {"leading zeros", "007", {}, with([](MockSettings& s) { s.computes = I{7}; })},
      {"case, signs and spaces stay texts", "t:true:+1:-1: 1", {}, with([](MockSettings& s) {
         // Only an exact T or F and a run of nothing but digits are converted, so lower case, a
         // sign or a leading space leaves the value a text.
         s = {S("t"), S("true"), S("+1"), S("-1"), S(" 1"), "unsetusername", "nopwdgivenyet"};
       })},
      {"override values are never converted", "", {{"computes", S("3")}, {"controller_sim", S("T")}},
       with([](MockSettings& s) {
         // The same "3" and "T" would become an integer and a flag in the settings text; as
         // overrides they stay as given.
         s.computes = S("3");
         s.controller_sim = S("T");
       })},
      {"no value after the last colon", "4:", {}, with([](MockSettings& s) { s.computes = I{4}; })},
      {"override outside the fields", "", {{"fullname", S("x")}}, std::nullopt, "no field named fullname"},
      {"override outside the fields, with a text", "2", {{"hostname", I{1}}}, std::nullopt, "no field named hostname"},
      {"digits too large", "99999999999999999999", {}, std::nullopt, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.expected) {
      // Another exception type is not caught here and fails the test as well, so the type is
      // checked along with the message.
      try {
        MockSettings::from_config(c.config, c.overrides);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const MockSettings got = MockSettings::from_config(c.config, c.overrides);
    // describe keeps the kinds apart while giving readable failures: the integer 3 reads 3, but
    // the text "3" reads with its quotes, so a value of the wrong kind does not match.
    EXPECT_EQ(describe(got.computes), describe(c.expected->computes));
    EXPECT_EQ(describe(got.controller_sim), describe(c.expected->controller_sim));
    EXPECT_EQ(describe(got.scale_time), describe(c.expected->scale_time));
    EXPECT_EQ(describe(got.cpu_count), describe(c.expected->cpu_count));
    EXPECT_EQ(describe(got.ram), describe(c.expected->ram));
    EXPECT_EQ(got.username, c.expected->username);
    EXPECT_EQ(got.password, c.expected->password);
  }
}

// Mended: a login name or password is never turned into a flag or a number, from the text; an
// override of either that is not a text is refused instead of reaching the account.
TEST(MockSettingsTest, UsernameAndPasswordStayTexts) {
  // A null `error` marks a case that must succeed. In the failing cases the expected name and
  // password are null and never read.
  struct Case {
    const char* config;
    MockSettings::Overrides overrides;
    const char* username;
    const char* password;
    const char* error;
  } cases[] = {
      {"1:T:10:32:32:T:1234", {}, "T", "1234", nullptr},
      {":::::007:F", {}, "007", "F", nullptr},
      {"", {{"username", I{7}}}, nullptr, nullptr, "username must be a text, not 7"},
      {"", {{"password", true}}, nullptr, nullptr, "password must be a text, not true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    if (c.error) {
      try {
        MockSettings::from_config(c.config, c.overrides);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    // In ":::::007:F" the five colons leave fields 1 to 5 empty, so 007 is the name and keeps its
    // zeros, and F is the password and not a flag.
    auto s = MockSettings::from_config(c.config, c.overrides);
    EXPECT_EQ(s.username, c.username);
    EXPECT_EQ(s.password, c.password);
  }
}

// Settings and the rows they must give. `count` is the length of the whole list, while `hosts`
// names just the rows to compare in full.
struct HostsCase {
  const char* name;
  MockSettings settings;
  std::size_t count;
  // host number -> id, address, host name, connector, simulator
  struct Host {
    // Counts from 1 like the host names, so the row sits at number - 1 in the list.
    int number;
    const char* id;
    const char* address;
    const char* hostname;
    bool connector;
    bool simulator;
  };
  std::vector<Host> hosts;
  // Null when the settings are good; otherwise a part of the expected message, and `count` and
  // `hosts` are not looked at.
  const char* error = nullptr;
};

// Covers the single host and several, whose addresses differ in form, the empty lists and the two
// refused settings. Hosts 16 and 26 are picked because their numbers look different in decimal and
// hex: 16 ends the id in 10, and 26 in 1a.
TEST(MockComputeHostsTest, Table) {
  const HostsCase cases[] = {
      {"one simulated host", MockSettings{}, 1,
       {{1, "00000000-0000-4000-a000-000000000001", "::1", "mock-compute-1", true, true}}},
      {"three, controller not simulated", with([](MockSettings& s) {
         // With the flag off only host 1 becomes a real one; hosts 2 and 3 stay simulated, which
         // the last column of the rows below shows.
         s.computes = I{3};
         s.controller_sim = false;
       }),
       3,
       {{1, "00000000-0000-4000-a000-000000000001", "fe80::1", "mock-compute-1", true, false},
        {2, "00000000-0000-4000-a000-000000000002", "fe80::2", "mock-compute-2", false, true},
        {3, "00000000-0000-4000-a000-000000000003", "fe80::3", "mock-compute-3", false, true}}},
      {"hosts 16 and 26 of 26", with([](MockSettings& s) { s.computes = I{26}; }), 26,
       {{16, "00000000-0000-4000-a000-000000000010", "fe80::16", "mock-compute-16", false, true},
        {26, "00000000-0000-4000-a000-00000000001a", "fe80::26", "mock-compute-26", false, true}}},
      {"computes 0", with([](MockSettings& s) { s.computes = I{0}; }), 0, {}},
      {"computes below 0", with([](MockSettings& s) { s.computes = I{-2}; }), 0, {}},
      {"computes a text", MockSettings::from_config("x:1"), 0, {}, "computes must be an integer, not \"x\""},
      {"controller_sim an integer", MockSettings::from_config("1:1"), 0, {}, "controller_sim must be T or F, not 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        mock_compute_hosts(c.settings);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const auto hosts = mock_compute_hosts(c.settings);
    // This has to stop the test on a mismatch, since the lookups by number below rely on the
    // length.
    ASSERT_EQ(hosts.size(), c.count);
    // Goes over every row, including those the case does not list, such as hosts 1 to 15 of the
    // 26.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // Numbered from 1 in order, all admitted, nothing else set.
      EXPECT_EQ(hosts[i]->hostname(), "mock-compute-" + std::to_string(i + 1));
      EXPECT_EQ(hosts[i]->admission_state(), orvek_core::models::ComputeState::READY);
      EXPECT_TRUE(hosts[i]->deployments().empty());
    }
    for (const auto& h : c.hosts) {
      SCOPED_TRACE(h.number);
      // at() throws if a case names a host beyond the list, instead of reading past its end. The
      // reference stays good because `hosts` holds the row for the whole loop.
      const auto& row = *hosts.at(static_cast<std::size_t>(h.number - 1));
      EXPECT_EQ(row.id(), h.id);
      EXPECT_EQ(row.server_address(), h.address);
      EXPECT_EQ(row.hostname(), h.hostname);
      EXPECT_EQ(row.is_connector(), h.connector);
      EXPECT_EQ(row.is_simulator(), h.simulator);
    }
  }
}

// Stands in for the database handler: it notes the arguments of each call and, if `error` is set,
// fails with it.
class RecordingAdminHandler : public AdminUserHandler {
 public:
  std::vector<std::vector<std::string>> calls;
  std::exception_ptr error;
  Awaitable<void> create_admin_user(std::string username, std::string password, std::string fullname,
                                    std::string description, std::string email) override {
    // Recorded before the error is thrown, so a refused call is counted too and a retry would show
    // as a second entry.
    calls.push_back({username, password, fullname, description, email});
    if (error) std::rethrow_exception(error);
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
  }
};

// Runs create_admin_user to its end on an io_context of its own and returns the exception it ended
// with, or null if it succeeded, so the tests can stay ordinary functions.
std::exception_ptr run_create_admin(const MockSettings& s, AdminUserHandler& handler) {
  boost::asio::io_context io;
  std::exception_ptr out;
  bool done = false;
  // The completion handler writes to locals by reference, which holds because io.run() below
  // returns before they go out of scope.
  boost::asio::co_spawn(io, s.create_admin_user(handler), [&](std::exception_ptr e) {
    out = e;
    done = true;
  });
  // co_spawn only queues the coroutine; it runs inside this call, which returns when no work is
  // left.
  io.run();
  // A null `out` could also mean that the coroutine never finished, and `done` tells the two
  // apart.
  EXPECT_TRUE(done);
  return out;
}

// Follows one administrator from the settings text to the handler, first with a handler that
// accepts and then with one that refuses.
TEST(MockSettingsTest, CreateAdminUserCallsTheHandlerOnceWithTheRecordsAdministrator) {
  const auto s = MockSettings::from_config("2:F:20:8:16:alice:secret-1");
  RecordingAdminHandler handler;
  EXPECT_FALSE(run_create_admin(s, handler));
  ASSERT_EQ(handler.calls.size(), 1U);
  // All five arguments are strings, so swapping two would still compile; comparing the whole list
  // in order catches that.
  EXPECT_EQ(handler.calls[0],
            (std::vector<std::string>{"alice", "secret-1", s.fullname(), "Mocked default admin user", s.email()}));
  EXPECT_FALSE(s.fullname().empty());
  EXPECT_NE(s.email().find('@'), std::string::npos);

  // The handler's error reaches the caller unchanged; nothing is retried.
  RecordingAdminHandler refusing;
  // A plain runtime_error serves here because create_admin_user neither catches nor wraps what the
  // handler throws.
  refusing.error = std::make_exception_ptr(std::runtime_error("username: alice is taken"));
  auto e = run_create_admin(s, refusing);
  // rethrow_exception must not be given a null pointer, so a missing error has to end the test
  // here.
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "username: alice is taken");
  }
  // One entry, although the call failed: the error went straight to the caller.
  EXPECT_EQ(refusing.calls.size(), 1U);
}

}  // namespace
}  // namespace orvek_testing
