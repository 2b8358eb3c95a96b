#include "pkg/shellgate/scp_sink.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace shellgate {

namespace {

// Opens `name` (one bare name) beneath `dir`, refusing every symbolic link on the way.
int OpenNoLinks(int dir, const std::string& name, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

bool BareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Unsigned decimal digits at `p` up to `end`; false when there are none or too many.
bool ParseNumber(std::string_view text, std::size_t& p, std::uint64_t& out) {
  const std::size_t start = p;
  out = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(text[p] - '0');
    ++p;
  }
  return p > start;
}

bool Expect(std::string_view text, std::size_t& p, char c) {
  if (p >= text.size() || text[p] != c) return false;
  ++p;
  return true;
}

// The mode a directory is left with: masked, and the set-group-id bit it has (from the folder
// above) kept, so that what lands below it keeps the folder's group.
void ApplyDirMode(int fd, mode_t mode) {
  struct stat st {};
  const mode_t keep = ::fstat(fd, &st) == 0 ? (st.st_mode & S_ISGID) : 0;
  ::fchmod(fd, (mode & kUploadModeMask) | keep);
}

void ApplyTimes(int fd, const auto& times) {
  if (!times.set) return;
  timespec ts[2] = {{.tv_sec = static_cast<time_t>(times.atime), .tv_nsec = 0},
                    {.tv_sec = static_cast<time_t>(times.mtime), .tv_nsec = 0}};
  ::futimens(fd, ts);
}

}  // namespace

ScpSink::ScpSink(int root, ScpSinkOptions options) : root_(root), opts_(std::move(options)) {
  if (opts_.target != "." && !BareName(opts_.target)) {
    Fatal(fmt::format("{}: not a name in the drop folder", opts_.target));
    return;
  }
  // The target as a directory, held open: what it names cannot be swapped for a link later.
  const int fd = OpenNoLinks(root_, opts_.target, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    target_is_dir_ = true;
    dirs_.push_back({.fd = fd});
  } else if (opts_.target_dir) {
    Fatal(fmt::format("{}: Not a directory", opts_.target));
    return;
  }
  Reply();
}

ScpSink::~ScpSink() {
  CloseFile();
  for (auto& d : dirs_) ::close(d.fd);
}

void ScpSink::Consumed(std::size_t n) {
  out_off_ += n;
  if (out_off_ >= out_.size()) {
    out_.clear();
    out_off_ = 0;
  }
}

void ScpSink::Reply() { out_.push_back('\0'); }

void ScpSink::Refuse(const std::string& what) {
  errors_.push_back(what);
  out_ += "\x01scp: " + what + "\n";
}

void ScpSink::Fatal(const std::string& what) {
  Refuse(what);
  finished_ = true;
  CloseFile();
}

void ScpSink::CloseFile() { file_.Abandon(); }

void ScpSink::Take(const char* data, std::size_t len) {
  std::size_t i = 0;
  while (i < len && !finished_) {
    switch (state_) {
      case State::kCommand:
      case State::kAckMessage: {
        const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', len - i));
        const std::size_t n = nl ? static_cast<std::size_t>(nl - (data + i)) : len - i;
        if (line_.size() + n > kScpMaxLine) return Fatal("protocol error: line too long");
        line_.append(data + i, n);
        i += n;
        if (!nl) break;
        ++i;
        std::string line = std::move(line_);
        line_.clear();
        if (state_ == State::kAckMessage) {
          // The client could not send the file it announced (or failed on the way).
          errors_.push_back(line.substr(1));
          if (line[0] == '\x02') return Fatal("client gave up: " + line.substr(1));
          state_ = State::kCommand;
          FileDone();
        } else {
          Line(line);
        }
        break;
      }
      case State::kData: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, len - i));
        std::size_t off = 0;
        while (off < n && write_errno_ == 0 && file_.active()) {
          const ssize_t w = ::write(file_.fd(), data + i + off, n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            write_errno_ = w < 0 ? errno : EIO;
            break;
          }
          off += static_cast<std::size_t>(w);
        }
        i += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataAck;
        break;
      }
      case State::kDataAck: {
        const char c = data[i++];
        if (c == '\0') {
          state_ = State::kCommand;
          FileDone();
        } else if (c == '\x01' || c == '\x02') {
          line_.assign(1, c);
          state_ = State::kAckMessage;
        } else {
          return Fatal("protocol error: expected the end of a file");
        }
        break;
      }
    }
  }
}

void ScpSink::DataWritten(std::uint64_t n, int error) {
  if (state_ != State::kData) return;
  if (error != 0 && write_errno_ == 0) write_errno_ = error;
  left_ -= std::min(n, left_);
  if (left_ == 0) state_ = State::kDataAck;
}

