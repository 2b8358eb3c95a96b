/*
 * Turns a line typed at the menu into an action on the linehaller: changing what is shown,
 * refreshing, printing tables or attaching to a console. Run feeds lines from the editor to
 * Execute until that returns false. Completion and help take their words from Commands, while
 * Execute matches them in its own chain, so a new command needs both. The linehaller and the
 * editor are held by reference and must outlive the loop.
 */
#include "pkg/linehall/command_loop.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pkg/kit/child_process.h"
#include "pkg/kit/lineedit/editor.h"
#include "pkg/kit/uuid.h"

namespace linehall {

namespace lineedit = pkg::kit::lineedit;

namespace {

// The result is a view into s and is valid only as long as the text behind s.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A non-blank exists here, so the second search succeeds too. For "  ab " it finds 3 and first
  // is 2, giving a length of 2.
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"all", "toggle all labs or only mine (needs admin permissions)"},
      {"clear", "clear the screen"},
      {"connect",
       "connect to a console using the console UUID. Example: \"connect 697bb5b8-7181-49c5-8e85-540eacf9deac\""},
      {"exit", "exit the console server"},
      {"help", "this help"},
      {"labs", "available lab details"},
      {"list", "list all available consoles, including labels and lines"},
      {"open", "open connection to a console. Example: \"open /lab_1/n0/0\""},
      {"quit", "exit the console server"},
      {"refresh", "refresh data from controller (done after 10s automatically)"},
      {"uuid", "toggle UUID display"},
  };
  return commands;
}

lineedit::CompletionNode CommandTree(linehaller& lh) {
  lineedit::CompletionNode root;
  for (const auto& c : Commands()) {
    // The blank after the word lets the user type an argument straight after completing, and forms
    // the "open " and "connect " that Execute looks for.
    lineedit::CompletionNode node{.name = fmt::format("{} ", c.word), .help = std::string(c.help)};
    if (c.word == "open") {
      // The lambda keeps a reference, so the tree must not be used after lh is gone.
      node.dynamic = [&lh](std::string_view) { return lh.getSortedConsolesFormatted(); };
    }
    root.children.push_back(std::move(node));
  }
  return root;
}

CommandLoop::CommandLoop(linehaller& lh, lineedit::Editor& editor) : lh_(lh), editor_(editor) {}

void CommandLoop::Out(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the rest is offered again on the next pass.
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the remaining text without a report; the caller carries on.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool CommandLoop::Execute(std::string_view raw) {
  const std::string_view line = Trim(raw);
  auto to_editor = [this](std::string_view text) { editor_.Write(text); };
  if (line.empty()) return true;
  if (line == "exit" || line == "quit") return false;
  if (line == "all") {
    const bool all = lh_.ToggleShowAll();
    // Comes after the toggle, so the refresh already runs with the new setting.
    lh_.RefreshNow();
    Out(fmt::format("showing {} labs\n", all ? "all" : "only my"));
  } else if (line == "clear") {
    Clear();
  } else if (line.starts_with("connect ")) {
    Connect(line.substr(8));
  } else if (line == "help") {
    std::string text = "Available commands:\n(Note: you can do tab-completion)\n";
    for (const auto& c : Commands()) text += fmt::format("    {} \t{}\n", c.word, c.help);
    editor_.Write(text);
  } else if (line == "labs") {
    lh_.listAllLabs(to_editor);
  } else if (line == "list") {
    lh_.listAllConsoles(to_editor);
  } else if (line == "open") {
    // Trim has removed any trailing blank, so "open " arrives here as well and Open never gets an
    // empty path.
    Out("need the name of the console to connect to\n");
  } else if (line.starts_with("open ")) {
    Open(line.substr(5));
  } else if (line == "refresh") {
    Out("refreshing data from controller...\n");
    lh_.RefreshNow();
  } else if (line == "uuid") {
    Out(fmt::format("showing {} for labs\n", lh_.ToggleShowUUID() ? "labels and UUIDs" : "only labels"));
  } else {
    Out("unknown command, type 'help' for help\n");
  }
  return true;
}

void CommandLoop::Open(std::string_view path) {
  auto found = lh_.findMux(path);
  if (!found) {
    Out(fmt::format("console \"{}\" not found!\n", path));
    return;
  }
  Out(fmt::format("Connecting to console for {}\n", found->second.label));
  lh_.serveConsoleWS(found->first, &editor_);
}

void CommandLoop::Connect(std::string_view key) {
  // Checked before the lookup so that malformed input gets its own message and not "not found".
  if (!pkg::kit::Uuid::IsHyphenated(key)) {
    Out("no valid UUID provided!\n");
    return;
  }
  auto it = lh_.consoles().find(std::string(key));
  if (it == lh_.consoles().end()) {
    Out(fmt::format("console with UUID \"{}\" not found!\n", key));
    return;
  }
  Out(fmt::format("Connecting to console for {}\n", it->second.label));
  // A copy, so the key handed to the session does not depend on the map element it came from.
  const std::string console_key = it->first;
  lh_.serveConsoleWS(console_key, &editor_);
}

void CommandLoop::Clear() {
  pkg::kit::ChildOptions o;
  o.program = lh_.config().commands.clear;
  // The child has to write its control sequences to this terminal. Waiting for it below keeps the
  // next prompt from being drawn before the screen is cleared.
  o.inherit_stdio = true;
  std::string err;
  if (auto child = pkg::kit::ChildProcess::Start(o, err)) child->Wait();
}

void CommandLoop::Run(const std::optional<std::string>& initial) {
  if (initial) {
    // The result is ignored because there is no loop to end.
    Execute(*initial);
    return;
  }
  for (;;) {
    lineedit::ReadResult r = editor_.ReadLine();
    if (r.status == lineedit::ReadStatus::kEof) return;
    // Ctrl-C with text already typed only abandons that line, and reading goes on.
    if (r.status == lineedit::ReadStatus::kInterrupt) {
      if (r.line.empty()) return;
      continue;
    }
    if (!Execute(r.line)) return;
  }
}

}  // namespace linehall
