#include "pkg/shellgate/session.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <libssh/server.h>

#include "pkg/kit/child_process.h"
#include "pkg/kit/log.h"
#include "pkg/shellgate/command.h"
#include "pkg/shellgate/file_writer.h"
#include "pkg/shellgate/scp_sink.h"

namespace shellgate {

namespace log = pkg::kit::log;

namespace {

// Client input held for the child; past it the client's window closes.
constexpr std::size_t kInputCap = 64 * 1024;
constexpr std::size_t kReadChunk = 32 * 1024;

std::string Bracketed(const std::vector<std::string>& words) {
  return fmt::format("[{}]", fmt::join(words, " "));
}

void SetNonBlocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Ends the channel from our side: the status first, so the client can tell success from
// failure, then end of data and close.
void CloseChannel(ssh_channel ch, const pkg::kit::ChildStatus& st, const Peer& peer) {
  if (st.exited) {
    ssh_channel_request_send_exit_status(ch, st.code);
  } else {
    const char* name = ::sigabbrev_np(st.signal);
    ssh_channel_request_send_exit_signal(ch, name ? name : "KILL", 0, "", "");
  }
  log::Info("session done: '{}', {}", peer.user, peer.client);
  ssh_channel_send_eof(ch);
  if (ssh_channel_close(ch) != SSH_OK) {
    log::Error("session close: {}", ssh_get_error(ssh_channel_get_session(ch)));
  }
}

// Tells the client why and closes; only this session ends.
class RefusalService final : public ChannelService {
 public:
  RefusalService(ssh_channel ch, std::string message, Peer peer)
      : ch_(ch), message_(std::move(message)), peer_(std::move(peer)) {}
  std::uint32_t OnData(const char*, std::uint32_t len) override { return len; }
  void OnEof() override {}
  void OnClose() override { closed_ = true; }
  void OnReady(int, short) override {}
  void Poll() override {
    if (closed_) return;
    closed_ = true;
    message_ += '\n';
    ssh_channel_write(ch_, message_.data(), static_cast<std::uint32_t>(message_.size()));
    CloseChannel(ch_, pkg::kit::ChildStatus{.exited = true, .code = 1}, peer_);
  }
  std::vector<Watch> Watches() const override { return {}; }
  bool Done() const override { return closed_; }

 private:
  ssh_channel ch_;
  std::string message_;
  Peer peer_;
  bool closed_ = false;
};

// A child program whose standard streams are the channel: through a pseudo-terminal or through
// pipes (standard error discarded).
class ProgramService final : public ChannelService {
 public:
  ProgramService(ssh_channel ch, std::unique_ptr<pkg::kit::ChildProcess> child, Peer peer)
      : ch_(ch), child_(std::move(child)), peer_(std::move(peer)) {
    if (child_->pty_fd() >= 0) {
      in_fd_ = out_fd_ = child_->pty_fd();
    } else {
      in_fd_ = child_->stdin_fd();
      out_fd_ = child_->stdout_fd();
    }
    SetNonBlocking(in_fd_);
    SetNonBlocking(out_fd_);
  }

  std::uint32_t OnData(const char* data, std::uint32_t len) override {
    if (closed_ || in_fd_ < 0) return len;  // nobody reads it any more
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(len, kInputCap - input_.size()));
    input_.append(data, take);
    lib_pending_ = len - take;
    return take;
  }
  void OnEof() override { peer_eof_ = true; }
  void OnClose() override {
    // The channel is gone: a terminal hangs up, pipes close, and the child is killed and
    // reaped when the service goes.
    closed_ = true;
    CloseInput();
    out_fd_ = -1;
    child_->CloseStdout();
    child_->ClosePty();
  }
  void OnResize(int width, int height) override {
    child_->SetWindowSize(static_cast<unsigned short>(std::clamp(height, 0, 0xffff)),
                          static_cast<unsigned short>(std::clamp(width, 0, 0xffff)));
  }
  void OnReady(int fd, short revents) override {
    if (closed_) return;
    if (fd == child_->pidfd()) {
      status_ = child_->WaitFor(std::chrono::steady_clock::now());
      return;
    }
    if (fd == out_fd_ && (revents & (POLLIN | POLLHUP | POLLERR))) ReadOutput();
    if (fd == in_fd_ && in_fd_ != out_fd_ && (revents & (POLLHUP | POLLERR))) CloseInput();
    if (fd == in_fd_ && (revents & POLLOUT)) WriteInput();
  }
  void Poll() override {
    if (closed_) return;
    WriteInput();
    // Data libssh held back while our buffer was full.
    while (in_fd_ >= 0 && lib_pending_ > 0 && input_.size() < kInputCap) {
      char buf[kReadChunk];
      const auto want = static_cast<std::uint32_t>(
          std::min<std::size_t>({lib_pending_, kInputCap - input_.size(), sizeof buf}));
      const int n = ssh_channel_read_nonblocking(ch_, buf, want, 0);
      if (n <= 0) {
        lib_pending_ = 0;
        break;
      }
      input_.append(buf, static_cast<std::size_t>(n));
      lib_pending_ -= static_cast<std::uint32_t>(n);
      WriteInput();
    }
    if (peer_eof_ && input_.empty() && lib_pending_ == 0 && in_fd_ >= 0 && in_fd_ != out_fd_) {
      CloseInput();  // the program sees end of input
    }
    if (status_ && out_eof_) {
      closed_ = true;
      CloseChannel(ch_, *status_, peer_);
    }
  }
  std::vector<Watch> Watches() const override {
    std::vector<Watch> w;
    if (closed_) return w;
    if (!status_ && child_->pidfd() >= 0) w.push_back({child_->pidfd(), POLLIN});
    short out = (!out_eof_ && out_fd_ >= 0 && ssh_channel_window_size(ch_) > 0) ? POLLIN : 0;
    short in = (in_fd_ >= 0 && !input_.empty()) ? POLLOUT : 0;
    if (in_fd_ == out_fd_) {
      if (out | in) w.push_back({out_fd_, static_cast<short>(out | in)});
    } else {
      if (out) w.push_back({out_fd_, out});
      if (in) w.push_back({in_fd_, in});
    }
    return w;
  }
  bool Done() const override { return closed_; }

