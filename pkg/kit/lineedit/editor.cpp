/*
 * Reads edited lines from a raw terminal, or plain lines when input is not one. ReadLine turns
 * bytes into keys through the decoder, queues them, and passes each to HandleKey or, during a
 * history search, to HandleSearchKey. These change the buffer and cursor and redraw through
 * Refresh, until Finish builds the result and ends the prompt. The mutex covers line state and
 * output, so Write can slip text in above a live prompt between two keys. The settings saved in
 * Open are the base for raw mode and for each restore.
 */
#include "pkg/kit/lineedit/editor.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/kit/lineedit/utf8.h"

namespace pkg::kit::lineedit {

namespace {

constexpr char32_t kCtrlA = 0x01, kCtrlB = 0x02, kCtrlC = 0x03, kCtrlD = 0x04, kCtrlE = 0x05,
                   kCtrlF = 0x06, kCtrlG = 0x07, kCtrlH = 0x08, kTab = 0x09, kLf = 0x0A,
                   kCtrlK = 0x0B, kCtrlL = 0x0C, kCr = 0x0D, kCtrlN = 0x0E, kCtrlP = 0x10,
                   kCtrlR = 0x12, kCtrlT = 0x14, kCtrlU = 0x15, kCtrlW = 0x17, kDel = 0x7F;

// Longest plain line kept in one piece; a longer one is handed out in pieces of this size.
constexpr std::size_t kMaxPlainLine = 64 * 1024;

// Everything beyond ASCII counts as part of a word. Testing that first also keeps the argument of
// isalnum within the range it accepts.
bool IsWordChar(char32_t c) { return c == '_' || c >= 0x80 || std::isalnum(static_cast<int>(c)); }

}  // namespace

std::unique_ptr<Editor> Editor::Open(EditorOptions opts, std::string& error) {
  auto ed = std::unique_ptr<Editor>(new Editor(std::move(opts)));
  // Input that is not a terminal is no error: the saved settings are then never read or applied,
  // and ReadLine takes the plain path.
  ed->terminal_ = ::isatty(ed->opts_.in_fd) == 1;
  if (ed->terminal_ && ::tcgetattr(ed->opts_.in_fd, &ed->original_) != 0) {
    error = fmt::format("can't read the terminal settings: {}", std::strerror(errno));
    return nullptr;
  }
  // The result is ignored on purpose of the history's contract: without a usable file the entries
  // live in memory only.
  if (!ed->opts_.history_file.empty()) ed->history_.Open(ed->opts_.history_file);
  return ed;
}

Editor::Editor(EditorOptions opts) : opts_(std::move(opts)), history_(opts_.history_limit) {}

Editor::~Editor() { Close(); }

void Editor::Close() {
  if (closed_) return;
  // Set before the work, so the destructor's call after an explicit Close does nothing.
  closed_ = true;
  RestoreTerminal();
  history_.Close();
}

void Editor::Suspend() { RestoreTerminal(); }
void Editor::Resume() { RestoreTerminal(); }

void Editor::RestoreTerminal() {
  // TCSADRAIN lets pending output leave under the old settings and, unlike TCSAFLUSH, keeps input
  // that was typed but not yet read.
  if (terminal_) ::tcsetattr(opts_.in_fd, TCSADRAIN, &original_);
}

bool Editor::EnterRaw() {
  // Built from the saved settings rather than the current ones, so nothing a child process changed
  // carries over into raw mode.
  termios raw = original_;
  // With ICRNL off Enter arrives as a carriage return, and with IXON off Ctrl-S and Ctrl-Q arrive
  // as keys instead of stopping output.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  // Output processing stays on: lines written by anyone else still start at the left margin.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // A read returns as soon as one byte is there and has no timer of its own; the wait for the rest
  // of an escape sequence is done with poll.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return ::tcsetattr(opts_.in_fd, TCSADRAIN, &raw) == 0;
}

void Editor::Emit(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(opts_.out_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking descriptor may be full for a moment. Waiting up to 100 ms for room avoids a
      // busy loop, and the unsent rest is then tried again.
      pollfd p{opts_.out_fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return;  // the terminal is gone; reading will tell
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Editor::Columns() const {
  // Asked anew at each redraw, so a resized window takes effect with the next one. A failed call
  // or a reported width of zero gives 80.
  winsize ws{};
  if (::ioctl(opts_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void Editor::Write(std::string_view text) {
  std::lock_guard lk(mu_);
  if (!active_) {
    Emit(text);
    return;
  }
  // Return to the left margin and erase the prompt row, so the text takes its place. The newline
  // added below when missing keeps Refresh from drawing over the text's last row.
  Emit("\r\x1b[K");
  Emit(text);
  if (!text.empty() && text.back() != '\n') Emit("\n");
  Refresh();
}

// ----- reading -----

ReadResult Editor::ReadLine() {
  if (closed_) return {ReadStatus::kEof, {}};
  if (!terminal_) return ReadPlainLine();
  if (!EnterRaw()) {
    RestoreTerminal();
    return ReadPlainLine();
  }
  {
    std::lock_guard lk(mu_);
    active_ = true;
    buf_.clear();
    pos_ = 0;
    // An index equal to the number of entries stands for the line being typed, not for an entry.
    hist_index_ = history_.entries().size();
    edited_.clear();
    searching_ = false;
    Refresh();
  }
  ReadResult result;
  std::vector<Key> keys;
  for (;;) {
    // Queued keys go before any new read. If one read brings "a", Enter, "b", Enter, this call
    // returns "a" and the other two keys wait for the next call.
    if (typed_ahead_.empty()) {
      pollfd p{opts_.in_fd, POLLIN, 0};
      // Without a half-read sequence poll waits forever, so a timeout below always means that the
      // decoder holds bytes whose continuation did not come.
      const int wait = decoder_.Pending() ? static_cast<int>(opts_.escape_wait.count()) : -1;
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      keys.clear();
      if (r == 0) {
        decoder_.Flush(keys);
      } else {
        char in[256];
        ssize_t n = ::read(opts_.in_fd, in, sizeof in);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          // Input that ends in mid-line still goes through Finish, so the result carries kEof
          // together with the text typed so far.
          std::lock_guard lk(mu_);
          result = Finish(ReadStatus::kEof, opts_.eof_prompt);
          break;
        }
        decoder_.Feed(std::string_view(in, static_cast<std::size_t>(n)), keys);
      }
      typed_ahead_.insert(typed_ahead_.end(), keys.begin(), keys.end());
      continue;
    }
    const Key key = typed_ahead_.front();
    typed_ahead_.pop_front();
    // Taken per key and not during the poll above, or Write from another thread would block until
    // somebody typed.
    std::lock_guard lk(mu_);
    if (searching_ ? HandleSearchKey(key, result) : HandleKey(key, result)) break;
  }
  RestoreTerminal();
  return result;
}

ReadResult Editor::ReadPlainLine() {
  for (;;) {
    // Input "a\r\nb" followed by the end gives "a", then "b" without a newline, then kEof.
    std::size_t nl = plain_buffer_.find('\n');
    if (nl != std::string::npos || plain_buffer_.size() >= kMaxPlainLine ||
        (plain_eof_ && !plain_buffer_.empty())) {
      const std::size_t take = nl != std::string::npos ? nl : std::min(plain_buffer_.size(), kMaxPlainLine);
      std::string line = plain_buffer_.substr(0, take);
      plain_buffer_.erase(0, nl != std::string::npos ? nl + 1 : take);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (opts_.filter_input) {
        std::erase_if(line, [&](char c) {
          // Bytes from 0x80 up are pieces of multi-byte characters and can't be judged one at a
          // time, so they stay.
          const auto b = static_cast<unsigned char>(c);
          return b < 0x80 && !opts_.filter_input(b);
        });
      }
      return {ReadStatus::kLine, std::move(line)};
    }
    if (plain_eof_) return {ReadStatus::kEof, {}};
    char in[4096];
    ssize_t n = ::read(opts_.in_fd, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Loop once more instead of returning, so a last line without a newline is handed out before
      // kEof.
      plain_eof_ = true;
      continue;
    }
    plain_buffer_.append(in, static_cast<std::size_t>(n));
  }
}

// Ends the prompt; the caller holds the lock. The cursor moves to the end first so that the shown
// text, such as "^C", lands behind the line. Active is cleared only after the last output, and
// from then on Write prints directly. Only a line ended by Enter enters the history.
ReadResult Editor::Finish(ReadStatus status, std::string_view shown) {
  if (searching_) EndSearch(true);
  pos_ = buf_.size();
  Refresh();
  ReadResult r{status, EncodeUtf8(buf_)};
  Emit(std::string(shown) + "\n");
  active_ = false;
  if (status == ReadStatus::kLine) history_.Add(r.line);
  return r;
}

// ----- keys -----

bool Editor::HandleKey(const Key& key, ReadResult& result) {
  // Named keys and their control-key twins meet at the labels below. The result is true only where
  // Finish has filled in the line; other keys return false and editing goes on.
  switch (key.kind) {
    case KeyKind::kRune:
      break;
    case KeyKind::kAlt:
      switch (key.rune) {
        case 'b': goto word_left;
        case 'f': goto word_right;
        case 'd': {
          // Skips separators and then one word: with the cursor after "foo" in "foo bar", " bar"
          // is deleted.
          std::size_t end = pos_;
          while (end < buf_.size() && !IsWordChar(buf_[end])) ++end;
          while (end < buf_.size() && IsWordChar(buf_[end])) ++end;
          buf_.erase(pos_, end - pos_);
          Refresh();
          return false;
        }
        case kDel: goto kill_word_back;
        default: return false;
      }
    case KeyKind::kUp: HistoryStep(-1); return false;
    case KeyKind::kDown: HistoryStep(1); return false;
    case KeyKind::kLeft: goto left;
    case KeyKind::kRight: goto right;
    case KeyKind::kHome: goto home;
    case KeyKind::kEnd: goto end;
    case KeyKind::kDelete: goto del;
    case KeyKind::kWordLeft: goto word_left;
    case KeyKind::kWordRight: goto word_right;
    default: return false;  // Escape and keys without a meaning here
  }
  // Only keys that carry a character get here, so the filter can block Ctrl-C or Enter but not the
  // arrow keys or Alt combinations.
  if (opts_.filter_input && !opts_.filter_input(key.rune)) return false;
  switch (key.rune) {
    case kCr:
    case kLf:
      result = Finish(ReadStatus::kLine, "");
      return true;
    case kCtrlC:
      result = Finish(ReadStatus::kInterrupt, opts_.interrupt_prompt);
      return true;
    case kCtrlD:
      if (buf_.empty()) {
        result = Finish(ReadStatus::kEof, opts_.eof_prompt);
        return true;
      }
      goto del;
    case kCtrlA: goto home;
    case kCtrlE: goto end;
    case kCtrlB: goto left;
    case kCtrlF: goto right;
    case kCtrlH:
    case kDel:
      if (pos_ > 0) {
        buf_.erase(--pos_, 1);
        Refresh();
      }
      return false;
    case kCtrlK:
      buf_.erase(pos_);
      Refresh();
      return false;
    case kCtrlU:
      buf_.erase(0, pos_);
      pos_ = 0;
      Refresh();
      return false;
    case kCtrlW: goto kill_word_back;
    case kCtrlT:
      if (pos_ > 0 && buf_.size() > 1) {
        // At the end of the line the last two characters are swapped: "ab" with the cursor at 2
        // steps to 1, becomes "ba" and ends at 2 again.
        if (pos_ == buf_.size()) --pos_;
        std::swap(buf_[pos_ - 1], buf_[pos_]);
        ++pos_;
        Refresh();
      }
      return false;
    case kCtrlP: HistoryStep(-1); return false;
    case kCtrlN: HistoryStep(1); return false;
    case kCtrlR: StartSearch(); return false;
    case kCtrlL:
      Emit("\x1b[H\x1b[2J");
      Refresh();
      return false;
    case kTab: Complete(); return false;
    default:
      // Control characters without a case above are dropped and never enter the buffer.
      if (key.rune < 0x20) return false;
      Insert(std::u32string(1, key.rune));
      return false;
  }

left:
  if (pos_ > 0) --pos_;
  Refresh();
  return false;
right:
  if (pos_ < buf_.size()) ++pos_;
  Refresh();
  return false;
home:
  pos_ = 0;
  Refresh();
  return false;
end:
  pos_ = buf_.size();
  Refresh();
  return false;
del:
  if (pos_ < buf_.size()) buf_.erase(pos_, 1);
  Refresh();
  return false;
word_left:
  while (pos_ > 0 && !IsWordChar(buf_[pos_ - 1])) --pos_;
  while (pos_ > 0 && IsWordChar(buf_[pos_ - 1])) --pos_;
  Refresh();
  return false;
word_right:
  while (pos_ < buf_.size() && !IsWordChar(buf_[pos_])) ++pos_;
  while (pos_ < buf_.size() && IsWordChar(buf_[pos_])) ++pos_;
  Refresh();
  return false;
// Words end at blanks only here, unlike the word moves: behind "cd /usr/lib" this removes
// "/usr/lib", while a word move to the left stops before "lib".
kill_word_back: {
  std::size_t start = pos_;
  while (start > 0 && buf_[start - 1] == ' ') --start;
  while (start > 0 && buf_[start - 1] != ' ') --start;
  buf_.erase(start, pos_ - start);
  pos_ = start;
  Refresh();
  return false;
}
}

void Editor::Insert(std::u32string_view text) {
  // Text goes in whole or not at all, so a completion that would pass the limit is refused rather
  // than cut.
  if (buf_.size() + text.size() > opts_.max_line) {
    Emit("\a");
    return;
  }
  buf_.insert(pos_, text);
  pos_ += text.size();
  Refresh();
}

void Editor::HistoryStep(int delta) {
  const auto& entries = history_.entries();
  if (delta < 0) {
    if (hist_index_ == 0) return;
    // The typed line is saved only when leaving it. With 3 entries, Up goes from 3 to 2 and saves
    // it; Down returns to 3 and brings it back. Changes to a recalled entry are dropped by the
    // next step.
    if (hist_index_ == entries.size()) edited_ = buf_;
    --hist_index_;
  } else {
    if (hist_index_ >= entries.size()) return;
    ++hist_index_;
  }
  buf_ = hist_index_ == entries.size() ? edited_ : DecodeUtf8(entries[hist_index_]);
  pos_ = buf_.size();
  Refresh();
}

void Editor::Complete() {
  if (opts_.completion.children.empty() && !opts_.completion.dynamic) return;
  // Only the text before the cursor counts; whatever follows it stays behind the inserted part.
  const std::string before = EncodeUtf8(std::u32string_view(buf_).substr(0, pos_));
  // The candidates may take a while to compute (a list fetched again): the lock stays held, so
  // other writers wait and the prompt stays whole.
  Completion c = lineedit::Complete(opts_.completion, before);
  if (c.candidates.empty()) {
    Emit("\a");
    return;
  }
  const std::string common = c.candidates.size() == 1 ? c.candidates.front() : CommonPrefix(c.candidates);
  // Each candidate starts with the word, so only the rest is inserted: word "/la" and common text
  // "/lab/" add "b/".
  if (common.size() > c.word.size()) Insert(DecodeUtf8(std::string_view(common).substr(c.word.size())));
  if (c.candidates.size() == 1) return;
  // Several: list them in columns below the prompt, in the tree's order.
  std::size_t widest = 0;
  for (const auto& s : c.candidates) widest = std::max(widest, CodePoints(s));
  const std::size_t cell = widest + 2;
  // A widest name of 8 makes cells of 10, so 80 columns hold 8 per row. A name wider than the
  // terminal still gets a row of its own.
  const std::size_t per_row = std::max<std::size_t>(1, Columns() / cell);
  // The leading newline leaves the current prompt row standing; the list ends with another, so
  // Refresh draws a new prompt below it.
  std::string out = "\n";
  for (std::size_t i = 0; i < c.candidates.size(); ++i) {
    const auto& s = c.candidates[i];
    out += s;
    const bool last_in_row = (i + 1) % per_row == 0 || i + 1 == c.candidates.size();
    if (last_in_row) {
      out += "\n";
    } else {
      out.append(cell - CodePoints(s), ' ');
    }
  }
  Emit(out);
  Refresh();
}

// ----- history search -----

void Editor::StartSearch() {
  searching_ = true;
  search_failed_ = false;
  query_.clear();
  before_search_ = buf_;
  search_index_ = history_.entries().size();
  Refresh();
}

// Without keep the line from before the search returns with the cursor at its end; with keep the
// match stays as the line, cursor included.
void Editor::EndSearch(bool keep) {
  searching_ = false;
  if (!keep) {
    buf_ = before_search_;
    pos_ = buf_.size();
  }
  Refresh();
}

void Editor::SearchFrom(std::size_t before) {
  auto m = history_.SearchBackward(query_, before, opts_.history_search_fold);
  // On failure the last match and its index stay, so only the prompt changes and a longer or
  // shorter query can go on from there.
  search_failed_ = !m;
  if (m) {
    search_index_ = m->index;
    buf_ = DecodeUtf8(history_.entries()[m->index]);
    pos_ = m->position;
  }
  Refresh();
}

bool Editor::HandleSearchKey(const Key& key, ReadResult& result) {
  if (key.kind == KeyKind::kRune) {
    const char32_t r = key.rune;
    if (opts_.filter_input && !opts_.filter_input(r)) return false;
    if (r == kCtrlR) {
      // The search looks strictly below the given index, so passing the current match moves on to
      // an older entry.
      if (!query_.empty()) SearchFrom(search_index_);
      return false;
    }
    if (r == kCtrlG || r == kCtrlC) {
      EndSearch(false);
      return false;
    }
    if (r == kDel || r == kCtrlH) {
      if (!query_.empty()) query_.pop_back();
      if (query_.empty()) {
        search_failed_ = false;
        Refresh();
      } else {
        // A shorter query may fit newer entries than the current match, so the search restarts at
        // the newest.
        SearchFrom(history_.entries().size());
      }
      return false;
    }
    if (r >= 0x20 && r != kDel) {
      query_.push_back(r);
      // The current match may still hold the longer query.
      SearchFrom(std::min(search_index_ + 1, history_.entries().size()));
      return false;
    }
  }
  // Any other key takes the match as the line and acts on it.
  EndSearch(true);
  return HandleKey(key, result);
}

// ----- drawing -----

void Editor::Refresh() {
  if (!active_) return;
  std::string prompt = opts_.prompt;
  if (searching_) {
    prompt = fmt::format("({}reverse-i-search)`{}': ", search_failed_ ? "failed " : "", EncodeUtf8(query_));
  }
  const std::size_t cols = std::max<std::size_t>(Columns(), 2);
  const std::size_t plen = CodePoints(prompt);
  // One row: when the line is longer than the terminal is wide, the part around the cursor shows.
  const std::size_t room = plen + 1 < cols ? cols - plen - 1 : 1;
  std::size_t start = pos_ > room ? pos_ - room : 0;
  const std::size_t shown = std::min(buf_.size() - start, room);
  std::string out = "\r" + prompt + EncodeUtf8(std::u32string_view(buf_).substr(start, shown)) + "\x1b[0K\r";
  const std::size_t col = plen + (pos_ - start);
  // Terminals take a count of 0 as 1, so the move is left out when the cursor belongs at the
  // margin.
  if (col > 0) out += fmt::format("\x1b[{}C", col);
  Emit(out);
}

}  // namespace pkg::kit::lineedit
