/*
 * Joins the fabric to a network device through a libpcap handle, reading frames that arrive there
 * and sending frames out of it. The constructor takes the device and an optional MAC from the port
 * document, validate() checks them, and setup() builds the handle and publishes it with its
 * descriptor. Reads go through pcap_dispatch and a copying callback; single writes use the handle,
 * batched ones the descriptor directly. The reads and writes take their handle or descriptor from
 * shared atomics, so before setup() and after close() they find none and do nothing.
 */
#include "pkg/fabric/ethernet_port.h"

#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

namespace {

constexpr int kPcapBuffer = 2 * 1024 * 1024;
// Serves twice: as libpcap's own packet timeout and as the longest wait of one readPacket() poll.
constexpr int kPcapTimeoutMs = 10;
constexpr int kPcapSnaplen = 65535;

// Where pcap_dispatch's callback copies frames to: one caller buffer, or the batch's slots.
struct EthernetSink {
  // Non-null selects batch mode, where buf is unused and got counts filled slots; in single mode
  // got is the number of bytes copied.
  FrameBatch* batch = nullptr;
  std::span<std::uint8_t> buf;
  std::size_t got = 0;
};

// libpcap's bytes are valid only during the callback, hence the copy. A frame longer than its
// destination is cut without an error: 1514 captured bytes into a 1500-byte buffer leave 1500.
void EthernetCopyFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* sink = reinterpret_cast<EthernetSink*>(user);
  if (sink->batch) {
    FrameBatch& b = *sink->batch;
    if (sink->got >= b.slots()) return;
    const std::size_t n = std::min<std::size_t>(h->caplen, b.capacity());
    std::memcpy(b.slot(sink->got), bytes, n);
    b.len[sink->got] = static_cast<std::uint32_t>(n);
    ++sink->got;
    return;
  }
  const std::size_t n = std::min<std::size_t>(h->caplen, sink->buf.size());
  std::memcpy(sink->buf.data(), bytes, n);
  sink->got = n;
}

}  // namespace

// A missing key becomes an empty string, which validate() rejects for the device but accepts for
// the MAC, meaning no source filter.
EthernetPort::EthernetPort(PortDocument doc) : PortHandler(std::move(doc)) {
  device_ = doc_.config.value("device", std::string());
  mac_ = doc_.config.value("macaddress", std::string());
}

EthernetPort::~EthernetPort() { close(); }

std::string EthernetPort::configString() const {
  return fmt::format("CFG <{}:{}>", device_, mac_.empty() ? "none set" : mac_);
}

// Returns true when the device is already taken, leaving the set unchanged; false means this call
// has claimed it, until unregisterKey() erases it.
bool EthernetPort::registerKey(InUse& set) {
  if (set.count(device_)) return true;
  set.insert(device_);
  return false;
}

void EthernetPort::unregisterKey(InUse& set) { set.erase(device_); }

Error EthernetPort::validate() const {
  if (device_.empty()) return "device name can't be empty";
  // The address becomes part of a filter expression: anything but an address would change
  // what the filter lets through.
  if (!mac_.empty() && !ParseMac(mac_)) return kInvalidMac;
  return std::nullopt;
}

