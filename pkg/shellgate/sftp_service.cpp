#include "pkg/shellgate/sftp_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libssh/libssh.h>

#include "pkg/kit/log.h"
#include "pkg/kit/rate_limit.h"
#include "pkg/shellgate/file_writer.h"
#include "pkg/shellgate/sftp.h"

namespace shellgate {

namespace log = pkg::kit::log;

namespace {

constexpr std::size_t kPullChunk = 64 * 1024;

// Shared by every session: a client that opens session after session with bad packets still
// writes one line a second.
log::RateLimitedLine& ErrorLine() {
  static log::RateLimitedLine line{log::Severity::kError};
  return line;
}

// File data is written by the writing threads (file_writer.h), never on the loop every session
// of this worker shares: a write request waits for its slice to be in before it is answered,
// and the requests behind it wait with it (their bytes held here, then in libssh with the
// client's window closed).
class SftpService final : public ChannelService {
 public:
  // Without a server the channel is closed at the first turn. `writer` is ok() with a root.
  SftpService(ssh_channel ch, int root, std::shared_ptr<FileWriter> writer = nullptr)
      : ch_(ch), root_(root), writer_(std::move(writer)) {
    if (root_ >= 0) server_ = std::make_unique<SftpServer>(root_);
    if (server_) server_->DeferWrites();
    if (server_ && log::V(2)) server_->SetTrace([](const std::string& line) { log::Info("{}", line); });
  }
  ~SftpService() override {
    // Cut short with a slice out: the thread writes no more of it into the file the server is
    // about to let go of.
    if (writer_) writer_->Cancel();
    server_.reset();
    if (root_ >= 0) ::close(root_);
  }

  std::uint32_t OnData(const char* data, std::uint32_t len) override {
    if (closed_ || !server_) return len;
    const auto took = static_cast<std::uint32_t>(server_->Take(data, len));
    lib_pending_ = len - took;
    return took;
  }
  void OnEof() override { peer_eof_ = true; }
  void OnClose() override {
    if (!closed_ && server_) log::Warning("sftp client exited session.");
    closed_ = true;
  }
  void OnReady(int, short) override {}  // the turn it brings is all it is for (a slice done)
  void Poll() override {
    if (closed_) return;
    if (!server_) return End(1);
    // Until nothing moves: answers held by the output cap go out as the window allows, a
    // write done is answered, and the packets behind them are answered in the same turn.
    for (;;) {
      if (!Flush()) return Fail(ssh_get_error(ssh_channel_get_session(ch_)));
      if (server_->Failed()) return Fail(server_->Error());
      const std::size_t held = server_->Held(), out = server_->Output().size();
      const bool wrote = MoveWrites();
      server_->Pump();
      const bool pulled = Pull();
      if (!wrote && !pulled && server_->Held() == held && server_->Output().size() == out) break;
    }
    if (!Flush()) return Fail(ssh_get_error(ssh_channel_get_session(ch_)));
    if (server_->Failed()) return Fail(server_->Error());
    if (peer_eof_ && lib_pending_ == 0 && server_->Output().empty() && !server_->WriteWaiting()) {
      // With the output drained every whole packet has been answered: what is held is a cut one.
      if (server_->Held() > 0) return Fail("input ended inside a packet");
      log::Warning("sftp client exited session.");
      End(0);
    }
  }
  std::vector<Watch> Watches() const override {
    if (closed_ || !writer_ || !writer_->busy()) return {};
    return {{writer_->done_fd(), POLLIN}};
  }
  bool Done() const override { return closed_; }

 private:
  // The slice out answered once it is in, and the next waiting write handed to the writing
  // threads; true when either happened.
  bool MoveWrites() {
    bool moved = false;
    if (writer_->busy()) {
      const auto slice = writer_->Collect();
      if (!slice) return false;
      server_->WriteDone(slice->error);
      moved = true;
    }
    if (auto w = server_->TakeWrite()) {
      if (!writer_->Start(w->fd, std::move(w->data), w->offset)) server_->WriteDone(errno);
      moved = true;
    }
    return moved;
  }
  // Sends what the client's window lets through; false when the channel failed.
  bool Flush() {
    while (!server_->Output().empty()) {
      const std::uint32_t window = ssh_channel_window_size(ch_);
      if (window == 0) return true;
      const std::string_view out = server_->Output();
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({out.size(), window, kPullChunk}));
      const int wrote = ssh_channel_write(ch_, out.data(), n);
      if (wrote == SSH_ERROR) return false;
      if (wrote == 0) return true;
      server_->Consumed(static_cast<std::size_t>(wrote));
    }
    return true;
  }
  // Takes data libssh held while our input was full; true when something came.
  bool Pull() {
    if (lib_pending_ == 0 || server_->Held() >= kSftpInputCap || server_->Failed()) return false;
    char buf[kPullChunk];
    const auto want = static_cast<std::uint32_t>(
        std::min<std::size_t>({lib_pending_, kSftpInputCap - server_->Held(), sizeof buf}));
    const int n = ssh_channel_read_nonblocking(ch_, buf, want, 0);
    if (n <= 0) {
      lib_pending_ = 0;
      return false;
    }
    lib_pending_ -= std::min<std::uint32_t>(lib_pending_, static_cast<std::uint32_t>(n));
    // All of it: a data callback run inside the read may have filled the input meanwhile, and
    // these bytes are already out of libssh.
    server_->Take(buf, static_cast<std::size_t>(n), /*past_cap=*/true);
    return true;
  }
  void Fail(const std::string& why) {
    ErrorLine()("sftp server completed with error: {}", why);
    End(1);
  }
  // The status tells a client that waits for it (scp does) how the transfer went.
  void End(int status) {
    closed_ = true;
    ssh_channel_request_send_exit_status(ch_, status);
    ssh_channel_send_eof(ch_);
    ssh_channel_close(ch_);
  }

  ssh_channel ch_;
  int root_;
  std::shared_ptr<FileWriter> writer_;
  std::unique_ptr<SftpServer> server_;
  std::uint32_t lib_pending_ = 0;
  bool peer_eof_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ChannelService> StartSftp(const Peer& peer, ssh_channel channel) {
  log::Info("New SFTP session for '{}', {}", peer.user, peer.client);
  const int root = ::open(peer.values.dropdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    log::Error("sftp server init error: {}: {}", peer.values.dropdir, std::strerror(errno));
    return std::make_unique<SftpService>(channel, -1);
  }
  if (!peer.values.is_admin) {
    log::Error("User is not permitted to use SFTP! Exiting...");
    ::close(root);
    return std::make_unique<SftpService>(channel, -1);
  }
  auto writer = std::make_shared<FileWriter>();
  if (!writer->ok()) {
    log::Error("sftp server init error: no writer: {}", std::strerror(errno));
    ::close(root);
    return std::make_unique<SftpService>(channel, -1);
  }
  return std::make_unique<SftpService>(channel, root, std::move(writer));
}

}  // namespace shellgate