 private:
  void ReadOutput() {
    const std::uint32_t window = ssh_channel_window_size(ch_);
    if (window == 0) return;
    char buf[kReadChunk];
    const ssize_t n = ::read(out_fd_, buf, std::min<std::size_t>(window, sizeof buf));
    if (n > 0) {
      if (ssh_channel_write(ch_, buf, static_cast<std::uint32_t>(n)) == SSH_ERROR) OnClose();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of file, or EIO once every holder of the terminal's other side is gone.
    out_eof_ = true;
    if (in_fd_ == out_fd_) {
      input_.clear();
      in_fd_ = -1;
    }
    if (!status_) {
      // The program closed its output but may still run; its end is what we wait for now.
      if (child_->pty_fd() < 0) {
        child_->CloseStdout();
        out_fd_ = -1;
      }
    }
  }
  void WriteInput() {
    while (in_fd_ >= 0 && !input_.empty()) {
      const ssize_t n = ::write(in_fd_, input_.data(), input_.size());
      if (n > 0) {
        input_.erase(0, static_cast<std::size_t>(n));
        if (input_.empty() && input_.capacity() > 4096) input_ = std::string();  // idle: no buffer
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (in_fd_ != out_fd_) {
        CloseInput();  // the program stopped reading: drop what it will never get
      } else {
        input_.clear();
      }
      return;
    }
  }
  void CloseInput() {
    input_.clear();
    lib_pending_ = 0;
    if (in_fd_ >= 0 && in_fd_ != out_fd_) child_->CloseStdin();
    in_fd_ = -1;
  }

  ssh_channel ch_;
  std::unique_ptr<pkg::kit::ChildProcess> child_;
  Peer peer_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string input_;             // client data not yet written to the program
  std::uint32_t lib_pending_ = 0;  // client data libssh still holds for us
  bool peer_eof_ = false;
  bool out_eof_ = false;
  bool closed_ = false;
  std::optional<pkg::kit::ChildStatus> status_;
};

// A legacy-protocol upload, received here rather than by a scp program: every name is opened
// beneath the drop folder with no symbolic link followed.
//
// The loop it runs on is shared by every session of this worker, and a slow disk can hold a
// write for long: so file data goes to the writing threads (file_writer.h) in slices of
// kScpSlice, one at a time, and the protocol goes on when a slice is in. Meanwhile the
// client's bytes are held here (up to kScpHeld, then in libssh with the client's window
// closed). While bytes wait for a turn, an always-ready descriptor is watched so that the
// next turn comes at once.
constexpr std::size_t kScpSlice = 256 * 1024;
constexpr std::size_t kScpHeld = 2 * kScpSlice;

class ScpSinkService final : public ChannelService {
 public:
  // `writer` is ok().
  ScpSinkService(ssh_channel ch, int root, ScpSinkOptions options, Peer peer, std::shared_ptr<FileWriter> writer)
      : ch_(ch), root_{root}, sink_(root, std::move(options)), peer_(std::move(peer)), writer_(std::move(writer)),
        again_fd_(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScpSinkService() override {
    // Cut short with a slice out: the thread writes no more of it into the file the sink is
    // about to remove.
    writer_->Cancel();
    if (again_fd_ >= 0) ::close(again_fd_);
  }

  std::uint32_t OnData(const char* data, std::uint32_t len) override {
    if (closed_) return len;
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(len, kScpHeld - std::min(kScpHeld, held_.size())));
    held_.append(data, take);
    lib_pending_ = len - take;
    return take;
  }
  void OnEof() override { peer_eof_ = true; }
  void OnClose() override { closed_ = true; }
  void OnReady(int, short) override {}  // the turn it brings is all it is for (a slice done, more held)
  void Poll() override {
    if (closed_) return;
    Feed();
    LogErrors();
    while (!sink_.Output().empty()) {
      const std::uint32_t window = ssh_channel_window_size(ch_);
      if (window == 0) return;
      const std::string_view out = sink_.Output();
      const int wrote = ssh_channel_write(ch_, out.data(), static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), window)));
      if (wrote == SSH_ERROR) {
        closed_ = true;
        return;
      }
      if (wrote == 0) return;
      sink_.Consumed(static_cast<std::size_t>(wrote));
    }
    if (!sink_.Finished() && (!peer_eof_ || Waiting())) return;
    if (!sink_.Finished() && !sink_.AtRest()) {
      log::Info("scp: input ended inside a transfer");
      failed_ = true;
    }
    closed_ = true;
    CloseChannel(ch_, pkg::kit::ChildStatus{.exited = true, .code = (failed_ || sink_.Failed()) ? 1 : 0}, peer_);
  }
  std::vector<Watch> Watches() const override {
    if (closed_) return {};
    if (writer_->busy()) return {{writer_->done_fd(), POLLIN}};
    if (!Waiting() || again_fd_ < 0) return {};
    return {{again_fd_, POLLIN}};
  }
  bool Done() const override { return closed_; }

