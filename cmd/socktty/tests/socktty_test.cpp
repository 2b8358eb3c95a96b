#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "cmd/socktty/session.h"
#include "cmd/socktty/tests/harness.h"
#include "pkg/net/io_thread.h"
#include "pkg/telnetfsm/telnetfsm.h"

namespace socktty::testing {
namespace {

namespace ws = pkg::net::ws;
using ws::MessageType;

std::vector<std::string> Args(uint16_t port, std::string key = kKey) {
  return {"-host", "127.0.0.1", "-port", std::to_string(port), std::move(key)};
}

// Terminal settings as the session left them, read through the master side.
termios Settings(int master) {
  termios t{};
  EXPECT_EQ(::tcgetattr(master, &t), 0);
  return t;
}
bool IsRaw(const termios& t) {
  return !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
         !(t.c_iflag & (ICRNL | IXON)) && (t.c_cflag & CSIZE) == CS8;
}
bool WaitRaw(int master) {
  for (int i = 0; i < 200; ++i) {
    if (IsRaw(Settings(master))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DialURL, OnlyPort443SelectsWss) {
  EXPECT_EQ(DialURL("localhost", 443, kKey),
            std::string("wss://localhost:443/ws/dispatch/frontend/console?uuid=") + kKey);
  EXPECT_EQ(DialURL("10.0.0.1", 8006, kKey),
            std::string("ws://10.0.0.1:8006/ws/dispatch/frontend/console?uuid=") + kKey);
  EXPECT_EQ(DialURL("h", 8443, kKey).rfind("ws://h:8443/", 0), 0u);
  EXPECT_EQ(DialURL("h", 1, "a b&c"), "ws://h:1/ws/dispatch/frontend/console?uuid=a+b%26c");
}

// The whole plain session: greeting, raw mode, keystrokes as text, console output as binary,
// an unexpected text message, Ctrl-] ending it, the terminal restored.
TEST(Socktty, PlainSessionThroughATerminal) {
  FakeDispatcher disp;
  Socktty proc({.args = Args(disp.port())});

  proc.ReadUntil("Escape character is '^]'.\r\n");
  EXPECT_EQ(proc.output(),
            "Connected to Quelm terminalserver.\r\nEscape character is '^]'.\r\n");
  ASSERT_TRUE(disp.WaitConnection());
  EXPECT_EQ(disp.uuid(), kKey);
  ASSERT_TRUE(WaitRaw(proc.master())) << "terminal not in raw mode";

  proc.Type("hello");
  auto m = disp.NextMessage();
  ASSERT_TRUE(m) << proc.Stderr();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->payload, "hello");

  // Raw mode: interrupt and suspend keys are console input, not signals.
  proc.Type("\x03\x1a");
  m = disp.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "\x03\x1a");
  EXPECT_TRUE(proc.Running());

  // Console output reaches the terminal byte for byte (no CR added in raw mode).
  const std::string out("login:\n\x01\xff\x00!", 11);
  disp.Send(MessageType::kBinary, out);
  proc.ReadUntil(out);
  disp.Send(MessageType::kText, "ignored");
  disp.Send(MessageType::kBinary, "after");
  std::string all = proc.ReadUntil("after");
  EXPECT_NE(all.find(out + "unknown message type 1after"), std::string::npos) << all;

  // Two letters and Ctrl-] in one read: one two-byte message, the rest dropped, session over.
  proc.Type("ab\x1dzz");
  m = disp.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->payload, "ab");
  ASSERT_TRUE(disp.WaitEnded());
  // A normal quit: the dispatcher hears a normal close, not a dropped connection.
  EXPECT_TRUE(disp.close_status().received);
  EXPECT_EQ(disp.close_status().code, ws::close_code::kNormal);

  // The disconnect line comes after the terminal is restored: its newline is translated again.
  all = proc.ReadUntil("\r\ndisconnected.\r\n");
  EXPECT_NE(all.find("\r\ndisconnected.\r\n"), std::string::npos) << all;
  EXPECT_FALSE(IsRaw(Settings(proc.master())));
  EXPECT_EQ(proc.Wait(), 0);
  EXPECT_FALSE(disp.NextMessage(100ms)) << "bytes after Ctrl-] must not be sent";

