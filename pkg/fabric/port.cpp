/*
 * Shared groundwork for the port drivers: batched receiving into preallocated frame slots,
 * fallback batch calls built on the single-packet ones, locked access to a port's configuration,
 * and the table of configuration fields per driver. A driver without batching of its own gets
 * readBatch and writeBatch here, which go through its readPacket and writePacket.
 */
#include "pkg/fabric/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pkg::fabric {

FrameBatch::FrameBatch(std::size_t slots, std::size_t headroom)
    : len(slots, 0),
      skip(slots, 0),
      dropped(slots, 0),
      rx(slots),
      tx(slots),
      rxiov(slots),
      txiov(slots),
      rxaddr(slots),
      slots_(slots),
      headroom_(headroom),
      arena_(new std::uint8_t[slots * kMaxFrame]) {}

// Fills the batch with what waits on fd, without blocking. The message headers are built once per
// mode (with or without sender addresses) and reused, so a call normally repairs only the slots
// filled last time.
Error FrameBatch::receive(int fd, bool senders) {
  reset(0);
  const int mode = senders ? 2 : 1;
  if (rxMode_ != mode) {
    for (std::size_t i = 0; i < slots_; ++i) {
      rxiov[i] = {slot(i), capacity()};
      msghdr& h = rx[i].msg_hdr;
      h = msghdr{};
      if (senders) {
        h.msg_name = &rxaddr[i];
        h.msg_namelen = sizeof(sockaddr_storage);
      }
      h.msg_iov = &rxiov[i];
      h.msg_iovlen = 1;
    }
    rxMode_ = mode;
  } else {
    // The kernel wrote back only the address lengths and flags of the frames it filled.
    for (std::size_t i = 0; i < rxFilled_; ++i) {
      rx[i].msg_hdr.msg_flags = 0;
      // The kernel reads this field as the buffer size and overwrites it with the address length,
      // so a stale value could cut the next sender's address.
      if (senders) rx[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
  }
  rxFilled_ = 0;
  int got = ::recvmmsg(fd, rx.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    // Nothing waiting and an interrupted call count as success with an empty batch, thanks to the
    // reset(0) at the top.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  rxFilled_ = static_cast<std::size_t>(got);
  reset(static_cast<std::size_t>(got));
  for (int i = 0; i < got; ++i) {
    len[i] = std::min<std::uint32_t>(rx[i].msg_len, static_cast<std::uint32_t>(capacity()));
  }
  return std::nullopt;
}

std::string SockaddrText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(sa->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(sa->sin6_port));
  }
  return "?";
}

// Blocks without a timeout until fd is writable or stopFd has an event; false tells the caller to
// give up. After EINTR revents is still 0, so the result is true and the caller may try its write
// again.
bool FrameBatch::waitForRoom(int fd, int stopFd) {
  pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLOUT, 0}};
  if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
  return !p[0].revents;
}

nlohmann::ordered_json PortHandler::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["driver"] = doc_.driver;
  std::lock_guard lk(docMu_);
  j["config"] = doc_.config;
  return j;
}

void PortHandler::setConfigValue(const std::string& key, const std::string& value) {
  std::lock_guard lk(docMu_);
  doc_.config[key] = value;
}

std::string PortHandler::configValue(const std::string& key) const {
  std::lock_guard lk(docMu_);
  return doc_.config.value(key, std::string());
}

// Yields one frame per call. A kPacketDropped result still takes a slot, marked dropped, whereas
// other errors are returned with the batch empty.
Error PortHandler::readBatch(FrameBatch& batch) {
  batch.reset(0);
  ReadResult r = readPacket({batch.slot(0), batch.capacity()});
  if (r.err && *r.err != kPacketDropped) return r.err;
  batch.reset(1);
  batch.len[0] = static_cast<std::uint32_t>(r.n);
  batch.dropped[0] = r.err.has_value();
  return std::nullopt;
}

// Skips dropped and empty slots. Write results are discarded, so one failed frame does not hold
// back the rest.
void PortHandler::writeBatch(FrameBatch& batch, int /*stopFd*/) {
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (batch.dropped[i] || batch.len[i] == 0) continue;
    (void)writePacket(batch.view(i));
  }
}

// The pointer refers to a static table and stays valid; it is null for a driver not listed.
const std::vector<ConfigField>* ConfigFieldsFor(const std::string& driver) {
  using K = FieldKind;
  static const std::map<std::string, std::vector<ConfigField>, std::less<>> kFields = {
      {"ethernet", {{"device", K::kString}, {"macaddress", K::kString}}},
      {"rawsocket", {{"device", K::kString}, {"macaddress", K::kString}}},
      {"tap", {{"name", K::kString}, {"bridge", K::kString}}},
      {"udp", {{"lport", K::kInt}, {"host", K::kString}, {"rport", K::kInt}}},
      {"uds", {{"socket_path", K::kString}}},
      {"unixgram", {{"remote_path", K::kString}, {"local_path", K::kString}}},
      {"mux", {{"destination", K::kString}}},
  };
  auto it = kFields.find(driver);
  return it == kFields.end() ? nullptr : &it->second;
}

}  // namespace pkg::fabric
