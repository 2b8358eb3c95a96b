#pragma once
// linehall's commands, their completion tree, and the loop that reads one command after
// another from the line editor.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kit/lineedit/completion.h"
#include "pkg/linehall/linehaller.h"

namespace pkg::kit::lineedit {
class Editor;
}

namespace linehall {

struct Command {
  std::string_view word;
  std::string_view help;
};
// The commands in the order `help` lists them.
const std::vector<Command>& Commands();

// The root of the completion tree: every command, named by its word and a blank; after
// "open " the console paths as they are when Tab is pressed.
pkg::kit::lineedit::CompletionNode CommandTree(linehaller& lh);

class CommandLoop {
 public:
  // Tables and help go through the editor's output; other messages to standard output.
  CommandLoop(linehaller& lh, pkg::kit::lineedit::Editor& editor);

  // Carries out one line; false when the loop is to end (`exit`, `quit`).
  bool Execute(std::string_view line);
  // With an initial command: that one only. Otherwise lines from the editor until `exit`,
  // `quit`, the end of input or Ctrl-C on an empty line.
  void Run(const std::optional<std::string>& initial);

 private:
  void Open(std::string_view path);
  void Connect(std::string_view key);
  void Clear();
  void Out(std::string_view text);

  linehaller& lh_;
  pkg::kit::lineedit::Editor& editor_;
};

}  // namespace linehall