  ASSERT_FALSE(disp.pings().empty());
  EXPECT_EQ(disp.pings().front(), "deadbeef");
  // An interactive client keeps its own info lines out of the user's terminal.
  std::string err = proc.Stderr();
  EXPECT_EQ(err, "");
}

TEST(Socktty, EscapeAsFirstByteSendsOneEmptyMessage) {
  FakeDispatcher disp;
  Socktty proc({.args = Args(disp.port())});
  proc.ReadUntil("'^]'.\r\n");
  ASSERT_TRUE(disp.WaitConnection());
  ASSERT_TRUE(WaitRaw(proc.master()));
  proc.Type("\x1d");
  auto m = disp.NextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->payload, "");
  EXPECT_EQ(proc.Wait(), 0);
  EXPECT_NE(proc.ReadUntil("disconnected.").find("\r\ndisconnected.\r\n"), std::string::npos);
}

// However the dispatcher side goes away, the session ends by itself: terminal restored, the
// disconnect line, status 0, without waiting for Ctrl-].
TEST(Socktty, DispatcherGoingAwayEndsTheSession) {
  struct Case {
    const char* how;
    void (FakeDispatcher::*end)();
  };
  for (const auto& c : {Case{"close", &FakeDispatcher::Close}, Case{"reset", &FakeDispatcher::Drop},
                        Case{"protocol error", &FakeDispatcher::BreakProtocol}}) {
    FakeDispatcher disp;
    Socktty proc({.args = Args(disp.port())});
    proc.ReadUntil("'^]'.\r\n");
    ASSERT_TRUE(disp.WaitConnection()) << c.how;
    ASSERT_TRUE(WaitRaw(proc.master())) << c.how;
    (disp.*c.end)();
    EXPECT_EQ(proc.Wait(5s), 0) << c.how;
    EXPECT_NE(proc.ReadUntil("disconnected.").find("\r\ndisconnected.\r\n"), std::string::npos)
        << c.how << ": " << proc.output();
    EXPECT_FALSE(IsRaw(Settings(proc.master()))) << c.how;
  }
}

// A stop signal ends the session as any other end does: the dispatcher hears "going away", the
// terminal is restored, the disconnect line follows.
TEST(Socktty, StopSignalsRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    FakeDispatcher disp;
    // Not the controlling terminal, so the signal is the test's alone.
    Socktty proc({.args = Args(disp.port()), .controlling = false});
    proc.ReadUntil("'^]'.\r\n");
    ASSERT_TRUE(disp.WaitConnection()) << sig;
    ASSERT_TRUE(WaitRaw(proc.master())) << sig;
    proc.Signal(sig);
    EXPECT_EQ(proc.Wait(5s), 0) << sig;
    EXPECT_NE(proc.ReadUntil("disconnected.").find("\r\ndisconnected.\r\n"), std::string::npos) << sig;
    EXPECT_FALSE(IsRaw(Settings(proc.master()))) << sig;
    ASSERT_TRUE(disp.WaitEnded()) << sig;
    EXPECT_EQ(disp.close_status().code, ws::close_code::kGoingAway) << sig;
  }
}

// With standard error on the terminal, log lines wait until the terminal is restored: none of
// them reaches it raw (where a line feed comes without its carriage return).
TEST(Socktty, LogLinesWaitUntilTheTerminalIsRestored) {
  FakeDispatcher disp;
  // -v asks for the info lines a quiet session leaves out.
  std::vector<std::string> args = {"-v", "1"};
  for (auto& a : Args(disp.port())) args.push_back(a);
  Socktty proc({.args = args, .stderr_on_tty = true});
  proc.ReadUntil("'^]'.\r\n");
  ASSERT_TRUE(disp.WaitConnection());
  ASSERT_TRUE(WaitRaw(proc.master()));
  disp.Drop();  // the end also logs a heartbeat line or two while the session winds down
  EXPECT_EQ(proc.Wait(5s), 0);
  std::string out = proc.ReadUntil("disconnected.\r\n");
  ASSERT_NE(out.find("received done from heartbeat"), std::string::npos) << out;
  EXPECT_LT(out.find("received done from heartbeat"), out.find("disconnected."));
  for (std::size_t i = out.find('\n'); i != std::string::npos; i = out.find('\n', i + 1)) {
    ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << "a line written while raw at " << i << ":\n" << out;
  }
}

