#pragma once
// The contract every port driver keeps, the port document it is made from, and the frame batch
// through which the forwarders move frames without copying them.
#include <sys/socket.h>

#include <cerrno>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/fabric/types.h"

namespace pkg::fabric {

inline constexpr char kPacketDropped[] = "packet dropped";
inline constexpr char kPortNotSetUp[] = "port not set up";
inline constexpr char kPortSetupFailed[] = "port setup failed";

// The largest frame a port carries.
inline constexpr std::size_t kMaxFrame = 65535;

// The resource keys that registered ports of one driver hold.
using InUse = std::set<std::string, std::less<>>;

// A port as its document gives it: the driver name and the driver's config record, already
// reduced to exactly the record's keys (anything else in the input is dropped).
struct PortDocument {
  std::string driver;
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
};

struct ReadResult {
  std::size_t n = 0;
  Error err;  // kPacketDropped comes with the count of the refused frame
};
struct WriteResult {
  std::size_t n = 0;
  Error err;
};

// Frames of one direction. Every slot holds a whole frame (up to kMaxFrame bytes including the
// headroom), so a batched read never cuts a frame the single read would carry. The slots are
// allocated once when forwarding starts and left uninitialised: pages are only backed once a
// frame of that size has been read into them.
class FrameBatch {
 public:
  explicit FrameBatch(std::size_t slots, std::size_t headroom = 0);
  std::size_t slots() const { return slots_; }
  std::size_t headroom() const { return headroom_; }
  std::size_t capacity() const { return kMaxFrame - headroom_; }  // bytes a read may put in a slot
  // Where a read puts frame i (behind the headroom).
  std::uint8_t* slot(std::size_t i) { return arena_.get() + i * kMaxFrame + headroom_; }
  // The frame i as it is passed on: behind the headroom and what the reader stripped.
  std::uint8_t* frame(std::size_t i) { return slot(i) + skip[i]; }
  std::span<const std::uint8_t> view(std::size_t i) { return {frame(i), len[i]}; }

  std::size_t count = 0;             // frames filled by the last read
  std::vector<std::uint32_t> len;    // frame lengths
  std::vector<std::uint16_t> skip;   // leading bytes the reader stripped
  std::vector<char> dropped;         // refused by the source ("packet dropped")
  // Set by a writeBatch that reports what it gave up: frames of the batch the destination never
  // got (counted as drops by the link).
  std::size_t unwritten = 0;

  // Scratch of batched socket calls; owned by the one thread that owns the batch. receive sets
  // rx and rxiov up once and reuses them: other readers of the batch leave them alone.
  std::vector<mmsghdr> rx, tx;
  std::vector<iovec> rxiov, txiov;
  std::vector<sockaddr_storage> rxaddr;

  void reset(std::size_t n) {
    count = n;
    unwritten = 0;
    for (std::size_t i = 0; i < n; ++i) {
      skip[i] = 0;
      dropped[i] = 0;
    }
  }

  // One non-blocking recvmmsg on a datagram or packet socket into the slots, each frame whole up
  // to a slot (a longer one arrives cut, as with a single read). With `senders` each frame's
  // source address lands in rxaddr. Nothing waiting is no error; count is then 0.
  Error receive(int fd, bool senders);

  // Sends the n messages prepared in tx with sendmmsg, waiting for room until stopFd is readable
  // (the caller's bound on the wait). sent(i) follows every message the kernel took; failed(err, i)
  // a message it refused, which is lost while the rest of the batch still goes.
  template <class Sent, class Failed>
  void send(int fd, std::size_t n, int stopFd, Sent sent, Failed failed) {
    std::size_t off = 0;
    while (off < n) {
      int took = ::sendmmsg(fd, tx.data() + off, static_cast<unsigned>(n - off), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (took > 0) {
        for (std::size_t i = off; i < off + static_cast<std::size_t>(took); ++i) sent(i);
        off += static_cast<std::size_t>(took);
        continue;
      }
      if (took < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitForRoom(fd, stopFd)) return;
        continue;
      }
      if (took < 0 && errno == EINTR) continue;
      failed(errno, off);
      ++off;
    }
  }

