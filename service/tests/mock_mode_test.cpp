// The mock mode's command-line settings and the simulated consoles' output, without I/O.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "service/console_producer.h"
#include "service/mock_mode.h"
#include "service/simulated_consoles.h"
#include "orvek_core/system_admin/password_hasher.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Fields are split at colons, in the order computes, controller_sim, scale_time, cpu_count, ram,
// admin name, password, and an empty one keeps its default. Both delays come from scale_time:
// "::20" gives 20 * 10 = 200 ms per operation and 20 * 100 = 2000 ms to boot, while the default of
// 10 gives 100 and 1000.
TEST(MockModeTest, SettingsTextTable) {
  struct Case {
    const char* text;
    std::int64_t computes;
    std::int64_t operation_ms;
    std::int64_t boot_ms;
    std::int64_t cpus;
    std::int64_t ram;
    const char* admin;
    const char* error;  // non-null: refused with this in the message
  } cases[] = {
      {"", 1, 100, 1000, 32, 32, "admin", nullptr},
      {"2", 2, 100, 1000, 32, 32, "admin", nullptr},
      {"3:F:0:4:8:alice", 3, 0, 0, 4, 8, "alice", nullptr},
      {"::20", 1, 200, 2000, 32, 32, "admin", nullptr},
      {"1:T:10:32:32::", 1, 100, 1000, 32, 32, "admin", nullptr},           // empty password field
      {"1:T:10:32:32:::extra", 1, 100, 1000, 32, 32, "admin", nullptr},     // eighth value ignored
      {"1:T:10:32:32:alice:hunter-pw7", 0, 0, 0, 0, 0, nullptr, "password field is refused"},
      {"::::::x", 0, 0, 0, 0, 0, nullptr, "password field is refused"},
      {"x", 0, 0, 0, 0, 0, nullptr, "computes must be an integer from 0 to 100, not \"x\""},
      {"101", 0, 0, 0, 0, 0, nullptr, "computes must be an integer from 0 to 100, not 101"},
      {"1:1", 0, 0, 0, 0, 0, nullptr, "controller_sim must be T or F, not 1"},
      {"1:T:1001", 0, 0, 0, 0, 0, nullptr, "scale_time must be an integer from 0 to 1000"},
      {"1:T:10:0", 0, 0, 0, 0, 0, nullptr, "cpu_count must be an integer from 1 to 4096, not 0"},
      {"1:T:10:4:F", 0, 0, 0, 0, 0, nullptr, "ram must be an integer from 1 to 65536, not false"},
      {"99999999999999999999", 0, 0, 0, 0, 0, nullptr, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The zeros in a refused row are fillers and are never compared.
    if (c.error) {
      try {
        parse_mock_mode(c.text);
        // Reached only when the text was accepted. Without it, such a row would pass with nothing
        // checked.
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        // Looked for in every refusal, though only one row carries this password, so a message
        // that quotes the whole text would fail here.
        EXPECT_EQ(std::string(e.what()).find("hunter-pw7"), std::string::npos) << "the refusal repeats the password";
      }
      continue;
    }
    const MockMode m = parse_mock_mode(c.text);
    EXPECT_EQ(m.computes, c.computes);
    EXPECT_EQ(m.operation_delay.count(), c.operation_ms);
    EXPECT_EQ(m.boot_delay.count(), c.boot_ms);
    EXPECT_EQ(m.cpu_count, c.cpus);
    EXPECT_EQ(m.ram_gib, c.ram);
    EXPECT_EQ(m.admin_username, c.admin);
  }
}

// http becomes ws and https becomes wss. Host and port are kept, and any path is replaced, so
// "/api" does not survive in the third row. Another scheme or a missing host yields an empty
// string instead of an exception.
TEST(MockModeTest, ProducerUrlFromTheDispatchersApi) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1]:8006", "ws://[::1]:8006/ws/dispatch/compute/console"},
      {"http://127.0.0.1:8006/", "ws://127.0.0.1:8006/ws/dispatch/compute/console"},
      {"https://dispatch.example.org:443/api", "wss://dispatch.example.org:443/ws/dispatch/compute/console"},
      {"ftp://x", ""},
      {"http://", ""},
  };
  for (const auto& [api, ws] : cases) EXPECT_EQ(producer_url_from_api(api), ws) << api;
}

// Runs the coroutine to its end on a loop of its own and returns what it threw, or null on
// success. The lambda may hold `out` by reference because run() returns only when the loop has no
// work left, before `out` goes out of scope.
std::exception_ptr mock_admin_run(const orvek_testing::MockSettings& s, orvek_testing::AdminUserHandler& handler) {
  boost::asio::io_context io;
  std::exception_ptr out;
  boost::asio::co_spawn(io, s.create_admin_user(handler), [&](std::exception_ptr e) { out = e; });
  io.run();
  return out;
}