 private:
  bool Waiting() const { return !sink_.Finished() && (!held_.empty() || lib_pending_ > 0 || writer_->busy()); }

  // The held bytes to the sink up to the next slice of file data, which goes to a writing
  // thread; then the held room filled again from libssh.
  void Feed() {
    if (writer_->busy()) {
      const auto slice = writer_->Collect();
      if (!slice) return;
      sink_.DataWritten(slice->size, slice->error);
    }
    if (sink_.Finished()) {
      held_.clear();
      lib_pending_ = 0;
      return;
    }
    std::size_t used = 0;
    while (used < held_.size() && !sink_.Finished() && !writer_->busy()) {
      const std::uint64_t ahead = sink_.DataAhead();
      if (ahead > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({ahead, held_.size() - used, kScpSlice}));
        if (sink_.DataFile() < 0) {
          sink_.DataWritten(n, 0);  // a refused or failed file: its data is dropped
        } else if (!writer_->Start(sink_.DataFile(), held_.substr(used, n))) {
          sink_.DataWritten(n, errno);
        }
        used += n;
        continue;
      }
      // Protocol: to the end of the line, so that no file data that follows it is taken here.
      const auto nl = held_.find('\n', used);
      const std::size_t n = (nl == std::string::npos ? held_.size() : nl + 1) - used;
      sink_.Take(held_.data() + used, n);
      used += n;
    }
    held_.erase(0, used);
    while (lib_pending_ > 0 && held_.size() < kScpHeld) {
      char buf[kReadChunk];
      const auto want = static_cast<std::uint32_t>(std::min<std::size_t>({lib_pending_, kScpHeld - held_.size(), sizeof buf}));
      const int got = ssh_channel_read_nonblocking(ch_, buf, want, 0);
      if (got <= 0) {
        lib_pending_ = 0;
        break;
      }
      // All of it: a data callback run inside the read may have added to what is held.
      held_.append(buf, static_cast<std::size_t>(got));
      lib_pending_ -= std::min(lib_pending_, static_cast<std::uint32_t>(got));
    }
    if (held_.empty() && held_.capacity() > 4096) held_ = std::string();  // idle: no buffer
  }
  void LogErrors() {
    const auto& errors = sink_.Errors();
    for (; logged_ < errors.size(); ++logged_) log::Info("scp: {}", errors[logged_]);
  }

  // The drop folder, closed only after the sink: an unfinished upload's temporary is removed
  // through it when the sink goes.
  struct Root {
    int fd;
    ~Root() { ::close(fd); }
  };
  ssh_channel ch_;
  Root root_;
  ScpSink sink_;
  Peer peer_;
  std::shared_ptr<FileWriter> writer_;
  int again_fd_;              // always readable: watched while bytes wait for their turn
  std::string held_;          // client bytes not yet given to the sink
  std::uint32_t lib_pending_ = 0;  // client bytes libssh still holds for us
  std::size_t logged_ = 0;
  bool peer_eof_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

