#include "pkg/kit/lineedit/editor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace pkg::kit::lineedit {
namespace {

using namespace std::chrono_literals;

// An editor on the slave side of a pseudo-terminal; the test types on the master side and
// reads what the editor draws.
class OnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    ed_.reset();
    ::close(master_);
    ::close(slave_);
  }
  void Open(EditorOptions o = {}) {
    o.in_fd = slave_;
    o.out_fd = slave_;
    if (o.prompt.empty()) o.prompt = "> ";
    prompt_ = o.prompt;
    std::string err;
    ed_ = Editor::Open(std::move(o), err);
    ASSERT_TRUE(ed_) << err;
    ASSERT_TRUE(ed_->terminal());
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads the terminal until `needle` shows after offset `from` (or the time is up); returns
  // everything read.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 5s, std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (shown_.find(needle, from) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) shown_.append(buf, static_cast<std::size_t>(n));
    }
    return shown_;
  }
  void Drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Types the keys once the prompt shows (the terminal is raw from then on) and returns the
  // line ReadLine gives back.
  ReadResult Line(std::string_view keys) {
    Drain();  // what the previous line drew is written already
    const std::size_t from = shown_.size();
    auto f = std::async(std::launch::async, [&] { return ed_->ReadLine(); });
    ReadUntil("\r" + prompt_ + "\x1b[0K", 5s, from);
    Type(keys);
    if (f.wait_for(5s) != std::future_status::ready) {
      Type("\x03");  // end the read so the test can fail instead of hanging
      f.wait();
      ADD_FAILURE() << "no line for " << testing::PrintToString(std::string(keys));
    }
    return f.get();
  }

  int master_ = -1, slave_ = -1;
  std::string shown_;
  std::string prompt_;
  std::unique_ptr<Editor> ed_;
};

TEST_F(OnTerminal, EditingKeys) {
  Open();
  struct Case {
    std::string keys;
    std::string line;
  };
  const Case cases[] = {
      {"abc\r", "abc"},
      {"abc\n", "abc"},
      {"abc\x02\x02X\r", "aXbc"},            // Ctrl-B
      {"abc\x1b[D\x1b[DX\x06Y\r", "aXbYc"},  // Left, Ctrl-F
      {"abc\x01X\r", "Xabc"},                // Ctrl-A
      {"abc\x01\x05X\r", "abcX"},            // Ctrl-E
      {"abc\x1b[H\x1b[FX\r", "abcX"},        // Home, End
      {"abc\x7f\r", "ab"},                   // Backspace
      {"abc\x08\x08\r", "a"},                // Ctrl-H
      {"abc\x01\x04\r", "bc"},               // Ctrl-D deletes under the cursor
      {"abc\x01\x1b[3~\r", "bc"},            // Delete
      {"one two\x17\r", "one "},             // Ctrl-W
      {"one two\x1b" "b\x15\r", "two"},      // Alt-B, Ctrl-U
      {"one two\x01\x1b" "d\r", " two"},     // Alt-D
      {"one two\x1b[1;5D\x0b\r", "one "},    // Ctrl-Left, Ctrl-K
      {"one two\x01\x1b[1;5CX\r", "oneX two"},  // Ctrl-Right
      {"ab\x14\r", "ba"},                    // Ctrl-T
      {"h\xc3\xa9llo\x02\x7f\r", "h\xc3\xa9lo"},  // characters, not bytes
      {"a\x1a\x1b[99~b\r", "ab"},            // keys without a meaning do nothing
      {"a\tb\r", "ab"},                      // Tab without a completion tree
  };
  for (const auto& tc : cases) {
    ReadResult r = Line(tc.keys);
    EXPECT_EQ(r.status, ReadStatus::kLine) << testing::PrintToString(tc.keys);
    EXPECT_EQ(r.line, tc.line) << testing::PrintToString(tc.keys);
  }
}

TEST_F(OnTerminal, InterruptEndOfInputAndTheInputFilter) {
  Open({.prompt = "consoles> ", .filter_input = [](char32_t c) { return c != 'x'; }});
  ReadResult r = Line("abc\x03");
  EXPECT_EQ(r.status, ReadStatus::kInterrupt);
  EXPECT_EQ(r.line, "abc");
  EXPECT_NE(ReadUntil("^C\r\n").find("abc\x1b[0K\r\x1b[13C^C\r\n"), std::string::npos) << shown_;
  r = Line("axbx\r");
  EXPECT_EQ(r.status, ReadStatus::kLine);
  EXPECT_EQ(r.line, "ab");
  r = Line("q\x04\x04\x7f\x04");  // Ctrl-D deletes while there is text, ends input when none
  EXPECT_EQ(r.status, ReadStatus::kEof);
  EXPECT_NE(ReadUntil("exit").find("exit"), std::string::npos) << shown_;
}

TEST_F(OnTerminal, KeysTypedAheadWaitForTheNextLine) {
  Open();
  ReadResult r = Line("first\rsec");
  EXPECT_EQ(r.line, "first");
  r = Line("ond\r");
  EXPECT_EQ(r.line, "second");
}