Error EthernetPort::setup(const std::string& /*nameSeed*/) {
  KLOG_V(3, "ethernet setup: {}", configString());
  // A start after a failed one sets the port up again: release the earlier handle first.
  close();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = pcap_create(device_.c_str(), errbuf);
  // Captures h by reference, so each failing step below closes the half-built handle; when
  // pcap_create itself failed, h is null and there is nothing to close.
  auto fail = [&h](const std::string& cause) {
    log::Error("{}", cause);
    if (h) pcap_close(h);
    return Error{fmt::format("{}: {}", kPortSetupFailed, cause)};
  };
  if (!h) return fail(fmt::format("creating pcap handle: {}", errbuf));
  // PCAP_ERROR is the generic code whose detail is kept in the handle; other codes have a fixed
  // text of their own.
  auto status = [&h](int rc) { return rc == PCAP_ERROR ? std::string(pcap_geterr(h)) : std::string(pcap_statustostr(rc)); };
  if (int rc = pcap_set_buffer_size(h, kPcapBuffer); rc != 0) return fail("set pcap buffer size: " + status(rc));
  // Delivers frames as they arrive, instead of holding them until a buffer fills or the timeout
  // ends. Like the other pcap_set_ options, it must be set before pcap_activate.
  if (int rc = pcap_set_immediate_mode(h, 1); rc != 0) return fail("set pcap immediate mode: " + status(rc));
  if (int rc = pcap_set_timeout(h, kPcapTimeoutMs); rc != 0) return fail("set pcap timeout: " + status(rc));
  if (int rc = pcap_set_promisc(h, 1); rc != 0) return fail("set pcap promisc: " + status(rc));
  if (int rc = pcap_set_snaplen(h, kPcapSnaplen); rc != 0) return fail("set pcap snaplen: " + status(rc));
  int* types = nullptr;
  int ntypes = pcap_list_tstamp_types(h, &types);
  if (ntypes > 0) {
    // Copied out before the list is freed, because the type is still needed for the call and its
    // error text.
    const int first = types[0];
    pcap_free_tstamp_types(types);
    if (int rc = pcap_set_tstamp_type(h, first); rc < 0) {
      const char* name = pcap_tstamp_type_val_to_name(first);
      return fail(fmt::format("settimestampsource({}): {}", name ? name : std::to_string(first), status(rc)));
    }
  } else {
    if (types) pcap_free_tstamp_types(types);
    log::Warning("pcap: no supported timestamp sources");
  }
  // Positive results are warnings with the handle activated, so only negative ones fail. Filter
  // and direction need an active handle and therefore follow.
  if (int rc = pcap_activate(h); rc < 0) return fail("set pcap active: " + status(rc));
  std::string filter;
  if (!mac_.empty()) {
    filter = fmt::format("ether src {}", mac_);
    bpf_program prog{};
    if (pcap_compile(h, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      return fail(fmt::format("set pcap ether src filter: {}", pcap_geterr(h)));
    }
    int rc = pcap_setfilter(h, &prog);
    // The handle keeps its own copy of the filter, so the program is freed before the result is
    // looked at, on success and failure alike.
    pcap_freecode(&prog);
    if (rc != 0) return fail(fmt::format("set pcap ether src filter: {}", pcap_geterr(h)));
  }
  // Leaves out frames the host itself sends through the device.
  if (pcap_setdirection(h, PCAP_D_IN) != 0) return fail(fmt::format("set pcap direction: {}", pcap_geterr(h)));
  // The forwarder waits on the descriptor; reads themselves never block.
  if (pcap_setnonblock(h, 1, errbuf) != 0) return fail(fmt::format("set pcap nonblock: {}", errbuf));
  const int fd = pcap_get_selectable_fd(h);
  if (fd < 0) return fail("set pcap active: no selectable descriptor");
  // Members change only once every step has succeeded, and the handle goes last: a reader that
  // sees it also finds the descriptor.
  filter_ = std::move(filter);
  fd_ = fd;
  handle_ = h;
  return std::nullopt;
}

void EthernetPort::close() {
  // The exchange gives the handle to one caller only, so a repeated close, or the destructor after
  // one, returns early. The descriptor belongs to the handle and is closed with it.
  pcap_t* h = handle_.exchange(nullptr);
  fd_ = -1;
  if (!h) return;
  KLOG_V(3, "Ethernet Close, {}", configString());
  pcap_close(h);
  writeLine_.Flush(fmt::format("{} write failures on {} ", kSyscallErrorType, device_));
  oversize_.Flush();
}

ReadResult EthernetPort::readPacket(std::span<std::uint8_t> buf) {
  pcap_t* h = handle_.load();
  if (!h) return {0, kPortNotSetUp};
  pollfd p{fd_.load(), POLLIN, 0};
  int rc = ::poll(&p, 1, kPcapTimeoutMs);
  if (rc < 0 && errno != EINTR) return {0, std::string(std::strerror(errno))};
  // A timeout or an interrupted poll is an empty read, not an error, so the caller can simply try
  // again.
  if (rc <= 0) return {0, std::nullopt};
  EthernetSink sink{nullptr, buf, 0};
  int n = pcap_dispatch(h, 1, EthernetCopyFrame, reinterpret_cast<u_char*>(&sink));
  if (n < 0) return {0, std::string(pcap_geterr(h))};
  if (n == 0) return {0, std::nullopt};
  KLOG_V(4, "Ethernet read {} bytes, {}", sink.got, configString());
  return {sink.got, std::nullopt};
}

// Does not wait: with no frame pending the batch comes back empty without an error. At most
// batch.slots() frames are taken per call.
Error EthernetPort::readBatch(FrameBatch& batch) {
  batch.reset(0);
  pcap_t* h = handle_.load();
  if (!h) return kPortNotSetUp;
  // libpcap hands each frame from its ring to the callback, which copies it once into its slot.
  EthernetSink sink{&batch, {}, 0};
  int n = pcap_dispatch(h, static_cast<int>(batch.slots()), EthernetCopyFrame, reinterpret_cast<u_char*>(&sink));
  if (n < 0) return std::string(pcap_geterr(h));
  const std::uint32_t* lens = batch.len.data();
  batch.reset(sink.got);
  if (log::V(4)) {
    for (std::size_t i = 0; i < sink.got; ++i) log::Info("Ethernet read {} bytes, {}", lens[i], configString());
  }
  return std::nullopt;
}

// Splits off frames too long for the device, reported with their length, from other send errors.
void EthernetPort::writeFailed(int err, std::size_t len) {
  if (err == EMSGSIZE) {
    oversize_(len, device_);
    return;
  }
  writeLine_("{} {}", kSyscallErrorType, std::strerror(err));
}

WriteResult EthernetPort::writePacket(std::span<const std::uint8_t> frame) {
  pcap_t* h = handle_.load();
  if (!h) return {0, kPortNotSetUp};
  if (pcap_inject(h, frame.data(), frame.size()) < 0) {
    // libpcap keeps errno of the failed send.
    const int err = errno;
    std::string text = pcap_geterr(h);
    if (err == EMSGSIZE) {
      oversize_(frame.size(), device_);
    } else {
      writeLine_("{} {}", kSyscallErrorType, text);
    }
    return {0, text};
  }
  KLOG_V(4, "Ethernet write {} bytes, {}", frame.size(), configString());
  return {frame.size(), std::nullopt};
}

// libpcap's inject on Linux is one send() on the capture's packet socket, bound to the device;
// sendmmsg on that socket does the same for a whole batch.
void EthernetPort::writeBatch(FrameBatch& batch, int stopFd) {
  const int fd = fd_.load();
  if (fd < 0) return;
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    // Packs sendable frames together, so n is a send index, not a batch index: of four frames with
    // 1 dropped and 2 empty, frames 0 and 3 take entries 0 and 1. The callbacks below receive send
    // indexes and must look only in tx and txiov.
    batch.txiov[n] = {batch.frame(i), batch.len[i]};
    msghdr& m = batch.tx[n].msg_hdr;
    // Clears what an earlier batch left; no address is needed, as the socket is bound to the
    // device.
    m = msghdr{};
    m.msg_iov = &batch.txiov[n];
    m.msg_iovlen = 1;
    ++n;
  }
  batch.send(
      fd, n, stopFd,
      [&](std::size_t i) { KLOG_V(4, "Ethernet write {} bytes, {}", batch.tx[i].msg_len, configString()); },
      [&](int err, std::size_t i) { writeFailed(err, batch.txiov[i].iov_len); });
}

}  // namespace pkg::fabric
