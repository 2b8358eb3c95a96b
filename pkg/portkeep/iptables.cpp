/*
 * Each public method builds an argument list and passes it to `run` or `check`; both go through
 * `exec`, which starts the program, collects its two outputs in memory files and waits until the
 * time limit. `run` turns a non-zero exit into an error, while `check` reads exit status 1 as an
 * answer. The object holds only its options: nothing about the tables is kept between calls, so a
 * method that needs to know what is there asks the command again.
 */
#include "pkg/portkeep/iptables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/kit/child_process.h"

namespace pkg::portkeep {

namespace {

// Output of the command, held in memory files so that a full pipe never stalls it.
class MemFile {
 public:
  // A failed creation leaves a negative descriptor, which `exec` tests before it starts anything.
  MemFile() : fd_(::memfd_create("iptables-out", MFD_CLOEXEC)) {}
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }
  // Reads from byte 0 with an offset of its own, so it does not matter where writing left the
  // file's position. A read error ends the loop like the end of the file, with what was read so
  // far.
  std::string read() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    while (true) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The views are copied into strings before this returns, so a temporary such as the position text
// in `Insert` need only live for the call. {"-t", "nat", "-A", "X"} and {"--jump", "ACCEPT"} give
// six arguments in that order.
std::vector<std::string> join(std::initializer_list<std::string_view> head, const Entry& entry) {
  std::vector<std::string> args(head.begin(), head.end());
  args.insert(args.end(), entry.begin(), entry.end());
  return args;
}

}  // namespace

Result<Iptables> Iptables::New(IptablesOptions opts) {
  if (::access(opts.program.c_str(), X_OK) != 0) {
    return Result<Iptables>::Fail(fmt::format("iptables: {}: {}", opts.program, std::strerror(errno)));
  }
  return Iptables(std::move(opts));
}

Result<Iptables::Ran> Iptables::exec(const std::vector<std::string>& args) const {
  using R = Result<Ran>;
  // This text is only for messages: the words are joined by blanks without quoting, and the child
  // gets them as separate arguments.
  Ran ran{.cmd = fmt::format("{} {}", opts_.program, fmt::join(args, " "))};
  MemFile out, err;
  if (out.fd() < 0 || err.fd() < 0) return R::Fail(fmt::format("running [{}]: {}", ran.cmd, std::strerror(errno)));
  pkg::kit::ChildOptions o{.program = opts_.program, .stderr_fd = err.fd(), .pipe_stdin = false,
                           .pipe_stdout = false, .stdout_fd = out.fd()};
  // Time spent waiting for the lock counts against `opts_.timeout`, since the deadline covers the
  // whole run.
  o.args.push_back("-w");
  o.args.insert(o.args.end(), args.begin(), args.end());
  std::string startErr;
  auto child = pkg::kit::ChildProcess::Start(o, startErr);
  if (!child) return R::Fail(fmt::format("running [{}]: {}", ran.cmd, startErr));
  auto st = child->WaitFor(std::chrono::steady_clock::now() + opts_.timeout);
  if (!st) {
    // The wait after the kill collects the dead child. Its partial output is dropped.
    child->Kill();
    child->Wait();
    return R::Fail(fmt::format("running [{}]: killed after {} ms", ran.cmd, opts_.timeout.count()));
  }
  ran.status = *st;
  ran.out = out.read();
  ran.err = trimmed(err.read());
  return ran;
}

Result<std::string> Iptables::run(const std::vector<std::string>& args) const {
  using R = Result<std::string>;
  auto ran = exec(args);
  if (!ran.ok()) return R::Fail(ran.error());
  if (!ran->status.ok()) return R::Fail(fmt::format("running [{}]: {}: {}", ran->cmd, ran->status.Text(), ran->err));
  return std::move(ran->out);
}

// Exit 0 gives true and exit 1 false; exit 2, or an end by a signal (`exited` false), is an error,
// so a broken run is not taken for a missing entry.
Result<bool> Iptables::check(const std::vector<std::string>& args) const {
  auto ran = exec(args);
  if (!ran.ok()) return Result<bool>::Fail(ran.error());
  if (ran->status.ok()) return true;
  if (ran->status.exited && ran->status.code == 1) return false;
  return Result<bool>::Fail(fmt::format("running [{}]: {}: {}", ran->cmd, ran->status.Text(), ran->err));
}

// Lists the whole table, because naming a missing chain would make the command fail instead of
// giving a plain "no". A user chain must match its whole line; a built-in one is followed by its
// policy, as in "-P INPUT ACCEPT", and the blank after the name keeps "IN" from matching "INPUT".
Result<bool> Iptables::ChainExists(std::string_view table, std::string_view chain) const {
  auto out = run({"-t", std::string(table), "-S"});
  if (!out.ok()) return Result<bool>::Fail(out.error());
  const std::string user = fmt::format("-N {}", chain);
  const std::string builtin = fmt::format("-P {} ", chain);
  std::size_t start = 0;
  const std::string& text = out.value();
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line == user || line.starts_with(builtin)) return true;
    start = end + 1;
  }
  return false;
}