// Turns the outcome into text that can be compared: an empty string stands for success. Something
// thrown that is not a std::exception passes through and fails the test.
std::string mock_admin_error(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  }
}

// The mock administrator through the service's database handler: made with the record's texts;
// a name in use and the settings' placeholders are refused with a clear error, and nothing is
// added then.
TEST(MockModeTest, AdministratorThroughTheServicesHandler) {
  // The process id keeps test processes running at the same time off each other's database.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("orvek-mock-admin-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(file);
  {
    // Lives in an inner block so that the database is closed before its files are removed at the
    // end. The objects below are built on one another, and reverse destruction takes the handler
    // down first.
    orvek_core::db::DbHandler db(file.string());
    // Low cost settings keep the password hashing quick.
    orvek_core::system_admin::PasswordHasher hasher({.opslimit = 1, .memlimit = 8192});
    orvek_core::system_admin::UserManagement users(hasher);
    ServiceAdminHandler handler(db, users);
    // Five colons leave the five fields before the name at their defaults. The password travels in
    // the second argument, since the text form refuses one.
    const auto settings = orvek_testing::MockSettings::from_config(":::::alice", {{"password", std::string("pw-of-alice-1")}});
    EXPECT_EQ(mock_admin_error(mock_admin_run(settings, handler)), "");
    // Opens a session for each call, so a count never comes from a session left open earlier. The
    // rows it returns are used after that session has ended.
    auto users_now = [&] {
      auto session = db.db_session_cls()();
      return session.all<orvek_core::models::BuiltinUser>();
    };
    // Has to stop the test on a mismatch, as the next line indexes the first row.
    ASSERT_EQ(users_now().size(), 1U);
    const auto alice = users_now()[0];
    EXPECT_EQ(alice->username(), "alice");
    EXPECT_TRUE(alice->admin());
    EXPECT_EQ(alice->description(), "Mocked default admin user");
    EXPECT_EQ(alice->fullname(), settings.fullname());
    EXPECT_EQ(alice->email(), settings.email());
    EXPECT_NE(alice->password_hash(), "pw-of-alice-1");

    // The same settings a second time, settings never filled in, and a name given without a
    // password. The count is checked after each one, so a refusal that still added a row shows up
    // at its own case.
    const struct {
      orvek_testing::MockSettings settings;
      const char* error;
    } refused[] = {
        {settings, "alice is taken"},
        {orvek_testing::MockSettings{}, "not left at the placeholder"},
        {orvek_testing::MockSettings::from_config(":::::bob"), "not left at the placeholder"},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.error);
      EXPECT_NE(mock_admin_error(mock_admin_run(r.settings, handler)).find(r.error), std::string::npos);
      EXPECT_EQ(users_now().size(), 1U);
    }
  }
  // The database may leave its -wal and -shm companions beside the main file. Removing a file that
  // is already gone is not an error.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
}

// Time is handed to the consoles as an argument, so the tests step through the boot delay without
// sleeping.
class SimulatedConsolesTest : public ::testing::Test {
 protected:
  using Clock = SimulatedConsoles::Clock;
  using Out = SimulatedConsoles::Output;
  const Clock::time_point t0 = Clock::time_point(1h);
  SimulatedConsoles consoles{500ms};
  const std::string a = "0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c3a";
  const std::string b = "3f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // Must stay below `a` and `b`, because members are initialised in declaration order and these
  // are its keys. The map sorts "0b..." before "3f...", which is why the tests expect server-1
  // first in each result.
  std::map<std::string, SimulatedConsole> running{{a, {"server-1", 0, "login:"}}, {b, {"router-1", 1, ""}}};
};