void ScpSink::Line(const std::string& line) {
  if (line.empty()) return Fatal("protocol error: empty line");
  switch (line[0]) {
    case '\x01':
      errors_.push_back(line.substr(1));  // the client's own trouble with one file; it goes on
      return;
    case '\x02':
      return Fatal("client gave up: " + line.substr(1));
    case 'E': {
      if (line.size() != 1 || dirs_.size() <= (target_is_dir_ ? 1u : 0u)) {
        return Fatal("protocol error: unexpected end of directory");
      }
      Dir d = dirs_.back();
      dirs_.pop_back();
      if (d.apply_mode) ApplyDirMode(d.fd, d.mode);
      ApplyTimes(d.fd, d.times);
      ::close(d.fd);
      return Reply();
    }
    case 'T': {
      std::size_t p = 1;
      std::uint64_t mtime = 0, musec = 0, atime = 0, ausec = 0;
      if (!ParseNumber(line, p, mtime) || !Expect(line, p, ' ') || !ParseNumber(line, p, musec) ||
          !Expect(line, p, ' ') || !ParseNumber(line, p, atime) || !Expect(line, p, ' ') ||
          !ParseNumber(line, p, ausec) || p != line.size() || mtime > INT64_MAX || atime > INT64_MAX) {
        return Fatal("protocol error: bad times");
      }
      pending_times_ = {.set = opts_.preserve, .mtime = static_cast<std::int64_t>(mtime),
                        .atime = static_cast<std::int64_t>(atime)};
      return Reply();
    }
    case 'C':
    case 'D':
      return Entry(line[0], line);
    default:
      return Fatal("protocol error: unknown line");
  }
}

void ScpSink::Entry(char kind, const std::string& line) {
  // "C0644 <size> <name>" or "D0755 0 <name>".
  std::size_t p = 1;
  mode_t mode = 0;
  for (int k = 0; k < 4; ++k, ++p) {
    if (p >= line.size() || line[p] < '0' || line[p] > '7') return Fatal("protocol error: bad mode");
    mode = static_cast<mode_t>((mode << 3) | static_cast<mode_t>(line[p] - '0'));
  }
  std::uint64_t size = 0;
  if (!Expect(line, p, ' ') || !ParseNumber(line, p, size) || !Expect(line, p, ' ')) {
    return Fatal("protocol error: bad size");
  }
  const std::string name = line.substr(p);
  if (!BareName(name)) return Fatal("error: unexpected filename: " + name);
  mode &= kUploadModeMask;  // set-id and sticky bits, and others' write, never land
  const Times times = pending_times_;
  pending_times_ = {};

  // Below the target directory (or a directory entered since) by the client's name; else the
  // target names the entry itself.
  const bool nested = dirs_.size() > 0;
  const int parent = nested ? dirs_.back().fd : root_;
  const std::string entry = nested ? name : opts_.target;
  const std::string shown = nested ? name : opts_.target;

  if (kind == 'D') {
    if (!opts_.recursive) return Fatal("received directory without -r");
    if (dirs_.size() >= kScpMaxDepth) return Fatal("protocol error: directories too deep");
    // Made within the folder's set-group-id bit, which it keeps (ApplyDirMode).
    const bool made = ::mkdirat(parent, entry.c_str(), mode | 0700) == 0;
    if (!made && errno != EEXIST) return Refuse(fmt::format("{}: {}", shown, std::strerror(errno)));
    const int fd = OpenNoLinks(parent, entry, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Refuse(fmt::format("{}: {}", shown, std::strerror(errno == ELOOP ? EPERM : errno)));
    dirs_.push_back({.fd = fd, .mode = mode, .apply_mode = made || opts_.preserve, .times = times});
    return Reply();
  }

  // A fresh temporary beside the final name: only regular files are replaced, and nothing
  // already there is written into.
  if (!file_.Begin(parent, entry, mode)) {
    return Refuse(fmt::format("{}: {}", shown, errno == EPERM ? "not a regular file" : std::strerror(errno)));
  }
  file_name_ = shown;
  file_size_ = size;
  left_ = size;
  file_mode_ = mode;
  file_times_ = times;
  write_errno_ = 0;
  state_ = size > 0 ? State::kData : State::kDataAck;
  Reply();
}

void ScpSink::FileDone() {
  if (!file_.active()) return;
  const int fd = file_.fd();
  if (write_errno_ == 0 && ::ftruncate(fd, static_cast<off_t>(file_size_)) != 0) write_errno_ = errno;
  if (opts_.preserve) ::fchmod(fd, file_mode_);
  ApplyTimes(fd, file_times_);
  if (write_errno_ == 0 && !file_.Commit()) write_errno_ = errno;
  file_.Abandon();  // after a failure: the final name stays as it was
  if (write_errno_ != 0) return Refuse(fmt::format("{}: {}", file_name_, std::strerror(write_errno_)));
  Reply();
}

}  // namespace shellgate
