/*
 * Keeps entered lines in memory and, when a usable file was opened, on disk. Open loads the newest
 * entries and leaves the descriptor open; Add then appends to both. The number of entries never
 * exceeds the limit, and a descriptor of -1 means that nothing is saved. SearchBackward works on
 * decoded characters, so its positions fit the editor's buffer.
 */
#include "pkg/kit/lineedit/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <unicode/uchar.h>

#include "pkg/kit/lineedit/utf8.h"

namespace pkg::kit::lineedit {

namespace {

// A history file larger than this is read from its end only.
constexpr off_t kMaxRead = 1 << 20;

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::u32string Fold(std::u32string_view s) {
  std::u32string out(s);
  // Folds one character to one character, so a match position in the folded text is also valid in
  // the original.
  for (auto& c : out) c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return out;
}

}  // namespace

History::~History() { Close(); }

void History::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool History::Open(const std::string& path) {
  Close();
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file examined is the very one
  // used.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const off_t start = std::max<off_t>(0, st.st_size - kMaxRead);
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size - start));
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // If the file shrank meanwhile, what was read so far is used.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::vector<std::string> loaded;
  std::size_t pos = 0;
  if (start > 0) {  // the first line read may be the end of a longer one
    pos = text.find('\n');
    pos = pos == std::string::npos ? text.size() : pos + 1;
  }
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) loaded.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
  }
  const bool trimmed = start > 0 || loaded.size() > limit_;
  // With a limit of 500 and 620 lines loaded, the first 120, the oldest, go.
  if (loaded.size() > limit_) loaded.erase(loaded.begin(), loaded.end() - static_cast<std::ptrdiff_t>(limit_));
  entries_ = std::move(loaded);
  fd_ = fd;
  // Keep the file from growing without bound: rewrite it with what is kept.
  if (trimmed) {
    std::string all;
    for (const auto& e : entries_) all.append(e).push_back('\n');
    // The descriptor is in append mode, so after truncation writing starts at offset 0 without a
    // seek.
    if (::ftruncate(fd_, 0) == 0) WriteAll(fd_, all);
  }
  return true;
}

void History::Add(std::string_view line) {
  // The file holds one entry per line, so a line with a newline in it would come back as two.
  if (line.empty() || line.find('\n') != std::string_view::npos) return;
  if (!entries_.empty() && entries_.back() == line) return;
  entries_.emplace_back(line);
  // One removal is enough, because the list was within the limit before this line was added.
  if (entries_.size() > limit_) entries_.erase(entries_.begin());
  if (fd_ >= 0) {
    std::string rec(line);
    rec.push_back('\n');
    if (!WriteAll(fd_, rec)) {
      ::close(fd_);  // a full disk: keep the history in memory only
      fd_ = -1;
    }
  }
}

std::optional<History::Match> History::SearchBackward(std::u32string_view query, std::size_t before,
                                                      bool fold) const {
  const std::u32string q = fold ? Fold(query) : std::u32string(query);
  // The index drops before use: before = 3 tries entries 2, 1 and 0, and before = 0 tries none.
  for (std::size_t i = std::min(before, entries_.size()); i-- > 0;) {
    const std::u32string text = fold ? Fold(DecodeUtf8(entries_[i])) : DecodeUtf8(entries_[i]);
    const std::size_t at = text.find(q);
    if (at != std::u32string::npos) return Match{i, at};
  }
  return std::nullopt;
}

}  // namespace pkg::kit::lineedit