// A message over the cap is refused with 1009 and ends the session.
TEST(Socktty, AMessageOverTheCapEndsTheSession) {
  FakeDispatcher disp;
  Socktty proc({.args = Args(disp.port())});
  proc.ReadUntil("'^]'.\r\n");
  auto conn = disp.WaitConnection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitRaw(proc.master()));
  (void)conn->WriteSync(MessageType::kBinary, std::string(ws::kDaemonMaxMessage + 1, 'm'));
  EXPECT_EQ(proc.Wait(5s), 0);
  EXPECT_NE(proc.ReadUntil("disconnected.").find("\r\ndisconnected.\r\n"), std::string::npos);
  EXPECT_EQ(proc.output().find("mmmm"), std::string::npos);
  ASSERT_TRUE(disp.WaitEnded());
  // The 1009 close reaches the dispatcher unless the reset that follows it overtakes it (the
  // dispatcher is still writing the rest of the message).
  if (disp.close_status().received) {
    EXPECT_EQ(disp.close_status().code, ws::close_code::kTooBig);
  }
}

// A dispatcher that stops answering pings ends the session once a pong is overdue.
TEST(SessionInProcess, ASilentDispatcherEndsTheSessionWithinTheBound) {
  FakeDispatcher disp({.answer_pings = false});
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pkg::net::IoThread io(1);
  auto dial_opts = SessionDialOptions();
  dial_opts.proxy_from_environment = false;
  auto d = ws::DialSync(io.executor(), DialURL("127.0.0.1", disp.port(), kKey), dial_opts);
  ASSERT_TRUE(d) << d.error;
  auto started = std::chrono::steady_clock::now();
  auto session = std::async(std::launch::async, [&] {
    RunSession(d.conn, {.in_fd = slave, .out_fd = slave, .ping_interval = 200ms});
  });
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready) << "the session outlived a silent dispatcher";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_GE(disp.pings().size(), 1u);
  EXPECT_TRUE(disp.WaitEnded());
  ::close(master);
  ::close(slave);
}

// The same session against a dispatcher that answers goes on past several ping periods. The
// period leaves room for a slow build (ThreadSanitizer on a busy machine) to carry the pong.
TEST(SessionInProcess, AnsweredPingsKeepTheSession) {
  FakeDispatcher disp;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pkg::net::IoThread io(1);
  auto dial_opts = SessionDialOptions();
  dial_opts.proxy_from_environment = false;
  auto d = ws::DialSync(io.executor(), DialURL("127.0.0.1", disp.port(), kKey), dial_opts);
  ASSERT_TRUE(d) << d.error;
  auto session = std::async(std::launch::async, [&] {
    RunSession(d.conn, {.in_fd = slave, .out_fd = slave, .ping_interval = 1s});
  });
  EXPECT_EQ(session.wait_for(3500ms), std::future_status::timeout);
  EXPECT_GE(disp.pings().size(), 3u);
  const char esc = static_cast<char>(kEscape);
  ASSERT_EQ(::write(master, &esc, 1), 1);
  EXPECT_EQ(session.wait_for(5s), std::future_status::ready);
  ::close(master);
  ::close(slave);
}

TEST(Socktty, UpperCaseKeyIsSentAsTyped) {
  FakeDispatcher disp;
  const std::string key = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  Socktty proc({.args = Args(disp.port(), key)});
  ASSERT_TRUE(disp.WaitConnection());
  EXPECT_EQ(disp.uuid(), key);
  proc.ReadUntil("'^]'.\r\n");
  ASSERT_TRUE(WaitRaw(proc.master()));
  proc.Type("\x1d");
  EXPECT_EQ(proc.Wait(), 0);
}

