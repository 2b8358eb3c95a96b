#pragma once
// PCAPmux: relays the frames of every capture socket of this host over one websocket to
// pktsplit, as capture stream messages that begin with the capture key. One Asio thread runs a
// reader coroutine per capture socket and one websocket writer that sends a message at a time.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "pkg/fabric/api.h"
#include "pkg/fabric/capture.h"
#include "pkg/net/router.h"

namespace pkg::fabric {

using CaptureKeyBytes = std::array<std::uint8_t, 16>;

// A capture key as the routes accept it: 32 hexadecimal digits in either case in 8-4-4-4-12
// groups, each dash optional, version 1 to 5, optionally behind "urn:uuid:" and inside one
// bracket at either end. The error is the text answered with 400.
struct ParsedCaptureKey {
  std::optional<CaptureKeyBytes> bytes;
  std::string error;
};
ParsedCaptureKey ParseCaptureKey(std::string_view text);
// The canonical lower-case text that names the capture socket.
std::string CaptureKeyText(const CaptureKeyBytes& key);

// ws or wss (when the address contains ":443" anywhere), the address as given, the path.
std::string PcapMuxURL(const std::string& controller);

inline constexpr std::size_t kStreamBuffer = 12288;
inline constexpr std::size_t kStreamFrameMax = kStreamBuffer - 32;  // 12256
// The pcap global header of every stream: big-endian, microseconds, snap length 65535, Ethernet.
inline constexpr std::uint8_t kPcapGlobalHeader[24] = {0xa1, 0xb2, 0xc3, 0xd4, 0x00, 0x02, 0x00, 0x04,
                                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

class PCAPmux {
 public:
  struct Options {
    std::string controller = "localhost:443";
    bool verifyTLS = true;
    std::string socketDir = kPcapSocketDir;
    std::chrono::milliseconds reconnectDelay{std::chrono::seconds(5)};
    std::chrono::milliseconds pingInterval{std::chrono::seconds(20)};
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
    std::string caFile;  // extra trust anchors (tests)
    // Tests only: called before each stream message is written; true makes that write fail
    // as a lost connection would.
    std::function<bool(std::size_t length)> failWrite;
  };
  explicit PCAPmux(Options opts);
  ~PCAPmux();  // Stop()
  PCAPmux(const PCAPmux&) = delete;
  PCAPmux& operator=(const PCAPmux&) = delete;

  // Starts the websocket task on the multiplexer's thread and returns at once.
  void Start();
  // Closes the websocket with 1013 "pcapmux shutdown", ends every stream and joins the thread.
  void Stop();

  // The routes to mount under /api/pcapmux.
  const pkg::net::Router& routes() const { return router_; }

  // The routes' operations.
  Reply StartStream(std::string_view ckey);
  Reply StopStream(std::string_view ckey);
  Reply StreamStatus(std::string_view ckey);

  // Messages the websocket failed to send and that wait for the next connection (for tests).
  std::size_t keptMessages() const;

 private:
  struct Impl;
  void addCaptureStream(const CaptureKeyBytes& key);
  void removeCaptureStream(const CaptureKeyBytes& key);

  Options opts_;
  std::shared_ptr<Impl> impl_;
  pkg::net::Router router_;
};

}  // namespace pkg::fabric