TEST_F(OnTerminal, HistoryBrowsingAndSearch) {
  const auto path = std::filesystem::temp_directory_path() / ("lineedit-ed-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  Open({.history_file = path.string(), .history_search_fold = true});
  EXPECT_EQ(Line("Show Labs\r").line, "Show Labs");
  EXPECT_EQ(Line("list\r").line, "list");
  EXPECT_EQ(Line("open /x\r").line, "open /x");
  EXPECT_EQ(Line("draft\x1b[A\x1b[A\r").line, "list");
  EXPECT_EQ(Line("draft\x10\x0e\r").line, "draft");  // Ctrl-P, Ctrl-N back to the typed line
  EXPECT_EQ(Line("\x12LAB\r").line, "Show Labs");   // letter case ignored
  EXPECT_NE(ReadUntil("reverse-i-search)`LAB'").find("(reverse-i-search)`LAB': Show Labs"), std::string::npos)
      << shown_;
  EXPECT_EQ(Line("\x12o\r").line, "Show Labs");
  EXPECT_EQ(Line("\x12o\x12\r").line, "open /x");  // Ctrl-R again: the next older match
  EXPECT_EQ(Line("typed\x12zz\x07\r").line, "typed");    // Ctrl-G cancels
  EXPECT_EQ(Line("\x12op\x05X\r").line, "open /xX");     // another key takes the match
  ed_.reset();

  // A second editor on the same file starts with what the first one saved.
  Open({.history_file = path.string()});
  EXPECT_EQ(Line("\x1b[A\r").line, "open /xX");
  // Without folding "Show Labs" does not hold "LA".
  EXPECT_EQ(Line("\x12LA\x07\r").line, "");
  EXPECT_NE(ReadUntil("(failed reverse-i-search)`LA': ").find("(failed reverse-i-search)`LA': Show Labs"),
            std::string::npos);
  std::filesystem::remove(path);
}

TEST_F(OnTerminal, CompletionWithAComputedChild) {
  int computed = 0;
  CompletionNode root{.children = {
                          {.name = "list "},
                          {.name = "labs "},
                          {.name = "open ", .dynamic = [&](std::string_view) {
                             ++computed;
                             return std::vector<std::string>{"/lab_1/n1/10", "/lab_1/n1/2", "/zz/n/0"};
                           }},
                      }};
  Open({.completion = root});
  EXPECT_EQ(Line("lis\t\r").line, "list ");
  EXPECT_EQ(Line("o\t/z\t\r").line, "open /zz/n/0");
  // Several candidates: the common part is filled in and all are listed, in the given order.
  EXPECT_EQ(Line("open \t\r").line, "open /");
  const std::string out = ReadUntil("/zz/n/0\r\n");
  const auto listed = out.rfind("/lab_1/n1/10  /lab_1/n1/2   /zz/n/0");
  EXPECT_NE(listed, std::string::npos) << out;
  EXPECT_EQ(Line("open /lab_1/n1/\t1\t\r").line, "open /lab_1/n1/10");
  EXPECT_EQ(computed, 4);
}

TEST_F(OnTerminal, OutputFromAnotherThreadKeepsThePromptInOrder) {
  Open({.prompt = "consoles> "});
  auto f = std::async(std::launch::async, [&] { return ed_->ReadLine(); });
  ReadUntil("\rconsoles> ");
  Type("abc");
  ReadUntil("consoles> abc");
  shown_.clear();
  ed_->Write("table row\n");
  // The prompt line is cleared, the text written, the prompt and the typed text drawn again.
  const std::string out = ReadUntil("consoles> abc");
  EXPECT_EQ(out.find("\r\x1b[Ktable row\r\n\rconsoles> abc"), 0u) << testing::PrintToString(out);
  Type("d\r");
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().line, "abcd");
  ReadUntil("abcd\x1b[0K\r\x1b[14C\r\n");
  // Between lines output goes straight out.
  shown_.clear();
  ed_->Write("plain\n");
  EXPECT_EQ(ReadUntil("plain\r\n"), "plain\r\n");
}

TEST_F(OnTerminal, TerminalSettingsComeBackAfterEachLineAndAfterAChild) {
  termios before{};
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);
  Open();
  auto f = std::async(std::launch::async, [&] { return ed_->ReadLine(); });
  ReadUntil("\r> ");
  termios during{};
  ASSERT_EQ(::tcgetattr(slave_, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);  // raw while a line is read
  Type("x\r");
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

  // A program run meanwhile leaves the terminal raw: Resume puts the settings back.
  ed_->Suspend();
  termios child = before;
  ::cfmakeraw(&child);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &child), 0);
  ed_->Resume();
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST(NotATerminal, PlainLines) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string text = "list\r\n open /x \n\nlast\x1a";
  ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in[1]);
  std::string err;
  auto ed = Editor::Open({.in_fd = in[0], .out_fd = out[1], .prompt = "consoles> ",
                          .filter_input = [](char32_t c) { return c != 26; }},
                         err);
  ASSERT_TRUE(ed) << err;
  EXPECT_FALSE(ed->terminal());
  for (const char* want : {"list", " open /x ", "", "last"}) {
    ReadResult r = ed->ReadLine();
    EXPECT_EQ(r.status, ReadStatus::kLine);
    EXPECT_EQ(r.line, want);
  }
  EXPECT_EQ(ed->ReadLine().status, ReadStatus::kEof);
  EXPECT_EQ(ed->ReadLine().status, ReadStatus::kEof);
  ed->Write("table\n");
  ed.reset();
  ::close(out[1]);
  char buf[64];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "table\n");  // no prompt, no echo
  ::close(in[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace pkg::kit::lineedit