TEST(Socktty, TelnetModeSendsPreambleAndFiltersNegotiation) {
  FakeDispatcher disp;
  auto args = Args(disp.port());
  args.insert(args.begin(), {"-telnet", "-v", "3"});
  // Not the controlling terminal: hanging it up must end the input, not the process.
  Socktty proc({.args = args, .controlling = false});
  ASSERT_TRUE(disp.WaitConnection());
  const std::string preamble(reinterpret_cast<const char*>(pkg::telnetfsm::kPreamble.data()),
                             pkg::telnetfsm::kPreamble.size());
  std::string out = proc.ReadUntil(preamble);
  EXPECT_EQ(out.substr(0, 12), preamble) << "the preamble must come first, without a greeting";
  ASSERT_TRUE(WaitRaw(proc.master()));

  // DO ECHO is swallowed; data and the escaped IAC pass one byte per message; Ctrl-] is data.
  proc.Type(std::string("\xff\xfd\x01" "a\x1d\xff\xff", 8));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = disp.NextMessage();
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_EQ(m->type, MessageType::kText);
    got.push_back(m->payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "\x1d", "\xff"}));
  EXPECT_TRUE(proc.Running());

  disp.Send(MessageType::kBinary, "console says hi");
  proc.ReadUntil("console says hi");
  EXPECT_EQ(proc.output().substr(12), "console says hi");

  // Input ends when the telnet side goes away.
  proc.HangUp();
  EXPECT_EQ(proc.Wait(), 0);
  EXPECT_TRUE(disp.WaitEnded());
  std::string err = proc.Stderr();
  EXPECT_NE(err.find("option: 253/1"), std::string::npos) << err;
  EXPECT_NE(err.find("Telnet FSM closed"), std::string::npos) << err;
}

TEST(Socktty, DialFailureExitsNonZero) {
  Socktty proc({.args = Args(UnusedPort())});
  EXPECT_EQ(proc.Wait(), 1);
  std::string out = proc.ReadUntil("disconnected.\r\n");
  EXPECT_EQ(out.rfind("dial: ", 0), 0u) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\ndisconnected.\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connected to"), std::string::npos);
}

TEST(Socktty, RefusedHandshakeIsADialFailure) {
  FakeDispatcher disp({.refuse_upgrade = true});
  Socktty proc({.args = Args(disp.port())});
  EXPECT_EQ(proc.Wait(), 1);
  std::string out = proc.ReadUntil("disconnected.\r\n");
  EXPECT_EQ(out.rfind("dial: ", 0), 0u) << out;
  EXPECT_NE(out.find("\r\ndisconnected.\r\n"), std::string::npos) << out;
}

TEST(Socktty, NoTerminalEndsTheSession) {
  FakeDispatcher disp;
  Socktty proc({.args = Args(disp.port()), .tty = false});
  EXPECT_EQ(proc.Wait(), 0);
  std::string out = proc.ReadUntil("disconnected.\n");
  EXPECT_EQ(out,
            "Connected to Quelm terminalserver.\nEscape character is '^]'.\n"
            "Can't use tty, is there one? (Inappropriate ioctl for device)\ndisconnected.\n");
}

TEST(Socktty, MalformedOrMissingKey) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"not-a-uuid"}, {"0123abcd-4567-89ef-0123-456789abcde"},
        {"0123abcd-4567-89ef-0123-456789abcdeg"}, {"0123abcd4567-89ef-0123-456789abcdef0"}}) {
    Socktty proc({.args = args, .tty = false});
    EXPECT_EQ(proc.Wait(), 1);
    EXPECT_EQ(proc.Stderr(), "need UUID!\n");
    EXPECT_EQ(proc.ReadUntil("x", 50ms), "");
  }
}

TEST(Socktty, UsageTextListsTheFlags) {
  // Asked for, the usage goes to standard output (`socktty -h | less`) and says how a session
  // ends and where a key comes from.
  Socktty proc({.args = {"-h"}, .tty = false});
  EXPECT_EQ(proc.Wait(), 0);
  EXPECT_EQ(proc.Stderr(), "");
  std::string err = proc.ReadUntil("-v value");
  EXPECT_NE(err.find("Ctrl-] ends it."), std::string::npos) << err;
  EXPECT_NE(err.find("GET /api/v0/keys/console lists"), std::string::npos) << err;
  EXPECT_NE(err.find("/keys/console?line=0 gives one node's"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("socktty 0.0.1", 0), 0u) << err;
  EXPECT_NE(err.find("\n\nUsage:\n\tsocktty [flags] UUID\n\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\n\nFlags:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  -host string\n    \tthe host with the dispatcher (default \"localhost\")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  -port int\n    \tthe port of the dispatcher (default 443)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  -telnet\n    \tdo telnet negotiation"), std::string::npos) << err;

  // A wrong flag: the error and the usage on standard error, status 2.
  Socktty bad({.args = {"-nosuch"}, .tty = false});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_EQ(bad.Stderr().rfind("flag provided but not defined: -nosuch\nsocktty 0.0.1", 0), 0u) << bad.Stderr();
}

}  // namespace
}  // namespace socktty::testing
