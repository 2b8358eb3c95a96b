#pragma once
// jev-runner: runs one router image inside the root directory jev-creator prepared.
//
// It reads config.json, writes the interface map and the NVRAM file into /tmp/run, renders the
// router's arguments from a template, starts the router as the run user in a process group of
// its own, gives up its own rights and relays frames until the router ends:
//   router -> /tmp/netio<uid>/<remote-app> -> header dropped -> /tmp/cNN.sock
//   /tmp/sNN.sock -> header added -> /tmp/netio<uid>/<local-app> -> router
// One relay thread waits on every socket at once, so threads do not grow with interfaces.
//
// Files the runner writes as root sit in /tmp/run, which the run user owns: they are made through
// a descriptor of that directory with O_NOFOLLOW, so a planted link is never followed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/jev/creator.h"
#include "pkg/kit/rate_limit.h"
#include "pkg/kit/text_template.h"

namespace pkg::jevrunner {

class InterfaceSwitches;

using Config = pkg::jev::CreatorConfig;

inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;
inline constexpr std::size_t kRelayBuffer = 12288;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr int kMaxSlots = 16;
inline constexpr std::string_view kBadConfig = "configuration missing or wrong";
// How long, and how often, the router-side socket's bind is tried.
inline constexpr std::chrono::milliseconds kRouterSidePatience{10000};
inline constexpr std::chrono::milliseconds kRouterSideRetry{50};

// Decodes the first JSON object of `text` (unknown keys ignored, missing ones left 0 or empty) and
// checks it: num-eth above 0, a binary, both ids in 1..65535, at most 16 slots, no negative
// count or id, and a user id above 0 (a missing one is 0: the router never runs as root).
// `error` is the decode error or kBadConfig.
bool ParseConfig(std::string_view text, Config& out, std::string& error);
// ParseConfig of the file; a file above kMaxConfigBytes is refused.
bool ReadConfig(const std::string& path, Config& out, std::string& error);

int SlotCount(const Config& c);        // ceil(eth/4) + ceil(serial/4)
int InterfaceCount(const Config& c);   // 4 x slots

// The router's name of interface `index`: slot in the low four bits, port in the high four.
std::uint8_t PortByte(int index);
// "slot/port" of a port byte (0x11 -> "1/1").
std::string PortString(std::uint8_t port);
// "<dir>/<kind>NN.sock", NN at least two digits (kind 'c' or 's').
std::string SocketPath(std::string_view dir, char kind, int index);
// The lines of NETMAP: "<local>:<slot>/<port> <remote>:<index>\n" per interface.
std::string NetmapText(const Config& c);

struct Header {
  std::uint16_t dapp = 0, sapp = 0;
  std::uint8_t dport = 0, sport = 0, mtype = 0, apptype = 0;
};
void EncodeHeader(const Header& h, std::uint8_t* out);
// The header of what the runner sends to the router for interface `index` (frames: mtype 1,
// keepalives: 3).
Header ToRouterHeader(const Config& c, int index, std::uint8_t mtype);
// False when the datagram is shorter than the header.
bool DecodeHeader(const std::uint8_t* data, std::size_t n, Header& out);
// The interface a datagram from the router is for: -1 when it is shorter than the header or its
// Dport is not below `count`.
int RouterDatagramIndex(const std::uint8_t* data, std::size_t n, int count);

// Writes NETMAP in the directory `run_dir` (a descriptor); false with `error` on failure.
bool WriteNetmap(int run_dir, const Config& c, std::string& error);
// Gives the NVRAM file of an earlier app id the name of this one, or makes an empty one owned by
// the run user. Failed renames are logged and skipped; false with `error` on a fatal failure.
bool CopyNvramFile(int run_dir, const Config& c, std::string& error);
// Whether a file name is taken for an NVRAM file: "nvram_" and five digits anywhere in it.
bool IsNvramName(std::string_view name);

std::string_view BuiltinTemplate();
pkg::kit::TemplateData TemplateFields(std::int64_t memory, int eth_slots, int serial_slots,
                                      std::int64_t app, bool keepalive);
// Parses `text` as "args", renders it and splits the result at every single blank.
// TextTemplateError on a parse or render failure.
std::vector<std::string> RenderArgs(std::string_view text, const pkg::kit::TemplateData& data);
// The -dump output for a template.
void DumpTemplate(std::string_view text, std::ostream& out);

// The relay between the router's socket and the interface sockets. `tmp` is the directory that
// holds the sockets ("/tmp" inside the root).
class Relay {
 public:
  Relay(const Config& c, int debug, std::string tmp = "/tmp");
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the router-side socket, making its directory when the router has not yet; a failed
  // bind is tried again every kRouterSideRetry for `patience`, then logged (nothing from the
  // router is relayed then).
  void BindRouterSide(std::chrono::milliseconds patience = kRouterSidePatience);
  // Binds every s socket, mode 0660; false with "listen error: ..." on failure.
  bool BindInterfaces(std::string& error);
  // With keepalives on: frames from the fabric for a switched-off interface are dropped. Set
  // before Start; the switches must outlive the relay thread.
  void SetSwitches(const InterfaceSwitches* switches) { switches_ = switches; }
  void Start();
  // Sets `shutdown`, wakes and joins the relay thread, then closes every socket.
  void Stop();
  // Frames dropped because they could not be sent (test and log figure).
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void Run();
  void FromRouter(std::uint8_t* buf, std::size_t n);
  void FromInterface(int index, std::uint8_t* buf, std::size_t n);
  bool SendToRouter(const std::uint8_t* data, std::size_t n);

  struct Interface {
    int s_fd = -1;
    int c_fd = -1;
    std::string s_path, c_path;
  };
  const Config config_;
  const int debug_;
  const std::string tmp_;
  const int count_;
  std::string router_side_path_, router_path_;
  int router_side_fd_ = -1;  // bound: the router's datagrams
  int router_fd_ = -1;       // connected lazily: datagrams for the router
  int wake_fd_ = -1;
  std::vector<Interface> interfaces_;
  const InterfaceSwitches* switches_ = nullptr;
  std::atomic<bool> shutdown_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
  pkg::kit::log::RateLimitedLine bad_datagram_{pkg::kit::log::Severity::kInfo};
  pkg::kit::log::RateLimitedLine send_failed_{pkg::kit::log::Severity::kInfo};
};

// The program: jev-runner [flags] [extra arguments for the router].
int RunnerMain(int argc, char** argv);

}  // namespace pkg::jevrunner