Status Iptables::NewChain(std::string_view table, std::string_view chain) const {
  auto r = run({"-t", std::string(table), "-N", std::string(chain)});
  return r.ok() ? Ok() : Status::Fail(r.error());
}

// Positions count from 1, which puts the entry before all others of the chain.
Status Iptables::Insert(std::string_view table, std::string_view chain, int pos, const Entry& entry) const {
  auto r = run(join({"-t", table, "-I", chain, std::to_string(pos)}, entry));
  return r.ok() ? Ok() : Status::Fail(r.error());
}

Status Iptables::DeleteIfExists(std::string_view table, std::string_view chain, const Entry& entry) const {
  auto there = Exists(table, chain, entry);
  if (!there.ok()) return Status::Fail(there.error());
  if (!there.value()) return Ok();
  return Delete(table, chain, entry);
}

// Flushing a missing chain is an error, hence the look first; on success the chain exists and is
// empty either way.
Status Iptables::ClearChain(std::string_view table, std::string_view chain) const {
  auto there = ChainExists(table, chain);
  if (!there.ok()) return Status::Fail(there.error());
  auto r = run({"-t", std::string(table), there.value() ? "-F" : "-N", std::string(chain)});
  return r.ok() ? Ok() : Status::Fail(r.error());
}

// The command refuses a chain that still has entries or is still jumped to, so `removeChain` drops
// both before it calls this.
Status Iptables::DeleteChain(std::string_view table, std::string_view chain) const {
  auto r = run({"-t", std::string(table), "-X", std::string(chain)});
  return r.ok() ? Ok() : Status::Fail(r.error());
}

Result<std::vector<std::string>> Iptables::listing(const std::vector<std::string>& args) const {
  using R = Result<std::vector<std::string>>;
  auto out = run(args);
  if (!out.ok()) return R::Fail(out.error());
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string& text = out.value();
  // A last line without a newline still counts: "a\n\nb" gives "a" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return lines;
}

Result<std::vector<std::string>> Iptables::List(std::string_view table, std::string_view chain) const {
  return listing({"-t", std::string(table), "-S", std::string(chain)});
}

Result<std::vector<std::string>> Iptables::ListTable(std::string_view table) const {
  return listing({"-t", std::string(table), "-S"});
}

Status Iptables::Append(std::string_view table, std::string_view chain, const Entry& entry) const {
  auto r = run(join({"-t", table, "-A", chain}, entry));
  return r.ok() ? Ok() : Status::Fail(r.error());
}

Result<bool> Iptables::Exists(std::string_view table, std::string_view chain, const Entry& entry) const {
  return check(join({"-t", table, "-C", chain}, entry));
}

// With duplicates in the chain, one run removes one copy. No match is an error.
Status Iptables::Delete(std::string_view table, std::string_view chain, const Entry& entry) const {
  auto r = run(join({"-t", table, "-D", chain}, entry));
  return r.ok() ? Ok() : Status::Fail(r.error());
}

}  // namespace pkg::portkeep
