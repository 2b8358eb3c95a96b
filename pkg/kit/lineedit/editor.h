#pragma once
// A terminal line editor: prompt, editing keys, history (with a file and a letter-case-blind
// search), tab completion over a CompletionNode tree, and output that keeps the prompt in order.
//
//   EditorOptions o{.prompt = "consoles> ", .history_file = "/tmp/x-history"};
//   std::string err;
//   auto ed = Editor::Open(std::move(o), err);   // null with err when the terminal is unusable
//   for (;;) {
//     ReadResult r = ed->ReadLine();
//     if (r.status != ReadStatus::kLine) break;
//     ed->Write("you typed " + r.line + "\n");
//   }
//
// The terminal is raw only while ReadLine waits for a line; between lines (and after Close) it
// has the settings it had when the editor was opened. A program that hands the terminal to a
// child calls Suspend before and Resume after: Resume puts back those settings, whatever the
// child left behind. When standard input is not a terminal, ReadLine reads plain lines: no prompt,
// no echo, no editing.
//
// Keys: Left/Right, Ctrl-B/F, Home/End, Ctrl-A/E, Alt-B/F and Ctrl-Left/Right (words),
// Backspace, Delete, Ctrl-D (delete; end of input on an empty line), Ctrl-K, Ctrl-U, Ctrl-W,
// Alt-D, Ctrl-T, Up/Down and Ctrl-P/N (history), Ctrl-R (search; Ctrl-R again: older, Ctrl-G:
// cancel), Tab, Ctrl-L, Ctrl-C (interrupt), Enter.
//
// One thread reads lines. Write may be called from any thread at any time, except from inside
// a completion callback (which runs with the output held).
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/kit/lineedit/completion.h"
#include "pkg/kit/lineedit/history.h"
#include "pkg/kit/lineedit/key_decoder.h"

namespace pkg::kit::lineedit {

struct EditorOptions {
  int in_fd = 0;
  int out_fd = 1;
  std::string prompt;
  std::string history_file;  // empty: history for this run only
  std::size_t history_limit = 500;
  CompletionNode completion;  // a root without children: Tab does nothing
  std::string interrupt_prompt = "^C";  // shown when Ctrl-C is typed
  std::string eof_prompt = "exit";      // shown at the end of input
  bool history_search_fold = false;     // Ctrl-R ignores letter case
  // Characters for which this answers false are dropped before they act (plain lines: ASCII
  // bytes only).
  std::function<bool(char32_t)> filter_input;
  // How long a lone ESC waits for the rest of a sequence.
  std::chrono::milliseconds escape_wait{50};
  std::size_t max_line = 4096;  // characters; further typing is refused with a bell
};

enum class ReadStatus {
  kLine,       // Enter: `line` holds the text
  kInterrupt,  // Ctrl-C: `line` holds what was typed
  kEof,        // end of input (Ctrl-D on an empty line, a closed or hung-up terminal)
};

struct ReadResult {
  ReadStatus status = ReadStatus::kLine;
  std::string line;
};

class Editor {
 public:
  static std::unique_ptr<Editor> Open(EditorOptions opts, std::string& error);
  ~Editor();  // Close
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  ReadResult ReadLine();
  // Writes text to the output. While a prompt is shown, the prompt line is cleared, the text
  // written (ended by a newline) and the prompt with what was typed drawn again below it.
  void Write(std::string_view text);
  // Hand the terminal to another program and take it back (see above).
  void Suspend();
  void Resume();
  // Restores the terminal and closes the history file. Later calls do nothing.
  void Close();

  bool terminal() const { return terminal_; }
  History& history() { return history_; }

 private:
  explicit Editor(EditorOptions opts);
  ReadResult ReadPlainLine();
  bool EnterRaw();
  void RestoreTerminal();
  // Acts on one key; true (with `result`) when the line is done.
  bool HandleKey(const Key& key, ReadResult& result);
  bool HandleSearchKey(const Key& key, ReadResult& result);
  void Insert(std::u32string_view text);
  void Complete();
  void HistoryStep(int delta);
  void StartSearch();
  void EndSearch(bool keep);
  void SearchFrom(std::size_t before);
  ReadResult Finish(ReadStatus status, std::string_view shown);
  void Refresh();
  void Emit(std::string_view bytes);
  std::size_t Columns() const;

  EditorOptions opts_;
  bool terminal_ = false;
  bool closed_ = false;
  termios original_{};
  History history_;
  KeyDecoder decoder_;
  std::deque<Key> typed_ahead_;  // keys read after the end of the previous line
  std::string plain_buffer_;     // plain-line input read ahead
  bool plain_eof_ = false;

  std::mutex mu_;  // guards the line state below and the output
  bool active_ = false;  // a prompt is shown
  std::u32string buf_;
  std::size_t pos_ = 0;
  std::size_t hist_index_ = 0;
  std::u32string edited_;  // the line being typed while history is browsed
  bool searching_ = false;
  bool search_failed_ = false;
  std::u32string query_;
  std::size_t search_index_ = 0;
  std::u32string before_search_;
};

}  // namespace pkg::kit::lineedit
