#include "pkg/pktsplit/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/common/console_frame.h"
#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"

namespace pkg::pktsplit {

namespace log = pkg::kit::log;
using pkg::kit::Uuid;

namespace {

std::uint32_t BigEndian32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string CaptureFileName(const std::string& pcap_dir, const Uuid& key) {
  return fmt::format("{}{}.pcap", pcap_dir, key.String());
}

struct Intake::Capture {
  Uuid key;
  std::string file_name;
  std::mutex mu;  // one writer at a time, whichever connection delivers; guards what follows
  int fd = -1;
  dev_t file_dev = 0;  // the file created, to tell it from another one of the same name later
  ino_t file_ino = 0;
  std::uint64_t counter = 0;
  std::unique_ptr<Dissector> dissector;
  // kStarting: the file is open and written, the dissector not yet started.
  enum class State { kStarting, kOpen, kFailed } state = State::kOpen;
  // While starting: what the dissector is to be fed once it runs, in order, and whether the bare
  // key came too.
  std::vector<std::string> pending;
  std::size_t pending_bytes = 0;
  bool end_pending = false;
  std::condition_variable started;  // state left kStarting, or pending shrank

  void CloseFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Removes the file if the name still holds the one this capture created.
  void RemoveFile() const {
    struct stat st{};
    if (file_ino != 0 && ::lstat(file_name.c_str(), &st) == 0 && st.st_dev == file_dev && st.st_ino == file_ino) {
      ::unlink(file_name.c_str());
    }
  }
  ~Capture() {
    CloseFile();
    if (dissector) dissector->CloseInput();
  }
};

Intake::Intake(IntakeOptions opts, IntakeHooks hooks) : opts_(std::move(opts)), hooks_(std::move(hooks)) {}

Intake::~Intake() {
  std::unique_lock lock(mu_);
  created_.wait(lock, [&] { return creating_ == 0; });
  pcaps_.clear();
}

std::size_t Intake::open_captures() const {
  std::lock_guard lock(mu_);
  return pcaps_.size();
}

bool Intake::IsOpen(const Uuid& key) const {
  std::lock_guard lock(mu_);
  return pcaps_.count(key) != 0;
}

bool Intake::OpenFile(Capture& c) {
  ::unlink(c.file_name.c_str());
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  if (opts_.sync_writes) flags |= O_SYNC;
  const int fd = ::open(c.file_name.c_str(), flags, 0644);
  if (fd < 0) {
    open_failed_("open {}: {}", c.file_name, std::strerror(errno));
    return false;
  }
  // The umask must not take read access from the dissector runs of other users.
  ::fchmod(fd, 0644);
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    c.file_dev = st.st_dev;
    c.file_ino = st.st_ino;
  }
  c.fd = fd;
  return true;
}

void Intake::StartDissector(const std::shared_ptr<Capture>& c) {
  log::Info("tshark starting for: {}", c->key.String());
  std::string err;
  auto dissector = hooks_.start_dissector(c->key, err);
  if (!dissector) {
    log::Error("Error starting tshark: {}", err);
    hooks_.stop_capture(c->key);
    log::Info("close/remove pcap file");
    {
      std::lock_guard lock(c->mu);
      c->CloseFile();
      c->RemoveFile();
    }
    return Abandon(c);
  }
  {
    std::lock_guard lock(c->mu);
    c->dissector = std::move(dissector);
    c->state = Capture::State::kOpen;
    for (const auto& payload : c->pending) c->dissector->Feed(payload);
    c->pending.clear();
    c->pending.shrink_to_fit();
    c->pending_bytes = 0;
    if (c->end_pending) {
      log::Info("TSHARK closing stdin (1-3)");
      c->dissector->CloseInput();
    }
  }
  c->started.notify_all();
}

void Intake::Abandon(const std::shared_ptr<Capture>& c) {
  {
    std::lock_guard lock(mu_);
    auto it = pcaps_.find(c->key);
    if (it != pcaps_.end() && it->second == c) pcaps_.erase(it);
  }
  {
    std::lock_guard lock(c->mu);
    c->state = Capture::State::kFailed;
    c->CloseFile();
    c->pending.clear();
    c->pending_bytes = 0;
  }
  c->started.notify_all();
}

bool Intake::WriteFile(Capture& c, std::string_view payload) {
  if (payload.size() < 16) {
    short_payload_("pcap message shorter than header {}", payload.size());
    return false;
  }
  if (log::V(3)) {
    log::Info("writing message to file and tshark {}", c.counter);
    log::Info("{{TsSec:{} TsUsec:{} IncLen:{} OrigLen:{}}}\n{}", BigEndian32(payload, 0), BigEndian32(payload, 4),
              BigEndian32(payload, 8), BigEndian32(payload, 12), pkg::kit::HexDump(payload.substr(0, 16)));
    if (log::V(4) && payload.size() > 16)
      log::Info("hexdump of packet:\n{}", pkg::kit::HexDump(payload.substr(16)));
  }
  ++c.counter;
  return c.fd >= 0 && WriteAll(c.fd, payload);  // the dissector gets only what the file got
}

void Intake::OnMessage(bool binary, std::string_view msg) {
  if (!binary) {
    KLOG_V(3, "ws non-binary message");
    return;
  }
  KLOG_V(3, "message length {}", msg.size());
  const auto frame = pkg::common::SplitMessage(msg);
  if (!frame) {
    short_message_("short message received");
    return;
  }
  if (log::V(5)) log::Info("message:\n{}", pkg::kit::HexDump(msg));
  const Uuid key(frame->key);
  const std::string_view payload = frame->rest;

  std::shared_ptr<Capture> c;
  std::unique_lock<std::mutex> creating;
  {
    std::lock_guard lock(mu_);
    auto it = pcaps_.find(key);
    if (it == pcaps_.end()) {
      if (payload.empty()) {
        unknown_end_("pcap not found but empty packet signaled");
        return;
      }
      KLOG_V(3, "First packet received, creating pcap for {}", key.String());
      // Filed before its file exists, and held until then: later messages of the key queue
      // behind this one, other captures do not wait.
      c = std::make_shared<Capture>();
      c->key = key;
      c->file_name = CaptureFileName(opts_.pcap_dir, key);
      c->state = Capture::State::kStarting;
      creating = std::unique_lock(c->mu);
      pcaps_.emplace(key, c);
    } else if (payload.empty()) {
      KLOG_V(3, "last packet received, closing");
      c = std::move(it->second);
      pcaps_.erase(it);
    } else {
      c = it->second;
    }
  }
  if (creating) {
    // The file exists from the capture's first message on, and every payload reaches it as it
    // comes: a crash of this process loses none that was taken off the connection. Only the
    // dissector's start, which may be slow, goes where run_slow puts it.
    if (!OpenFile(*c)) {
      creating.unlock();
      hooks_.stop_capture(c->key);
      return Abandon(c);
    }
    if (WriteFile(*c, payload)) {
      c->pending.emplace_back(payload);
      c->pending_bytes = payload.size();
    }
    creating.unlock();
    {
      std::lock_guard lock(mu_);
      ++creating_;
    }
    auto work = [this, c] {
      StartDissector(c);
      {
        std::lock_guard lock(mu_);
        --creating_;
      }
      created_.notify_all();
    };
    if (hooks_.run_slow) {
      hooks_.run_slow(std::move(work));
    } else {
      work();
    }
    return;
  }
  std::unique_lock lock(c->mu);
  if (c->state == Capture::State::kFailed) return;
  if (payload.empty()) {
    log::Info("TSHARK closing stdin (1-3)");
    c->CloseFile();
    if (c->state == Capture::State::kStarting) {
      c->end_pending = true;
    } else {
      c->dissector->CloseInput();
    }
    KLOG_V(3, "done closing");
    return;
  }
  if (!WriteFile(*c, payload)) return;
  if (c->state == Capture::State::kStarting) {
    // Bounded: a start that takes long under heavy traffic holds this caller back rather than
    // lose packets from the dissector's view (the file has them already).
    c->started.wait(lock, [&] { return c->state != Capture::State::kStarting || c->pending_bytes < kMaxPending; });
    if (c->state == Capture::State::kStarting) {
      c->pending.emplace_back(payload);
      c->pending_bytes += payload.size();
      return;
    }
    if (c->state == Capture::State::kFailed) return;
  }
  c->dissector->Feed(payload);
}

}  // namespace pkg::pktsplit