std::unique_ptr<ChannelService> StartScpSink(ssh_channel channel, const Peer& peer, const ScpCheck& check) {
  const int root = ::open(peer.values.dropdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    log::Error("drop folder {}: {}", peer.values.dropdir, std::strerror(errno));
    return std::make_unique<RefusalService>(channel, "can't open the drop folder", peer);
  }
  ScpSinkOptions o{.target = check.name};
  for (const auto& a : check.args) {
    if (a == "-t") break;
    o.recursive |= a == "-r";
    o.preserve |= a == "-p";
    o.target_dir |= a == "-d";
  }
  auto writer = std::make_shared<FileWriter>();
  if (!writer->ok()) {
    log::Error("scp: no writer for the upload: {}", std::strerror(errno));
    ::close(root);
    return std::make_unique<RefusalService>(channel, "can't start the upload", peer);
  }
  return std::make_unique<ScpSinkService>(channel, root, std::move(o), peer, std::move(writer));
}

}  // namespace

std::vector<std::string> MenuArguments(const SessionSettings& settings) {
  std::vector<std::string> args;
  if (!settings.controller.empty()) args.insert(args.end(), {"-controller", settings.controller});
  if (settings.noverify) args.push_back("-noverify");
  if (!settings.log_folder.empty()) args.insert(args.end(), {"-logfolder", settings.log_folder});
  return args;
}

std::vector<std::string> ChildEnvironment(const Peer& peer, const std::optional<PtyRequest>& pty) {
  std::vector<std::string> env = {"USER=" + peer.user, "TOKEN=" + peer.values.jwt};
  if (pty) env.push_back("TERM=" + pty->term);
  return env;
}

std::unique_ptr<ChannelService> StartSession(const SessionSettings& settings, const Peer& peer,
                                             ssh_channel channel,
                                             const std::optional<PtyRequest>& pty,
                                             const std::optional<std::string>& command) {
  log::Info("New session for '{}', {}", peer.user, peer.client);
  std::vector<std::string> words;
  if (command) {
    auto split = SplitCommand(*command);
    if (!split) {
      log::Info("Command: {}, cannot be split into words", *command);
      return std::make_unique<RefusalService>(channel, "Cannot parse the command: unbalanced quotes",
                                              peer);
    }
    words = std::move(*split);
  }
  log::Info("Command: {}, {}", Bracketed(words), words.size());

  pkg::kit::ChildOptions o;
  if (IsUpload(words)) {
    if (!peer.values.is_admin) {
      return std::make_unique<RefusalService>(channel, std::string(kNotPermittedToUpload), peer);
    }
    ScpCheck check = CheckScpCommand(words, peer.values.dropdir);
    if (!check.ok) {
      log::Info("Paths are not allowed: {}", check.offending);
      return std::make_unique<RefusalService>(channel, std::string(kNoPathsForScp), peer);
    }
    log::Info("SCP! {}", check.target);
    return StartScpSink(channel, peer, check);
  } else if (!words.empty()) {
    o.program = settings.linehall;
    o.args = {"-c", fmt::format("{}", fmt::join(words, " "))};
    log::Info("command: {}, {}", Bracketed(o.args), o.args.size());
    std::vector<std::string> args = MenuArguments(settings);
    o.args.insert(o.args.begin(), args.begin(), args.end());
  } else {
    o.program = settings.linehall;
    o.args = MenuArguments(settings);
  }
  o.env = ChildEnvironment(peer, pty);

  std::string err;
  if (pty) {
    log::Info("PTY Info: {}/{}x{}", pty->term, pty->width, pty->height);
    o.pty = pkg::kit::ChildOptions::WindowSize{
        .rows = static_cast<unsigned short>(std::clamp(pty->height, 0, 0xffff)),
        .cols = static_cast<unsigned short>(std::clamp(pty->width, 0, 0xffff))};
    auto child = pkg::kit::ChildProcess::Start(o, err);
    if (!child) {
      log::Error("can't launch terminal server: {}", err);
      return std::make_unique<RefusalService>(channel, "can't launch terminal server", peer);
    }
    return std::make_unique<ProgramService>(channel, std::move(child), peer);
  }
  log::Info("No PTY requested: {}, {}", peer.user, peer.client);
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  o.stderr_fd = -1;  // discarded
  auto child = pkg::kit::ChildProcess::Start(o, err);
  if (!child) {
    log::Error("{}", err);
    return std::make_unique<RefusalService>(channel, "can't start the command", peer);
  }
  log::Info("Waiting for command to finish...");
  return std::make_unique<ProgramService>(channel, std::move(child), peer);
}

}  // namespace shellgate