TEST_F(SimulatedConsolesTest, BannerThenBootLineAndPromptAfterTheDelayThenEcho) {
  // The first sight of a console returns its banner and starts its 500 ms boot delay.
  auto banners = consoles.Update(running, t0);
  ASSERT_EQ(banners.size(), 2U);
  EXPECT_EQ(banners[0].key, a);
  EXPECT_NE(banners[0].data.find("server-1, line 0"), std::string::npos) << banners[0].data;
  EXPECT_NE(banners[1].data.find("router-1, line 1"), std::string::npos);
  // Nothing typed reaches a console that has not shown its prompt, and nothing is repeated.
  EXPECT_TRUE(consoles.Input(a, "early\r").empty());
  EXPECT_TRUE(consoles.Update(running, t0 + 100ms).empty());
  // One millisecond short of the delay nothing boots; at exactly 500 ms both do, so the limit is
  // inclusive.
  EXPECT_TRUE(consoles.Due(t0 + 499ms).empty());
  EXPECT_EQ(consoles.NextDue(), t0 + 500ms);

  auto booted = consoles.Due(t0 + 500ms);
  ASSERT_EQ(booted.size(), 2U);
  // The boot line stands on a line of its own, where a line-by-line watcher finds it.
  EXPECT_EQ(booted[0], (Out{a, "login:\r\n\r\nserver-1 login: "}));
  EXPECT_EQ(booted[1], (Out{b, "\r\nrouter-1 login: "}));  // no boot line: the prompt alone
  // With no console left to boot there is no next time to wake for.
  EXPECT_EQ(consoles.NextDue(), std::nullopt);
  EXPECT_TRUE(consoles.Due(t0 + 10s).empty());

  // Each line comes back and the prompt asks again.
  const std::string prompt = "\r\n\r\nserver-1 login: ";
  // The rows share one console and depend on their order: "hel" stays pending until "lo\r"
  // completes it, and the "\n" after that is swallowed because the row before ended in CR. In the
  // last row "x" comes between, so both LFs count as Enter.
  struct EchoCase {
    std::string typed;
    std::vector<std::string> echoed;
  } cases[] = {
      {"hel", {}},
      {"lo\r", {"hello" + prompt}},  // a line in two pieces
      {"\n", {}},                    // the LF of a CR LF Enter
      {"one\r\ntwo\n", {"one" + prompt, "two" + prompt}},
      {"\r", {prompt}},              // an empty line
      {"x\n\n", {"x" + prompt, prompt}},  // LF Enters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<std::string> got;
    for (auto& o : consoles.Input(a, c.typed)) {
      EXPECT_EQ(o.key, a);
      got.push_back(o.data);
    }
    EXPECT_EQ(got, c.echoed);
  }
  EXPECT_TRUE(consoles.Input("00000000-0000-4000-a000-000000000009", "x\r").empty());

  // A long line comes back in capped pieces.
  auto pieces = consoles.Input(b, std::string(SimulatedConsoles::kPendingInputCap + 10, 'x') + "\r");
  // The first piece is a full cap of x's plus CR LF, hence the 2 extra bytes. The 10 left over end
  // with the Enter and bring the prompt.
  ASSERT_EQ(pieces.size(), 2U);
  EXPECT_EQ(pieces[0].data.size(), SimulatedConsoles::kPendingInputCap + 2);
  EXPECT_EQ(pieces[1].data, std::string(10, 'x') + "\r\n\r\nrouter-1 login: ");
}

TEST_F(SimulatedConsolesTest, HistoryIsWhatWasPrintedCappedAndGoesWithTheConsole) {
  consoles.Update(running, t0);
  // One second is past the 500 ms delay, so both consoles have booted and accept input.
  consoles.Due(t0 + 1s);
  consoles.Input(a, "first\rsecond\r");
  struct Case {
    std::int64_t lines;
    std::string tail;
  } cases[] = {
      {1, "server-1 login: "},  // an unfinished last line counts
      {2, "\r\nserver-1 login: "},
      {3, "server-1 login: second\r\n\r\nserver-1 login: "},  // typed behind the prompt
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(consoles.History(a, c.lines), c.tail) << c.lines;
  // Asking for more lines than exist returns everything, starting at the banner. rfind with
  // position 0 tests for a prefix.
  const std::string all = consoles.History(a, 1000);
  EXPECT_EQ(all.rfind("\r\nSimulated console of server-1", 0), 0U) << all;
  EXPECT_EQ(consoles.History(b, 1), "router-1 login: ");

  // Only the newest bytes are kept.
  for (int i = 0; i < 2000; ++i) consoles.Input(a, std::string(60, 'y') + "\r");
  consoles.Input(a, "last\r");
  // Each round adds 60 typed bytes and 20 of line ends and prompt, about 160000 in total, so the
  // oldest output has been dropped.
  EXPECT_EQ(consoles.History(a, 1000000).size(), SimulatedConsoles::kHistoryCap);
  EXPECT_EQ(consoles.History(a, 3), "server-1 login: last\r\n\r\nserver-1 login: ");

  // A console whose node stopped is forgotten; when it runs again it boots afresh.
  running.erase(a);
  // Leaving the map is what removes a console. The other one is already known and gets no second
  // banner.
  EXPECT_TRUE(consoles.Update(running, t0 + 2s).empty());
  EXPECT_EQ(consoles.size(), 1U);
  EXPECT_EQ(consoles.History(a, 5), "");
  EXPECT_TRUE(consoles.Input(a, "x\r").empty());
  running[a] = {"server-1", 0, "login:"};
  EXPECT_EQ(consoles.Update(running, t0 + 3s).size(), 1U);
  // The delay counts from the new start: 3000 + 500 ms.
  EXPECT_EQ(consoles.NextDue(), t0 + 3500ms);
}

}  // namespace
}  // namespace service
