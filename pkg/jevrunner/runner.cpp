/*
 * Prepares the files, log and arguments a router needs, runs the router as a child process under
 * the configured user, and relays datagrams between it and one pair of unix sockets per interface
 * until it ends. RunnerMain sets the order: files, log and child start first, then the drop to the
 * run user, then the sockets and threads. One numbering ties the parts together: interface i is
 * slot i/4, port i%4, in the NETMAP text, the port byte and the header. A Relay binds its sockets,
 * then a single thread polls them; frames from the router lose their header on the way to an
 * interface, and frames from an interface gain one on the way back.
 */
#include "pkg/jevrunner/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvek/buildinfo.h"
#include "pkg/jev/unix_socket.h"
#include "pkg/jevrunner/console.h"
#include "pkg/jevrunner/l1.h"
#include "pkg/jevrunner/switches.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/child_process.h"
#include "pkg/kit/flags.h"
#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"

namespace pkg::jevrunner {

namespace log = pkg::kit::log;

namespace {

// The router's process group once it runs: a fatal error ends it too, so that no router is left
// running with nothing relaying for it.
std::atomic<pid_t> g_router_group{0};

// The type_identity keeps the format parameter out of deduction, so A comes from the arguments
// alone and a plain literal can convert to the located format.
template <class... A>
[[noreturn]] void Fatal(log::LocatedFormat<std::type_identity_t<A>...> f, A&&... a) {
  // A negative pid signals the whole process group. The test for g > 0 matters because kill(0)
  // would hit the runner's own group before a router exists.
  if (const pid_t g = g_router_group.load(); g > 0) ::kill(-g, SIGKILL);
  log::FatalLineAt(f.where, fmt::format(f.text, std::forward<A>(a)...));
}

// An absent key succeeds and leaves out as it was, so the default in Config stands. A present key
// must be a JSON integer: 4.0, "4" and null are refused.
bool GetInt(const nlohmann::json& j, const char* key, std::int64_t& out, std::string& error) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) {
    error = fmt::format("json: cannot unmarshal {} into field {} of type int", it->type_name(), key);
    return false;
  }
  out = it->get<std::int64_t>();
  return true;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Resetting to -1 makes a second close do nothing, which Relay relies on: Stop runs from
// RunnerMain and again from the destructor.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Rounds interfaces up to slots of four: 0 gives 0, 1 to 4 give 1, and 5 gives (5 + 3) / 4 = 2.
int CeilSlots(std::int64_t n) { return static_cast<int>((n + 3) / 4); }

// Limits a blocking send to one second. One thread relays for all interfaces, so a peer that stops
// reading would otherwise stall the others for as long as its queue is full.
void SetSendTimeout(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Opens a file that must be a regular one, without ever blocking in open(): a FIFO planted at
// the name (by the run user, who owns /tmp/run, or by anyone who could reach the root) would
// otherwise hold the runner for ever. Anything but a regular file is refused with EINVAL's
// text; the descriptor is handed back blocking, as the writers expect. -1 with errno set on
// failure.
int OpenRegular(int dir, const char* path, int flags, mode_t mode = 0) {
  // O_NOFOLLOW refuses a symlink only as the last part of the path. O_CLOEXEC keeps the descriptor
  // from leaking into the router.
  const int fd = ::openat(dir, path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // What a FIFO without a reader (or a device) gives a writer that does not block.
    if (errno == ENXIO) errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may itself change errno; OpenError turns this value into its own
    // text.
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK was needed only for the open itself. The other status flags, such as O_APPEND, are
  // kept by clearing just that bit.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The reason of a failed OpenRegular.
std::string OpenError() { return errno == EINVAL ? "not a regular file" : std::strerror(errno); }

}  // namespace

// Fills a local Config and copies it to out only after all checks have passed, so out is unchanged
// on failure. A missing field keeps its default and then goes through the same range checks as a
// given one.
bool ParseConfig(std::string_view text, Config& out, std::string& error) {
  nlohmann::json j;
  try {
    // Only the first value is read; whatever follows it is ignored.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
  if (!j.is_object()) {
    error = fmt::format("json: cannot unmarshal {} into a configuration", j.type_name());
    return false;
  }
  Config c;
  if (!GetInt(j, "memory", c.memory, error) || !GetInt(j, "num-eth", c.num_eth, error) ||
      !GetInt(j, "num-serial", c.num_serial, error) || !GetInt(j, "local-app", c.local_app, error) ||
      !GetInt(j, "remote-app", c.remote_app, error) || !GetInt(j, "user-id", c.user_id, error) ||
      !GetInt(j, "group-id", c.group_id, error)) {
    return false;
  }
  if (const auto it = j.find("binary"); it != j.end()) {
    if (!it->is_string()) {
      error = fmt::format("json: cannot unmarshal {} into field binary of type string", it->type_name());
      return false;
    }
    c.binary = it->get<std::string>();
  }
  // The ids travel in 16-bit header fields and the slot in four bits of the port byte: values
  // outside those would address the wrong router or interface.
  const bool ids_ok = c.local_app >= 1 && c.local_app <= 65535 && c.remote_app >= 1 && c.remote_app <= 65535;
  // The bounds on the single counts come before CeilSlots, so a huge value can neither overflow n
  // + 3 nor be cut by the cast to int. The sum is checked on rounded slots: 5 Ethernet and 2
  // serial interfaces need 2 + 1 = 3 slots, not 7 / 4.
  const bool counts_ok = c.num_eth >= 1 && c.num_serial >= 0 && c.num_eth <= 4 * kMaxSlots &&
                         c.num_serial <= 4 * kMaxSlots && CeilSlots(c.num_eth) + CeilSlots(c.num_serial) <= kMaxSlots;
  // User id 0 would run the router as root, and keep the runner root after it "gives up" its
  // rights.
  if (!ids_ok || !counts_ok || c.binary.empty() || c.memory < 0 || c.user_id <= 0 || c.group_id < 0 ||
      c.user_id > 0xfffffffeLL || c.group_id > 0xfffffffeLL) {
    // The upper limit on the ids leaves out 0xffffffff, which is -1 as a uid_t or gid_t and tells
    // chown to leave the owner unchanged.
    error = std::string(kBadConfig);
    return false;
  }
  out = c;
  return true;
}

// Reads the whole file with a size limit before parsing. The text goes through ParseConfig, so out
// is written only when both the read and the checks succeed.
bool ReadConfig(const std::string& path, Config& out, std::string& error) {
  const int fd = OpenRegular(AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd < 0) {
    error = fmt::format("open {}: {}", path, OpenError());
    return false;
  }
  // One byte more than the limit: a file of exactly kMaxConfigBytes still passes, while a larger
  // one fills the buffer and is recognised without reading the rest.
  std::string text(kMaxConfigBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxConfigBytes) {
    error = fmt::format("{}: larger than {} bytes; {}", path, kMaxConfigBytes, kBadConfig);
    return false;
  }
  text.resize(got);
  return ParseConfig(text, out, error);
}

// Ethernet and serial interfaces are rounded separately and never share a slot. With 5 and 2 of
// them this gives 3 slots, so InterfaceCount is 12 although 7 were configured; the extra ones get
// sockets and NETMAP lines too.
int SlotCount(const Config& c) { return CeilSlots(c.num_eth) + CeilSlots(c.num_serial); }
int InterfaceCount(const Config& c) { return 4 * SlotCount(c); }

// The port goes in the high four bits and the slot in the low four. Index 6 is slot 1, port 2,
// which gives 0x21; PortString turns that back into "1/2".
std::uint8_t PortByte(int index) { return static_cast<std::uint8_t>(((index % 4) << 4) | ((index / 4) & 0x0f)); }

std::string PortString(std::uint8_t port) { return fmt::format("{}/{}", port & 0x0f, port >> 4); }

// The index is padded to two digits: directory /tmp, kind s and index 3 give /tmp/s03.sock.
std::string SocketPath(std::string_view dir, char kind, int index) {
  return fmt::format("{}/{}{:02d}.sock", dir, kind, index);
}

// Writes one line per interface, with slot/port on the router's side and the plain index on the
// runner's. For local app 10, remote app 20 and index 6 the line is "10:1/2 20:6", the same
// pairing ToRouterHeader puts into a header.
std::string NetmapText(const Config& c) {
  std::string out;
  for (int i = 0; i < InterfaceCount(c); ++i) {
    out += fmt::format("{}:{}/{} {}:{}\n", c.local_app, i / 4, i % 4, c.remote_app, i);
  }
  return out;
}

// Both app ids go out high byte first, so 258 becomes 1, 2. The caller must provide kHeaderSize
// bytes at out.
void EncodeHeader(const Header& h, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(h.dapp >> 8);
  out[1] = static_cast<std::uint8_t>(h.dapp);
  out[2] = static_cast<std::uint8_t>(h.sapp >> 8);
  out[3] = static_cast<std::uint8_t>(h.sapp);
  out[4] = h.dport;
  out[5] = h.sport;
  out[6] = h.mtype;
  out[7] = h.apptype;
}

// Addresses a frame from the remote app to the local one. The two port fields use different forms:
// for index 6, dport is the packed byte 0x21 and sport is plain 6. The 16-bit casts lose nothing
// because ParseConfig limits both ids to 65535.
Header ToRouterHeader(const Config& c, int index, std::uint8_t mtype) {
  Header h;
  h.dapp = static_cast<std::uint16_t>(c.local_app);
  h.sapp = static_cast<std::uint16_t>(c.remote_app);
  h.dport = PortByte(index);
  h.sport = static_cast<std::uint8_t>(index);
  h.mtype = mtype;
  return h;
}

// Leaves out untouched when the datagram is too short. Exactly kHeaderSize bytes is accepted and
// means a frame with no payload.
bool DecodeHeader(const std::uint8_t* data, std::size_t n, Header& out) {
  if (n < kHeaderSize) return false;
  out.dapp = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  out.sapp = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  out.dport = data[4];
  out.sport = data[5];
  out.mtype = data[6];
  out.apptype = data[7];
  return true;
}

// In this direction dport is a plain interface index, not the packed slot and port byte. With
// count 12, dport 11 is accepted and 12 gives -1, as does a datagram shorter than a header. The
// app ids are not compared.
int RouterDatagramIndex(const std::uint8_t* data, std::size_t n, int count) {
  Header h;
  if (!DecodeHeader(data, n, h)) return -1;
  return h.dport < count ? h.dport : -1;
}

// The name is resolved against the open directory run_dir, so the result does not depend on the
// working directory. O_TRUNC drops the map of an earlier run.
bool WriteNetmap(int run_dir, const Config& c, std::string& error) {
  const int fd = OpenRegular(run_dir, "NETMAP", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    error = fmt::format("open tmp/run/NETMAP: {}", OpenError());
    return false;
  }
  const std::string text = NetmapText(c);
  std::size_t done = 0;
  // write() may take only part of the text; the loop goes on from done until the rest is out.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("netmapLine write tmp/run/NETMAP: {}", std::strerror(errno));
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

// Accepts "nvram_" followed by at least five digits anywhere in the name, so "old_nvram_00010.bak"
// counts. The search resumes after a hit without digits, which lets "nvram_x_nvram_00010" match on
// its second part.
bool IsNvramName(std::string_view name) {
  for (std::size_t p = name.find("nvram_"); p != std::string_view::npos; p = name.find("nvram_", p + 1)) {
    const std::string_view rest = name.substr(p + 6);
    if (rest.size() >= 5 && std::all_of(rest.begin(), rest.begin() + 5, [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return true;
    }
  }
  return false;
}

// Makes sure a file named for the local app id exists: matching files are renamed to it, and if
// there is none an empty one is created for the run user. The chown of the new file needs the
// rights RunnerMain still holds at this point.
bool CopyNvramFile(int run_dir, const Config& c, std::string& error) {
  // A second descriptor for the same directory, because fdopendir takes it over and closedir
  // closes it; run_dir must stay open for the renames below.
  const int list_fd = ::openat(run_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    error = fmt::format("open /tmp/run: {}", std::strerror(errno));
    if (list_fd >= 0) ::close(list_fd);
    return false;
  }
  // All names are collected before the first rename, since changing a directory while reading it
  // may show an entry twice or not at all.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  // Sorting makes the outcome independent of directory order. A rename replaces the target, so the
  // last other match wins: with target nvram_00007, both nvram_00003 and nvram_00010 are moved and
  // the content of nvram_00010 remains.
  std::sort(names.begin(), names.end());
  const std::string target = fmt::format("nvram_{:05d}", c.local_app);
  for (const std::string& name : names) {
    if (name == "." || name == ".." || !IsNvramName(name)) continue;
    struct stat st {};
    if (::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::renameat(run_dir, name.c_str(), run_dir, target.c_str()) != 0) {
      // A failed rename does not end the start-up; the check after the loop decides whether a
      // target is still missing.
      log::Plain("rename {} {}: {}", name, target, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::fstatat(run_dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // O_EXCL means this call either creates the file or fails, so an existing one is never opened or
  // handed to another owner.
  const int fd = ::openat(run_dir, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = fmt::format("open {}: {}", target, std::strerror(errno));
    return false;
  }
  const bool owned = ::fchown(fd, static_cast<uid_t>(c.user_id), static_cast<gid_t>(c.group_id)) == 0;
  // Saved before close(), which could overwrite the reason fchown failed.
  const int e = errno;
  ::close(fd);
  if (!owned) {
    error = fmt::format("chown {}: {}", target, std::strerror(e));
    return false;
  }
  return true;
}

// The trim markers after the comment and after AppID remove the line breaks there. RenderArgs
// splits on blanks alone, so a line break left in place would become part of the first or last
// argument.
std::string_view BuiltinTemplate() {
  // The router's arguments; everything but the last line is a comment.
  static constexpr std::string_view kText =
      R"({{- /*
  Router arguments, rendered from these fields:
    .Memory int, .NumEth int (slots), .NumSerial int (slots), .AppID int, .Keepalive bool
  With keepalives:    -l,-n,256,-cconfig,-L,-e,1,-s,0,-m,512,10
  Without:            -n,256,-cconfig,-L,-e,1,-s,0,-m,512,10
  Every single blank separates two arguments: two blanks make an empty one.
*/ -}}
{{if .Keepalive}}-l {{end}}-n 256 -cconfig -L -e {{.NumEth}} -s {{.NumSerial}} -m {{.Memory}} {{.AppID -}}
)";
  return kText;
}

// The two interface counts are slots, not ports: callers convert with CeilSlots first.
pkg::kit::TemplateData TemplateFields(std::int64_t memory, int eth_slots, int serial_slots, std::int64_t app,
                                      bool keepalive) {
  return {{"Memory", memory}, {"NumEth", eth_slots}, {"NumSerial", serial_slots}, {"AppID", app}, {"Keepalive", keepalive}};
}

// Splits on single blanks and keeps empty pieces: "a  b" gives a, an empty argument and b, and
// empty text gives one empty argument. No quoting is understood, so an argument from the template
// cannot contain a blank.
std::vector<std::string> RenderArgs(std::string_view text, const pkg::kit::TemplateData& data) {
  const std::string rendered = pkg::kit::TextTemplate::Parse("args", text).Render(data);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = rendered.find(' ', start);
    out.push_back(rendered.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out;
}

// Renders with the sample values 512, 1, 0 and 10 and joins with commas, so an empty argument
// caused by a double blank shows up as two commas in a row.
void DumpTemplate(std::string_view text, std::ostream& out) {
  out << text << "\n";
  out << "\n--> with args and keepalive\n";
  out << "[" << Join(RenderArgs(text, TemplateFields(512, 1, 0, 10, true)), ",") << "]\n";
  out << "\n--> with args and NO keepalive\n";
  out << "[" << Join(RenderArgs(text, TemplateFields(512, 1, 0, 10, false)), ",") << "]\n";
}

// Only computes paths and makes the wake-up eventfd; the sockets are opened by the two Bind
// methods. In the netio directory the runner listens under the remote app id and sends to the
// socket named after the local one.
Relay::Relay(const Config& c, int debug, std::string tmp)
    : config_(c), debug_(debug), tmp_(std::move(tmp)), count_(InterfaceCount(c)) {
  const std::string netio = fmt::format("{}/netio{}", tmp_, c.user_id);
  router_side_path_ = fmt::format("{}/{}", netio, c.remote_app);
  router_path_ = fmt::format("{}/{}", netio, c.local_app);
  interfaces_.resize(static_cast<std::size_t>(count_));
  for (int i = 0; i < count_; ++i) {
    interfaces_[i].s_path = SocketPath(tmp_, 's', i);
    interfaces_[i].c_path = SocketPath(tmp_, 'c', i);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Stop joins the thread first, so wake_fd_ is not closed while Run still polls it.
Relay::~Relay() {
  Stop();
  CloseFd(wake_fd_);
}

// Blocks the caller until the socket is bound or patience runs out. Giving up is not fatal:
// router_side_fd_ stays -1, and frames towards the router can still flow.
void Relay::BindRouterSide(std::chrono::milliseconds patience) {
  log::Plain("listening on {}", router_side_path_);
  const auto until = std::chrono::steady_clock::now() + patience;
  std::string err;
  for (;;) {
    std::error_code ec;
    // The router makes this directory at its start. A router slower than the runner's pause
    // must not cost the whole run's frames, so whoever comes first makes it (as for the console
    // and keepalive sockets); a bind that still fails is tried again for a while.
    std::filesystem::create_directories(std::filesystem::path(router_side_path_).parent_path(), ec);
    ec.clear();
    // A socket file left at the path would make bind fail with "address in use". A path that does
    // not exist is no error here.
    std::filesystem::remove_all(router_side_path_, ec);
    if (ec) {
      err = fmt::format("remove {}: {}", router_side_path_, ec.message());
    } else {
      router_side_fd_ = pkg::jev::BindUnixgram(router_side_path_, err);
      if (router_side_fd_ >= 0) break;
    }
    // Checked after the attempt, so even a patience of zero gets one try.
    if (std::chrono::steady_clock::now() >= until) {
      log::Plain("{}", err);
      return;
    }
    std::this_thread::sleep_for(kRouterSideRetry);
  }
  log::Plain("NetIO starting...");
}

// Stops at the first failure and leaves the sockets bound so far open; Stop closes them.
bool Relay::BindInterfaces(std::string& error) {
  for (int i = 0; i < count_; ++i) {
    Interface& itf = interfaces_[i];
    log::Plain("netiomux starting {}", i);
    ::unlink(itf.s_path.c_str());
    std::string err;
    itf.s_fd = pkg::jev::BindUnixgram(itf.s_path, err);
    if (itf.s_fd < 0) {
      error = "listen error: " + err;
      return false;
    }
    // Sending to a unix socket needs write permission on its file, so 0660 lets in the owner and
    // the group. A failed chmod is only logged.
    if (::chmod(itf.s_path.c_str(), 0660) != 0) log::Plain("chmod {}: {}", itf.s_path, std::strerror(errno));
    log::Plain("netiomux started {}", i);
  }
  return true;
}

// The sockets must be bound and the switches set before this call: Run copies the descriptors once
// and would not notice later changes.
void Relay::Start() { thread_ = std::thread([this] { Run(); }); }

// The order is flag, wake-up, join, close. Closing before the join could let a descriptor number
// be reused while the thread still reads from it. A second call finds no joinable thread and only
// descriptors already set to -1.
void Relay::Stop() {
  shutdown_.store(true);
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd keeps its count, so the thread wakes even when this write comes before it has
    // entered poll().
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  CloseFd(router_side_fd_);
  CloseFd(router_fd_);
  for (Interface& itf : interfaces_) {
    CloseFd(itf.s_fd);
    CloseFd(itf.c_fd);
  }
}

void Relay::Run() {
  std::vector<pollfd> fds;
  // The position in fds carries meaning: 0 is the wake-up, 1 the router side, and k >= 2 is
  // interface k - 2. Entries must not be removed or reordered.
  fds.push_back({wake_fd_, POLLIN, 0});
  fds.push_back({router_side_fd_, POLLIN, 0});  // -1 (ignored by poll) when it could not be bound
  for (const Interface& itf : interfaces_) fds.push_back({itf.s_fd, POLLIN, 0});
  // Interface datagrams are read behind room for the header, so header and frame go out in one send.
  std::vector<std::uint8_t> buf(kHeaderSize + kRelayBuffer);
  while (!shutdown_.load()) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::Plain("poll: {}", std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    for (std::size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0 || fds[k].fd < 0) continue;
      const bool router = k == 1;
      // A datagram from the router brings its own header and lands at the start of the buffer; an
      // interface frame lands behind the space EncodeHeader fills later.
      std::uint8_t* into = router ? buf.data() : buf.data() + kHeaderSize;
      // Takes one datagram per ready socket and round, so a busy interface cannot keep the others
      // waiting. MSG_DONTWAIT guards against a readiness report that no longer holds. A datagram
      // longer than kRelayBuffer is cut.
      const ssize_t n = ::recv(fds[k].fd, into, kRelayBuffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        if (!shutdown_.load()) log::Plain("read: {}", std::strerror(errno));
        // poll() skips negative entries. The descriptor itself stays open in its Interface until
        // Stop closes it.
        fds[k].fd = -1;  // that socket's relay ends; the others go on
        continue;
      }
      if (router) {
        FromRouter(buf.data(), static_cast<std::size_t>(n));
      } else {
        FromInterface(static_cast<int>(k - 2), buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
  log::Plain("runNetIO done");
}

// Delivers one router datagram to the peer of its interface, without the header. The connection is
// dialled on first use and kept for later frames. Only failures after a successful dial count in
// dropped_.
void Relay::FromRouter(std::uint8_t* buf, std::size_t n) {
  const int index = RouterDatagramIndex(buf, n, count_);
  if (index < 0) {
    if (debug_ > 0) bad_datagram_("dropped a datagram from the router: {} bytes, no interface for it", n);
    return;
  }
  Header h;
  // Cannot fail here: a valid index already proves that n covers a header.
  DecodeHeader(buf, n, h);
  if (debug_ > 0) {
    log::Plain("{}:{} ({}) => {}:{} len:{} mtype:{} atype:{}", h.sapp, PortString(h.sport), h.sport, h.dapp, h.dport,
               n - kHeaderSize, h.mtype, h.apptype);
  }
  if (debug_ > 1) log::Plain("{}", pkg::kit::HexDump(std::span<const std::uint8_t>(buf, n)));
  Interface& itf = interfaces_[static_cast<std::size_t>(index)];
  // Two tries: a peer that bound its socket again refuses the old connection once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (itf.c_fd < 0) {
      std::string err;
      itf.c_fd = pkg::jev::DialUnixgram(itf.c_path, err);
      if (itf.c_fd < 0) return;  // no peer yet: the frame is lost, without a line
      SetSendTimeout(itf.c_fd);
    }
    const ssize_t w = ::send(itf.c_fd, buf + kHeaderSize, n - kHeaderSize, MSG_NOSIGNAL);
    if (w >= 0) {
      if (debug_ >= 1) log::Plain("bytes written {} {} {}", w, index, itf.c_path);
      return;
    }
    // A refusal means the peer behind this connection is gone. Closing the descriptor makes the
    // next pass dial the path again and reach a socket newly bound there.
    if (errno == ECONNREFUSED) {
      CloseFd(itf.c_fd);
      continue;
    }
    // Other errors, such as the one-second timeout on a full queue, cost this frame but keep the
    // connection for the next one.
    dropped_.fetch_add(1);
    send_failed_("write unixgram {}: {}", itf.c_path, std::strerror(errno));
    return;
  }
  // Reached only when both tries were refused.
  dropped_.fetch_add(1);
}

// n counts the frame alone, while buf starts at the header space in front of it, so a 100-byte
// frame goes out as 100 + kHeaderSize bytes. Without switches, that is without keepalives, no
// interface counts as off.
void Relay::FromInterface(int index, std::uint8_t* buf, std::size_t n) {
  if (switches_ != nullptr && !switches_->On(index)) return;  // switched off: the fabric's frame is dropped
  const Header h = ToRouterHeader(config_, index, 1);
  EncodeHeader(h, buf);
  const std::size_t total = n + kHeaderSize;
  if (!SendToRouter(buf, total)) return;
  if (debug_ > 0) {
    log::Plain("{}:{} => {}:{} ({}), {}, {}", config_.remote_app, index, config_.local_app, PortString(h.dport),
               h.dport, total, interfaces_[static_cast<std::size_t>(index)].s_path);
  }
  if (debug_ > 1) log::Plain("{}", pkg::kit::HexDump(std::span<const std::uint8_t>(buf, total)));
}

// Uses the same two tries as FromRouter, on one connection shared by all interfaces. It needs no
// lock because the relay thread is its only user and Stop closes the descriptor after the join. A
// failed dial returns false without counting a drop.
bool Relay::SendToRouter(const std::uint8_t* data, std::size_t n) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (router_fd_ < 0) {
      std::string err;
      router_fd_ = pkg::jev::DialUnixgram(router_path_, err);
      if (router_fd_ < 0) return false;
      SetSendTimeout(router_fd_);
    }
    if (::send(router_fd_, data, n, MSG_NOSIGNAL) >= 0) return true;
    if (errno == ECONNREFUSED) {
      CloseFd(router_fd_);
      continue;
    }
    dropped_.fetch_add(1);
    send_failed_("write unixgram {}: {}", router_path_, std::strerror(errno));
    return false;
  }
  dropped_.fetch_add(1);
  return false;
}

namespace {

// "2024-10-12 02:51:52.123456789 +0200 CEST": trailing zeros of the fraction are left out.
std::string StartedTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  char date[64], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  // Padding to nine digits comes before trimming, so 5000 ns becomes 000005 and not 5. A fraction
  // of zero ends up empty, and its dot is left out as well.
  std::string frac = fmt::format("{:09d}", ts.tv_nsec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}{}{} {}", date, frac.empty() ? "" : ".", frac, zone);
}

std::string ReadTemplateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fatal("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The startup configuration for the router: a missing source is logged and start-up goes on.
void CopyStartupConfig(int run_dir) {
  const int out = OpenRegular(run_dir, "config", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) Fatal("open /tmp/run/config: {}", OpenError());
  // Set explicitly because the mode given to open is reduced by the umask and does not apply to an
  // existing file. The descriptor stays writable, so the copy below still works.
  if (::fchmod(out, 0555) != 0) Fatal("chmod /tmp/run/config: {}", std::strerror(errno));
  const int in = OpenRegular(AT_FDCWD, "/config/zemo_config.txt", O_RDONLY);
  if (in < 0) {
    // The router then finds an empty config file, since the open above has already created or
    // truncated it.
    log::Plain("config copy failed, open /config/zemo_config.txt: {}", OpenError());
    ::close(out);
    return;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    // A short write counts as a failure and ends the copy; what was written so far stays in place.
    if (n < 0 || ::write(out, buf, static_cast<std::size_t>(n)) != n) {
      log::Plain("config copy failed, {}", std::strerror(errno));
      break;
    }
  }
  ::close(in);
  ::close(out);
}

// SIGINT and SIGTERM are blocked in every thread and taken here; after the first one they are
// let through, so a second one ends the runner at once (the router follows through its
// parent-death signal).
void ForwardSignals(sigset_t set, const std::atomic<pid_t>* router) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  log::Plain("Ctrl-C detected");
  // Either signal reaches the router as SIGINT. The pid is 0 until the child has started, and then
  // nothing is sent.
  if (const pid_t pid = router->load(); pid > 0) ::kill(pid, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // This thread is the one that has the signals unblocked, so it must stay alive to receive the
  // second one.
  for (;;) ::pause();
}

}  // namespace

int RunnerMain(int argc, char** argv) {
  log::SetLineForm(log::LineForm::kDateFileLine);
  const std::string argv0 = argc > 0 ? argv[0] : "jev-runner";
  pkg::kit::FlagSet flags(pkg::kit::BaseName(argv0));
  auto* console_path = flags.String("console", "/tmp/console.sock", "name of the console socket");
  auto* control = flags.String("control", "/tmp/control.sock", "name of the control socket");
  flags.Int("delay", 100, "wait this long until connecting to the process");
  auto* template_file = flags.String("template", "", "template filename, if empty use built-in");
  auto* debug = flags.Int("debug", 0, "debug level, higher is more verbose");
  auto* stdio = flags.Bool("stdio", false, "use stdio for console ");
  auto* dump = flags.Bool("dump", false, "if set, dump the built-in template and exit");
  auto* keep = flags.Bool("keep", false, "if set, run L1 keepalives");
  flags.SetUsage([&](std::ostream& out) {
    out << ">>> JEV runner\n    Version:\t" << pkg::jev::VersionText() << "\n    Build time:\t"
        << orvek::buildinfo::kBuildTime << "\n\nknown flags:\n";
    flags.PrintDefaults(out);
  });
  flags.SetHelpOutput(std::cerr);
  flags.ParseOrExit(argc, argv);
  const std::vector<std::string> extra = flags.Args();

  // Read before the dump is handled, so a dump together with a template file shows that file
  // instead of the built-in text.
  const std::string template_text = template_file->empty() ? std::string(BuiltinTemplate()) : ReadTemplateFile(*template_file);
  if (*dump) {
    try {
      DumpTemplate(template_text, std::cout);
    } catch (const pkg::kit::TextTemplateError& e) {
      Fatal("{}", e.what());
    }
    std::cout.flush();
    return 0;
  }

  Config cfg;
  std::string err;
  // The name is relative to the directory the runner was started in.
  if (!ReadConfig("config.json", cfg, err)) Fatal("{}", err);

  const int log_fd = OpenRegular(AT_FDCWD, "/process.log", O_WRONLY | O_APPEND | O_CREAT | O_SYNC, 0644);
  if (log_fd < 0) Fatal("open /process.log: {}", OpenError());
  if (::fchown(log_fd, static_cast<uid_t>(cfg.user_id), static_cast<gid_t>(cfg.group_id)) != 0) {
    Fatal("chown /process.log: {}", std::strerror(errno));
  }
  // Used for the log header only: the binary and the extra arguments, without those rendered from
  // the template.
  std::vector<std::string> command{cfg.binary};
  command.insert(command.end(), extra.begin(), extra.end());
  const std::string header = fmt::format("# started {}\n# {}\n#\n\n", StartedTime(), Join(command, " "));
  if (::write(log_fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
    Fatal("write /process.log: {}", std::strerror(errno));
  }
  // From here on the log lines go to the process log.
  std::fflush(stderr);
  if (::dup2(log_fd, STDERR_FILENO) < 0) Fatal("dup2 /process.log: {}", std::strerror(errno));

  // The directory is opened once and the three steps below work relative to this descriptor, so
  // they all act on the same directory even if the path is renamed meanwhile.
  const int run_dir = ::open("/tmp/run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run_dir < 0) Fatal("open /tmp/run: {}", std::strerror(errno));
  if (!WriteNetmap(run_dir, cfg, err)) Fatal("{}", err);
  if (!CopyNvramFile(run_dir, cfg, err)) Fatal("{}", err);
  CopyStartupConfig(run_dir);
  ::close(run_dir);

  log::Plain("pid {}, ppid is {}", ::getpid(), ::getppid());
  log::Plain("additional args:  {}", Join(extra, ", "));
  Relay relay(cfg, static_cast<int>(*debug));
  {
    std::error_code ec;
    std::filesystem::remove_all(fmt::format("/tmp/netio{}/{}.lck", cfg.user_id, cfg.local_app), ec);
  }
  std::vector<std::string> args;
  try {
    // The template gets slots instead of interfaces: num-eth 5 is passed as 2.
    args = RenderArgs(template_text, TemplateFields(cfg.memory, CeilSlots(cfg.num_eth), CeilSlots(cfg.num_serial),
                                                    cfg.local_app, *keep));
  } catch (const pkg::kit::TextTemplateError& e) {
    Fatal("{}", e.what());
  }
  args.insert(args.end(), extra.begin(), extra.end());
  log::Plain("final args:  {}", Join(args, ", "));

  pkg::kit::ChildOptions opts;
  // Both "bin/x" and "/bin/x" become "/bin/x". A relative name would otherwise depend on a working
  // directory, and the child's is /tmp/run.
  opts.program = (std::filesystem::path("/") / std::filesystem::path(cfg.binary).relative_path()).string();
  opts.args = args;
  opts.uid = static_cast<uid_t>(cfg.user_id);
  opts.gid = static_cast<gid_t>(cfg.group_id);
  // With its own group the router does not get a terminal's Ctrl-C directly, so ForwardSignals
  // passes it on; Fatal can also end the router together with its children.
  opts.own_process_group = true;
  opts.parent_death_signal = SIGKILL;
  opts.env = {"HOME=/"};
  opts.cwd = "/tmp/run";
  opts.pipe_stdin = false;
  opts.pipe_stdout = false;
  opts.stdout_fd = log_fd;
  opts.merge_stderr = true;

  // Blocked before the first thread is made, because new threads inherit the mask. A thread with
  // these signals open could take them away from the sigwait in ForwardSignals.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Static because the detached thread keeps a pointer to it and may outlive this function's
  // frame.
  static std::atomic<pid_t> router_pid{0};
  std::thread(ForwardSignals, sigs, &router_pid).detach();

  // The child starts with the signals blocked here; it must get them as any program does.
  ::pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
  auto child = pkg::kit::ChildProcess::Start(opts, err);
  ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (!child) Fatal("start {}", err);
  // Stored before the next step that can fail, so a Fatal during the change of user also ends the
  // router.
  g_router_group.store(child->pid());
  router_pid.store(child->pid());

  // The order is fixed: groups, then group id, then user id, since after setuid the process may no
  // longer change the other two. The child was started earlier because switching it to its own ids
  // needs root as well.
  if (::setgroups(0, nullptr) != 0) Fatal("Failed to unset supplementary group IDs: {}", std::strerror(errno));
  if (::setgid(static_cast<gid_t>(cfg.group_id)) != 0) Fatal("Failed to set group ID: {}", std::strerror(errno));
  if (::setuid(static_cast<uid_t>(cfg.user_id)) != 0) Fatal("Failed to set user ID: {}", std::strerror(errno));
  log::Plain("process started, pid {}", child->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(250));

  // Binding after the change of user makes the socket files belong to the run user.
  relay.BindRouterSide();
  if (!relay.BindInterfaces(err)) Fatal("{}", err);
  // The keepalive and control sockets, and later the console, share one io thread beside the relay.
  boost::asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; it is released during the
  // shutdown below.
  auto work = boost::asio::make_work_guard(io);
  std::unique_ptr<L1Service> l1;
  if (*keep) {
    l1 = std::make_unique<L1Service>(io, cfg, static_cast<int>(*debug), "/tmp", *control);
    // Must precede relay.Start(), after which the relay thread reads the switches. They live
    // inside l1, so the relay also has to stop before l1 is destroyed.
    relay.SetSwitches(&l1->switches());
    l1->Start();
  }
  ConsolePaths console_paths;
  console_paths.socket = *console_path;
  ConsoleService console(io, cfg, console_paths);
  if (!console.Open(err)) Fatal("{}", err);
  if (!console.Start(*stdio, err)) Fatal("{}", err);
  // Started after the services are set up, so none of their handlers runs while this thread is
  // still opening sockets.
  std::thread io_thread([&io] { io.run(); });
  relay.Start();

  // The end watcher: the pidfd turns readable once the router has ended, even before this wait.
  if (child->pidfd() >= 0) {
    pollfd p{child->pidfd(), POLLIN, 0};
    // Retries when a signal interrupts the wait. Polling a pidfd does not reap the child; Wait()
    // below does, and it is also the only wait when there is no pidfd.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  log::Plain("waiting for process to die");
  child->Wait();
  // Once the child is reaped its id may be given to another process, so a later Fatal must no
  // longer signal that group.
  g_router_group.store(0);
  log::Plain("pid {} died", child->pid());
  {
    std::error_code ec;
    std::filesystem::remove_all(fmt::format("/tmp/netio{}/{}", cfg.user_id, cfg.local_app), ec);
    if (ec) log::Plain("cleanup local socket {}", ec.message());
    ec.clear();
    std::filesystem::remove_all(fmt::format("/tmp/netio{}/{}", cfg.user_id, cfg.remote_app), ec);
    if (ec) log::Plain("cleanup remote socket {}", ec.message());
  }
  // The relay goes first because it reads the switches. The two services then stop, and only after
  // the work guard is released can io.run() return; without that the join would wait for ever.
  relay.Stop();
  if (l1) l1->Stop();
  console.Stop();
  work.reset();
  io_thread.join();
  // Comes after the join, so no handler on the io thread can still be using the terminal.
  console.RestoreTerminal();
  log::Plain("cleanup done");
  log::Plain("done done");
  ::close(log_fd);
  // The router's own exit status is not passed on: a run that gets this far returns 0.
  return 0;
}

}  // namespace pkg::jevrunner