 private:
  // False once stopFd is readable (or the wait fails): the caller stops sending.
  static bool waitForRoom(int fd, int stopFd);
  std::size_t slots_;
  std::size_t headroom_;
  std::unique_ptr<std::uint8_t[]> arena_;
  int rxMode_ = 0;             // how rx is set up: 0 not yet, 1 without senders, 2 with
  std::size_t rxFilled_ = 0;   // entries of rx the last receive filled
};

// "a.b.c.d:port" or "[v6]:port" of a socket address, "?" for any other family.
std::string SockaddrText(const sockaddr_storage& a);

// portHandler: one port of a link. setup, validate, register, unregister and close run under the
// fabric mutex; readPacket/readBatch run where the link's source direction is forwarded (a
// worker shared with other links, or a thread of its own without pollFd) and
// writePacket/writeBatch where the other direction is. A link is always stopped (its forwarding
// released) before its ports are closed.
class PortHandler {
 public:
  explicit PortHandler(PortDocument doc) : doc_(std::move(doc)) {}
  virtual ~PortHandler() = default;
  PortHandler(const PortHandler&) = delete;
  PortHandler& operator=(const PortHandler&) = delete;

  // Releases what setup acquired; harmless when never set up or already closed.
  virtual void close() = 0;
  const std::string& driverName() const { return doc_.driver; }
  // Waits (bounded by the driver) for the next frame; zero and no error when nothing arrived.
  virtual ReadResult readPacket(std::span<std::uint8_t> buf) = 0;
  // True when the key is held already; otherwise the key is added.
  virtual bool registerKey(InUse& set) = 0;
  virtual Error setup(const std::string& nameSeed) = 0;
  // Whether setup may wait for the port's peer (bounded by the driver), holding its thread.
  virtual bool waitsForPeer() const { return false; }
  virtual void unregisterKey(InUse& set) = 0;
  virtual Error validate() const = 0;
  virtual WriteResult writePacket(std::span<const std::uint8_t> frame) = 0;
  // "CFG <...>", the driver's text form in log lines.
  virtual std::string configString() const = 0;
  // "PORT <driver:config>".
  std::string String() const { return "PORT <" + driverName() + ":" + configString() + ">"; }

  // The port document exactly as it was read (plus what setup may have filled in).
  virtual nlohmann::ordered_json toJson() const;
  // Only where no setup can run at the same time (tests, the fabric mutex held).
  const PortDocument& document() const { return doc_; }

  // Batched data plane. A driver whose frames arrive on a pollable descriptor returns it; the
  // forwarder then waits on it together with the link's stop descriptor and calls readBatch only
  // when it is readable, so readBatch must not block. A driver without one (-1) is read with
  // readPacket, which bounds its own wait.
  virtual int pollFd() const { return -1; }
  // Fills batch.count frames (0 when nothing waits). An error other than "packet dropped"
  // means the port can no longer deliver.
  virtual Error readBatch(FrameBatch& batch);
  // Writes every frame of the batch that is not dropped and not empty, in order. May wait for
  // room, but returns as soon as stopFd becomes readable (the link stops, or the bound a
  // shared worker sets on the wait runs out; what is left of the batch is then lost).
  virtual void writeBatch(FrameBatch& batch, int stopFd);

 protected:
  // Setup fills in what the document left open (a TAP's device name) under the fabric mutex,
  // while requests copy the document holding only their link's lock: both sides of that meet
  // here. Reads on the fabric mutex's side need no lock, only writes there do.
  void setConfigValue(const std::string& key, const std::string& value);
  std::string configValue(const std::string& key) const;

  PortDocument doc_;

 private:
  mutable std::mutex docMu_;
};

// What the drivers may draw on when a port is made.
class RemoteMux;
class SysctlHelper;
struct BindInfo;
struct PortEnv {
  const BindInfo* bindInfo = nullptr;
  RemoteMux* remoteMux = nullptr;  // null when the remote mux is switched off
  SysctlHelper* sysctl = nullptr;
  std::string linkId;
};

struct PortResult {
  std::unique_ptr<PortHandler> port;
  Error err;
};
using PortFactory = std::function<PortResult(const PortDocument&, const PortEnv&)>;

// The seven driver names, and the keys and value kinds of each one's config record.
enum class FieldKind { kString, kInt };
struct ConfigField {
  const char* key;
  FieldKind kind;
};
const std::vector<ConfigField>* ConfigFieldsFor(const std::string& driver);

}  // namespace pkg::fabric
