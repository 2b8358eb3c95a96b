/*
 * Splits a multipart body into parts while holding just a window of it in memory. Fill appends
 * source bytes to buf_, and the range from begin_ to end_ is what has not been consumed yet;
 * FindDelimiter searches that range, while ReadBody and ReadHeaderLine consume it. NextPart has to
 * come before ReadBody for each part, and it skips content the caller left unread.
 * FirstLineBoundary works apart from the reader and consumes what it reads from its source.
 */
#include "pkg/diskwright/multipart.h"

#include <cerrno>
#include <cstring>

namespace pkg::diskwright {

namespace {

bool ReadSome(const ReadFn& read, char* buf, std::size_t n, ssize_t& got, std::string& err) {
  for (;;) {
    got = read(buf, n);
    if (got >= 0) return true;
    // A signal that interrupts the read is no failure, so the call is repeated. This relies on the
    // read function leaving errno as the failed call set it.
    if (errno == EINTR) continue;
    err = std::strerror(errno);
    return false;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Content-Disposition: a type, then ";"-separated parameters, values quoted or bare.
void ParseDisposition(std::string_view value, MultipartPart& part) {
  const std::size_t semi = value.find(';');
  const std::string type = Lower(Trim(value.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = Trim(rest);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const std::string key = Lower(Trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = Trim(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so a quoted a\"b yields a"b and the inner
        // quote does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      rest.remove_prefix(i < rest.size() ? i + 1 : i);
      // Whatever stands between the closing quote and the next semicolon is dropped.
      const std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      const std::size_t next = rest.find(';');
      val = std::string(Trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    // A repeated parameter overwrites the earlier one, so the last value counts.
    if (key == "filename") part.file_name = val;
    if (key == "name" && type == "form-data") part.form_name = val;
  }
}

}  // namespace

std::string FirstLineBoundary(const ReadFn& read) {
  std::string line;
  char buf[kFirstLineCap];
  while (line.size() < kFirstLineCap) {
    ssize_t n = 0;
    // Asking just for the room left under the cap keeps the line within kFirstLineCap and buf
    // within bounds. Short reads are joined until a newline, the cap or the end is reached.
    std::string err;
    if (!ReadSome(read, buf, kFirstLineCap - line.size(), n, err)) return {};
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  const std::size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl);
  if (line.size() > kFirstLineCap) line.resize(kFirstLineCap);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() < 2 || line.compare(0, 2, "--") != 0) return {};
  return line.substr(2);
}

MultipartReader::MultipartReader(ReadFn read, std::string boundary, std::size_t buffer_size)
    : read_(std::move(read)), delim_("\n--" + boundary) {
  // The buffer must outsize the header cap, however small a size was asked for: a header block
  // within its budget then fits whole, and Fill cannot meet a full buffer while headers are read.
  buf_.resize(std::max(buffer_size, delim_.size() * 2 + kMultipartHeaderCap + 64));
  // A body opens with its first boundary line: a line end in front lets one search find all.
  buf_[0] = '\n';
  end_ = 1;
}

// Moves the unread bytes to the front and reads once behind them, so offsets and pointers taken
// before the call no longer hold. False with err still empty means the end of input, which callers
// turn into their own error; they must therefore clear err beforehand. Once the end was seen, the
// source is not read again.
bool MultipartReader::Fill(std::string& err) {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Still full after the move means nothing could be consumed. ReadBody gets here when a boundary
  // candidate stays undecided, for instance with endless blanks behind it.
  if (end_ == buf_.size()) {
    err = "multipart: boundary line too long";
    return false;
  }
  ssize_t n = 0;
  if (!ReadSome(read_, buf_.data() + end_, buf_.size() - end_, n, err)) return false;
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

// On a match, `after` is the offset just past the boundary line, or past the closing "--". With
// need_more set, `after` is instead where the undecided candidate begins, and the caller must keep
// the bytes from there on.
std::size_t MultipartReader::FindDelimiter(std::size_t from, bool& need_more, bool& final,
                                           std::size_t& after) const {
  need_more = false;
  final = false;
  const char* base = buf_.data();
  std::size_t at = from;
  while (at < end_) {
    const void* hit = ::memmem(base + at, end_ - at, delim_.data(), delim_.size());
    if (!hit) return std::string::npos;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    std::size_t i = p + delim_.size();
    // Two bytes behind the boundary are needed to tell the closing "--" from an ordinary line end.
    if (i + 2 > end_ && !eof_) {
      need_more = true;
      after = p;
      return std::string::npos;
    }
    if (i + 2 <= end_ && base[i] == '-' && base[i + 1] == '-') {
      final = true;
      after = i + 2;
      return p;
    }
    while (i < end_ && (base[i] == ' ' || base[i] == '\t')) ++i;
    // A lone "\r" as the last byte is undecided too. Catching it here also lets the branch below
    // read base[i + 1] without passing end_.
    if (i == end_ || (base[i] == '\r' && i + 1 == end_)) {
      if (!eof_) {
        need_more = true;
        after = p;
        return std::string::npos;
      }
    } else if (base[i] == '\n') {
      after = i + 1;
      return p;
    } else if (base[i] == '\r' && base[i + 1] == '\n') {
      after = i + 2;
      return p;
    }
    // With boundary "ab", the content "\n--abc" matches delim_ but has neither a line end nor "--"
    // behind it, so the search resumes one byte further on.
    at = p + 1;  // the boundary text inside content
  }
  return std::string::npos;
}

bool MultipartReader::ReadBody(const std::function<bool(std::string_view)>& sink, std::string& err) {
  err.clear();
  if (!in_body_) return true;
  for (;;) {
    bool need_more = false, final = false;
    std::size_t after = 0;
    const std::size_t p = FindDelimiter(begin_, need_more, final, after);
    if (p != std::string::npos) {
      std::size_t stop = p;
      // The "\r" of a "\r\n" before the boundary belongs to the delimiter, not to the content.
      if (stop > begin_ && buf_[stop - 1] == '\r') --stop;
      if (stop > begin_ && !sink(std::string_view(buf_.data() + begin_, stop - begin_))) {
        err = "write failed";
        return false;
      }
      begin_ = after;
      // With in_body_ cleared, a second ReadBody for this part returns true without calling sink.
      in_body_ = false;
      done_ = final;
      return true;
    }
    // Hand on all but what may still turn out to be the start of a delimiter ("\r" included).
    std::size_t keep_from = need_more ? after : (end_ - begin_ > delim_.size() ? end_ - delim_.size() : begin_);
    if (keep_from > begin_ && buf_[keep_from - 1] == '\r') --keep_from;
    if (keep_from > begin_) {
      if (!sink(std::string_view(buf_.data() + begin_, keep_from - begin_))) {
        err = "write failed";
        return false;
      }
      begin_ = keep_from;
    }
    if (!Fill(err)) {
      if (err.empty()) err = "multipart: NextPart: unexpected EOF";
      return false;
    }
  }
}

bool MultipartReader::ReadHeaderLine(std::string& line, std::size_t& budget, std::string& err) {
  line.clear();
  for (;;) {
    const char* base = buf_.data() + begin_;
    const void* nl = std::memchr(base, '\n', end_ - begin_);
    if (nl) {
      const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      // The budget is shared by all header lines of a part and includes line ends: 100 characters
      // and "\r\n" cost 102.
      if (len + 1 > budget) {
        err = "multipart: message headers too large";
        return false;
      }
      budget -= len + 1;
      line.assign(base, len);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      begin_ += len + 1;
      return true;
    }
    // Without a newline in sight, the line is refused as soon as the unread bytes exceed the
    // budget, rather than buffered further.
    if (end_ - begin_ > budget) {
      err = "multipart: message headers too large";
      return false;
    }
    if (!Fill(err)) {
      if (err.empty()) err = "multipart: NextPart: unexpected EOF";
      return false;
    }
  }
}

bool MultipartReader::NextPart(MultipartPart& part, std::string& err) {
  err.clear();
  part = {};
  if (!started_ || in_body_) {
    in_body_ = true;  // the preamble before the first boundary is skipped like content
    if (!ReadBody([](std::string_view) { return true; }, err)) return false;
    started_ = true;
  }
  // After the closing boundary this returns false with err empty, on later calls as well.
  if (done_) return false;
  std::size_t budget = kMultipartHeaderCap;
  std::string line;
  for (;;) {
    if (!ReadHeaderLine(line, budget, err)) return false;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      err = "malformed MIME header line: " + line;
      return false;
    }
    if (Lower(Trim(std::string_view(line).substr(0, colon))) == "content-disposition")
      ParseDisposition(std::string_view(line).substr(colon + 1), part);
  }
  in_body_ = true;
  return true;
}

}  // namespace pkg::diskwright
