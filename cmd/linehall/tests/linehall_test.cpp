// The linehall program on a pseudo-terminal against a scripted controller.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "cmd/linehall/tests/pty_session.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_http_server.h"

#ifndef LINEHALL_BIN
#error "LINEHALL_BIN must name the program under test"
#endif

namespace linehall::testing {
namespace {

namespace fs = std::filesystem;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;

constexpr const char* kKey0 = "0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c30";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t Count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Linehall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("linehall-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logs_ = dir_ / "logs";
    fs::create_directory(logs_);
    fs::permissions(logs_, fs::perms::owner_all);
    user_ = "lhtest" + std::to_string(::getpid());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Where the program's own lines go when it runs on a terminal (with -logfolder).
  std::string LogFile() const { return (logs_ / (user_ + "-linehall.log")).string(); }
  // The controller: lab_1 (the user's) with node n0 on lines 0, 1, 2 and 10. A test's own
  // replies for a route take the place of the usual.
  void Serve(std::map<std::string, FakeReply> own = {}) {
    std::map<std::string, FakeReply> routes = {
        {"GET /api/v0/keys/console",
         {.body = std::string(R"({")") + kKey0 + R"(":{"node_id":"N0","lab_id":"L1","label":"n0","line":0},)"
                  R"("0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c31":{"node_id":"N0","lab_id":"L1","label":"n0","line":1},)"
                  R"("0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c32":{"node_id":"N0","lab_id":"L1","label":"n0","line":2},)"
                  R"("0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c3a":{"node_id":"N0","lab_id":"L1","label":"n0","line":10}})"}},
        {"GET /api/v0/labs", {.body = R"(["L1"])"}},
        {"GET /api/v0/labs/L1",
         {.body = R"({"state":"STARTED","lab_title":"lab_1","owner":"u1","node_count":1,"link_count":0,"id":"L1"})"}},
        {"GET /api/v0/users", {.body = R"([{"id":"u1","username":")" + user_ + R"("}])"}},
        {"POST /api/v0/auth_extended", {.status = 403, .body = R"({"description":"no","code":403})"}},
    };
    for (auto& [route, reply] : own) routes[route] = std::move(reply);
    for (auto& [route, reply] : routes) {
      const auto blank = route.find(' ');
      srv_.On(route.substr(0, blank), route.substr(blank + 1), std::move(reply));
    }
    srv_.Start();
  }
  std::string ConfigText(const std::string& text) {
    const auto path = (dir_ / "linehall.yml").string();
    std::ofstream(path) << text;
    return path;
  }
  std::string Config(const std::string& socktty = "/nonexistent/socktty") {
    return ConfigText("controller:\n  host: 127.0.0.1\n  port: " + std::to_string(srv_.port()) +
                  "\ncommands:\n  socktty: " + socktty + "\n");
  }
  // The program as the SSH service starts it: with its log folder first.
  std::unique_ptr<PtySession> Run(std::vector<std::string> args, std::string user = "", bool folder = true) {
    if (folder) args.insert(args.begin(), {"-logfolder", logs_.string()});
    return std::make_unique<PtySession>(PtySession::Options{
        .binary = LINEHALL_BIN,
        .args = std::move(args),
        .env = {{"USER", user.empty() ? user_ : user}, {"TOKEN", "tok-abc"}, {"TERM", "xterm"}},
    });
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) out.push_back(r.target);
    return out;
  }

  fs::path dir_, logs_;
  std::string user_;
  FakeHttpServer srv_;
};

TEST_F(Linehall, OneCommandWithoutTheWelcome) {
  Serve();
  const std::string config = Config();
  struct Case {
    std::string command;
    std::string shows;
  };
  const Case cases[] = {
      {"list", "lab_1" + std::string(29 + 31, ' ') + "n0    0,1,10,2\r\n"},
      {"connect nonsense", "no valid UUID provided!\r\n"},
      {"labs", "lab_1" + std::string(60 + 6, ' ') + "1      0\r\n"},
  };
  for (const auto& tc : cases) {
    auto s = Run({"-config", config, "-c", tc.command});
    EXPECT_EQ(s->Wait(), 0) << tc.command;
    EXPECT_EQ(Count(s->output(), tc.shows), 1u) << tc.command << "\n" << s->output();
    EXPECT_EQ(s->output().find("Quelm2 Console Server"), std::string::npos) << tc.command;
    EXPECT_EQ(s->output().find("consoles>"), std::string::npos) << tc.command;
  }
}

TEST_F(Linehall, TheCommandLoop) {
  Serve();
  auto s = Run({"-config", Config()});
  ASSERT_TRUE(s->WaitFor(kPrompt)) << s->output();
  EXPECT_NE(s->output().find("\r\n****\r\nQuelm2 Console Server\r\n****\r\n\r\ntab completion works\r\n"),
            std::string::npos)
      << s->output();

  struct Step {
    std::string keys;
    std::string shows;
  };
  const Step steps[] = {
      {" list \r", "n0    0,1,10,2\r\n"},
      {"List\r", "unknown command, type 'help' for help\r\n"},
      {"list all\r", "unknown command, type 'help' for help\r\n"},
      {"open \r", "need the name of the console to connect to\r\n"},
      {"open  /x\r", "console \" /x\" not found!\r\n"},
      {"open /lab_1/n0/3\r", "console \"/lab_1/n0/3\" not found!\r\n"},
      {"connect 0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c3f\r",
       "console with UUID \"0b0c4a2e-7d51-4f7e-9a39-5b6f0e1d2c3f\" not found!\r\n"},
      {"\x1ahe\x1alp\r", "    all \ttoggle all labs or only mine (needs admin permissions)\r\n"},  // Ctrl-Z: nothing
      {"uuid\r", "showing labels and UUIDs for labs\r\n"},
      {"list\r", std::string(79, '=') + "\r\n"},
      {"uuid\r", "showing only labels for labs\r\n"},
      {"refresh\r", "refreshing data from controller...\r\n"},
      {"all\r", "showing all labs\r\n"},
      {"all\r", "showing only my labs\r\n"},
      // Tab after "open " fills in the common part and offers the paths in console-path order.
      {"open \t", "/lab_1/n0/0   /lab_1/n0/1   /lab_1/n0/10  /lab_1/n0/2\r\n"},
  };
  for (const auto& st : steps) {
    s->Mark();
    s->Type(st.keys);
    EXPECT_TRUE(s->WaitFor(st.shows)) << ::testing::PrintToString(st.keys) << "\n" << s->Since();
    if (st.keys.back() == '\r') {
      EXPECT_TRUE(s->WaitFor(kPrompt)) << st.keys;
    }
  }
  const std::string uuid_list = s->output();
  EXPECT_NE(uuid_list.find(std::string("0: ") + kKey0 + "\r\n1: "), std::string::npos);
  // `all` and `refresh` fetched consoles and labs, with show_all while `all` was on.
  const auto t = Targets();
  EXPECT_EQ(std::count(t.begin(), t.end(), "/api/v0/keys/console?show_all=True"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "/api/v0/labs?show_all=True"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "/api/v0/users?show_all=True"), 0);

  // Ctrl-C with text drops it; on an empty line it ends the program.
  s->Mark();
  s->Type("\x03");
  ASSERT_TRUE(s->WaitFor("^C\r\n"));
  ASSERT_TRUE(s->WaitFor(kPrompt));
  s->Type("\x03");
  EXPECT_EQ(s->Wait(), 0);
}

TEST_F(Linehall, EndOfInputEndsTheProgram) {
  Serve();
  auto s = Run({"-config", Config()});
  ASSERT_TRUE(s->WaitFor(kPrompt));
  s->Type("\x04");
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_NE(s->output().find("exit\r\n"), std::string::npos);
}

TEST_F(Linehall, AConfigurationWithOnlyTheHost) {
  Serve();
  auto s = Run({"-v", "2", "-config", ConfigText("controller:\n  host: 127.0.0.1\n"), "-c", "help"});
  EXPECT_EQ(s->Wait(), 0);
  const std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("\"Port\": 8001"), std::string::npos) << log;
  EXPECT_NE(log.find("\"Clear\": \"/usr/bin/clear\""), std::string::npos) << log;
  // The configuration is the program's log, not the user's screen.
  EXPECT_EQ(s->output().find("\"Port\""), std::string::npos) << s->output();
}

// Without commands.socktty the console client is the one beside the program, when there is one
// it can run; else the installed one. A configured path always wins.
TEST_F(Linehall, SockttyBesideTheProgramUnlessConfigured) {
  Serve();
  const fs::path copy = dir_ / "bin" / "linehall";
  fs::create_directories(copy.parent_path());
  fs::copy_file(LINEHALL_BIN, copy);
  const fs::path beside = copy.parent_path() / "socktty";
  struct Case {
    std::string name;
    std::optional<fs::perms> beside;  // none: no file beside
    std::string config;
    std::string socktty;
  };
  const Case cases[] = {
      {"nothing beside", std::nullopt, "", "/usr/local/bin/socktty"},
      {"a program beside", fs::perms::owner_all, "", beside.string()},
      {"a file it cannot run", fs::perms::owner_read, "", "/usr/local/bin/socktty"},
      {"configured", fs::perms::owner_all, "commands:\n  socktty: /opt/own/socktty\n", "/opt/own/socktty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(beside);
    if (c.beside) {
      std::ofstream(beside) << "#!/bin/sh\nexit 0\n";
      fs::permissions(beside, *c.beside);
    }
    fs::remove(LogFile());
    auto s = std::make_unique<PtySession>(PtySession::Options{
        .binary = copy.string(),
        .args = {"-logfolder", logs_.string(), "-v", "2", "-config",
                 ConfigText("controller:\n  host: 127.0.0.1\n" + c.config), "-c", "help"},
        .env = {{"USER", user_}, {"TOKEN", "tok-abc"}, {"TERM", "xterm"}},
    });
    EXPECT_EQ(s->Wait(), 0);
    const std::string log = ReadFile(LogFile());
    EXPECT_NE(log.find("\"Socktty\": \"" + c.socktty + "\""), std::string::npos) << log;
  }
}

TEST_F(Linehall, BadConfigurationAndFlags) {
  auto s = Run({"-config", ConfigText("controller:\n  port: eighty\n"), "-c", "list"});
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_NE(s->output().find("can't parse configuration file " + (dir_ / "linehall.yml").string() + ": "),
            std::string::npos)
      << s->output();
  s = Run({"-bogus"});
  EXPECT_EQ(s->Wait(), 2);
  EXPECT_NE(s->output().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(s->output().find("\r\n\r\nUsage:\r\n"), std::string::npos) << s->output();
  // An unreadable file: the defaults (a controller nobody answers on is only a failure line),
  // and the warning in the user's log file, mode 0600, not on the screen.
  s = Run({"-config", (dir_ / "missing.yml").string(), "-c", "exit"});
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_EQ(s->output().find("can't read configuration file"), std::string::npos) << s->output();
  EXPECT_NE(ReadFile(LogFile()).find("can't read configuration file, using defaults"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A flag that names where the lines go is followed: here, standard error.
  s = Run({"-logtostderr", "-config", (dir_ / "missing.yml").string(), "-c", "exit"});
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_NE(s->output().find("can't read configuration file, using defaults"), std::string::npos);
}

// An expired token: one re-login per call with the empty password, then the failure above the
// (empty) table.
TEST_F(Linehall, ExpiredTokenShowsTheFailure) {
  const FakeReply expired{.status = 401, .body = R"({"description":"token expired","code":401})"};
  Serve({{"GET /api/v0/keys/console", expired},
         {"GET /api/v0/labs", expired},
         {"GET /api/v0/users", expired},
         {"POST /api/v0/auth_extended", expired}});
  auto s = Run({"-config", Config(), "-c", "list"});
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_NE(s->output().find("controller request failed: 401 Unauthorized\r\nLab"), std::string::npos) << s->output();
  EXPECT_EQ(s->output().find("tok-abc"), std::string::npos);
  const auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(reqs[i].method, "GET");
    } else {
      EXPECT_EQ(reqs[i].target, "/api/v0/auth_extended");
      EXPECT_EQ(reqs[i].body, R"({"username":")" + user_ + R"(","password":""})");
    }
  }
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-abc");
}

TEST_F(Linehall, HistoryIsKeptInTheLogFolderWhateverTheLoginName) {
  Serve();
  const std::string user = "../" + user_;
  const std::string file = (logs_ / (".._" + user_ + "-readline.tmp")).string();
  auto s = Run({"-config", Config()}, user);
  ASSERT_TRUE(s->WaitFor(kPrompt));
  s->Mark();
  s->Type("labs\r");
  ASSERT_TRUE(s->WaitFor(kPrompt));
  s->Type("exit\r");
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_EQ(ReadFile(file), "labs\nexit\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / (user_ + "-readline.tmp")));

  // The next session starts with it.
  s = Run({"-config", Config()}, user);
  ASSERT_TRUE(s->WaitFor(kPrompt));
  s->Mark();
  s->Type("\x1b[A\x1b[A\r");
  EXPECT_TRUE(s->WaitFor("Nodes  Links"));
  ASSERT_TRUE(s->WaitFor(kPrompt));
  s->Type("quit\r");
  EXPECT_EQ(s->Wait(), 0);
}

// socktty missing or failing: the error is logged, the prompt comes back and the terminal is
// as it was.
TEST_F(Linehall, AFailedConsoleClientGivesThePromptBack) {
  Serve();
  const auto failing = dir_ / "failing";
  std::ofstream(failing) << "#!/bin/sh\nstty raw -echo\nexit 3\n";
  fs::permissions(failing, fs::perms::owner_all);
  struct Case {
    std::string socktty;
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/socktty", "open /lab_1/n0/10",
       "error: fork/exec /nonexistent/socktty: No such file or directory"},
      {failing.string(), std::string("connect ") + kKey0, "error: exit status 3"},
  };
  for (const auto& tc : cases) {
    auto s = Run({"-config", Config(tc.socktty)});
    ASSERT_TRUE(s->WaitFor(kPrompt));
    const std::string before = s->Stty();
    s->Mark();
    s->Type(tc.command + "\r");
    EXPECT_TRUE(s->WaitFor("Connecting to console for n0\r\n"));
    ASSERT_TRUE(s->WaitFor(kPrompt));
    EXPECT_EQ(s->Stty(), before);
    s->Type("exit\r");
    EXPECT_EQ(s->Wait(), 0);
    // The failure is in the program's log; the screen shows only the menu.
    const std::string log = ReadFile(LogFile());
    EXPECT_NE(log.find(tc.error), std::string::npos) << log;
    EXPECT_NE(log.find("socktty done"), std::string::npos) << log;
    EXPECT_EQ(s->output().find(tc.error), std::string::npos) << s->output();
    EXPECT_EQ(s->output().find("socktty "), std::string::npos) << s->output();
  }
}

// The controller the SSH service hands over takes the place of the configuration's: its REST
// API is asked, and its host is the one socktty is given.
TEST_F(Linehall, TheControllerFlagTakesThePlaceOfTheConfiguration) {
  Serve();
  const fs::path args = dir_ / "socktty-args";
  const fs::path socktty = dir_ / "socktty";
  std::ofstream(socktty) << "#!/bin/sh\necho \"$@\" > " << args.string() << "\n";
  fs::permissions(socktty, fs::perms::owner_all);
  const std::string config = ConfigText("controller:\n  host: localhost\n  port: " +
                                        std::to_string(tests::support::FreeLoopbackPort()) +
                                        "\ncommands:\n  socktty: " + socktty.string() + "\n");
  const std::string controller = "http://127.0.0.1:" + std::to_string(srv_.port());
  auto s = Run({"-controller", controller, "-config", config, "-c", "list"});
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_NE(s->output().find("n0    0,1,10,2\r\n"), std::string::npos) << s->output();
  EXPECT_EQ(s->output().find("controller request failed"), std::string::npos) << s->output();

  s = Run({"-controller", controller, "-config", config, "-c", "open /lab_1/n0/0"});
  EXPECT_EQ(s->Wait(), 0);
  EXPECT_EQ(ReadFile(args), std::string("-host 127.0.0.1 -port 8006 ") + kKey0 + "\n");
}

// The log and the line history go into the log folder only when no other account can write
// there; never to a name in /tmp that any account could take first.
TEST_F(Linehall, LogAndHistoryOnlyInAFolderOfItsOwn) {
  Serve();
  const fs::path open_to_all = dir_ / "open";
  fs::create_directory(open_to_all);
  fs::permissions(open_to_all, fs::perms::all);
  fs::create_directory_symlink(logs_, dir_ / "link");
  struct Case {
    std::string name;
    std::optional<fs::path> folder;
    bool kept;
  } cases[] = {
      {"no folder", std::nullopt, false},
      {"a folder others may write", open_to_all, false},
      {"a link to a private folder", dir_ / "link", false},
      {"a private folder", logs_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(LogFile());
    fs::remove(logs_ / (user_ + "-readline.tmp"));
    std::vector<std::string> args = {"-config", Config()};
    if (c.folder) args.insert(args.begin(), {"-logfolder", c.folder->string()});
    auto s = Run(args, "", false);
    ASSERT_TRUE(s->WaitFor(kPrompt)) << s->output();
    s->Type("labs\r");
    ASSERT_TRUE(s->WaitFor("Nodes  Links"));
    s->Type("exit\r");
    EXPECT_EQ(s->Wait(), 0);
    EXPECT_EQ(fs::exists(LogFile()), c.kept);
    EXPECT_EQ(fs::exists(logs_ / (user_ + "-readline.tmp")), c.kept);
    EXPECT_TRUE(fs::is_empty(open_to_all));
    EXPECT_FALSE(fs::exists("/tmp/" + user_ + "-readline.tmp"));
    EXPECT_FALSE(fs::exists("/tmp/" + user_ + "-linehall.log"));
    // What could not be kept is said once, on the screen (no log to put it in).
    if (c.folder && !c.kept) EXPECT_NE(s->output().find("log folder " + c.folder->string()), std::string::npos) << s->output();
  }
}

}  // namespace
}  // namespace linehall::testing
