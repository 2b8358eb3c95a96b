#pragma once
// Link captures: the capture request and state, the bounded hand-off from a link's forwarder to
// a capture, and the capture engine that drains every capture of the fabric on one thread into
// the capture sockets the multiplexer reads.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/hooks.h"
#include "pkg/kit/rate_limit.h"

struct bpf_program;

namespace pkg::fabric {

inline constexpr char kPcapSocketDir[] = "/var/local/tavro2/socks/pcap";
inline constexpr std::int64_t kPcapMaxTime = 86400;        // s; also the default
inline constexpr std::int64_t kPcapMaxPackets = 1000000;   // also the default
// The largest time limit whose nanoseconds fit a signed 64-bit count.
inline constexpr std::int64_t kPcapMaxTimeCap = 9223372036;
// The most a capture's ring holds (frames with their lengths) while its drain falls behind.
inline constexpr std::size_t kCaptureRingBytes = 8u << 20;
// A capture socket message carries one whole frame of up to this many bytes.
inline constexpr std::size_t kCaptureFrameMax = 65535;
// How long a started capture waits for the multiplexer to connect.
inline constexpr int kPcapAcceptWaitMs = 500;

// The capture request: the body of POST and the state's "config".
struct PcapData {
  std::string bpfilter;
  std::int64_t maxtime = 0;
  std::int64_t maxpackets = 0;
  std::string key;  // link_capture_key
  nlohmann::ordered_json toJson() const;
};

// Whether text is a capture key in the one form that names files: 36 characters, lower-case
// hexadecimal in 8-4-4-4-12 groups, version 1 to 5.
bool IsCanonicalCaptureKey(std::string_view text);

// Bytes ring with one producer at a time (the forwarders, serialised by the link's consumer
// lock) and one consumer (the capture engine). Records are a 32-bit length and the frame.
class CaptureRing {
 public:
  explicit CaptureRing(std::size_t bytes);
  // False when the frame does not fit in the free space; nothing is written then.
  bool push(std::span<const std::uint8_t> frame);
  // The next frame's length copied into out (at least kCaptureFrameMax bytes), or none.
  std::optional<std::size_t> pop(std::uint8_t* out);
  bool empty() const;

 private:
  void copyIn(std::uint64_t at, const void* src, std::size_t n);
  void copyOut(std::uint64_t at, void* dst, std::size_t n) const;
  std::vector<std::uint8_t> buf_;
  std::size_t mask_;
  std::atomic<std::uint64_t> head_{0};  // next byte the consumer reads
  std::atomic<std::uint64_t> tail_{0};  // next byte the producer writes
};

class Capture;

// One running or ended capture, as the registry holds it.
struct PcapState {
  PcapData config;
  JSONTime startTime{};
  std::atomic<std::int64_t> packetsCaptured{0};
  std::atomic<std::int64_t> drops{0};  // frames the ring could not take
  std::string linkId;
  nlohmann::ordered_json toJson() const;
};

class CaptureEngine;

// The capture routes' operations over one fabric, and the engine that runs the captures.
class Captures {
 public:
  // socketDir: where the capture sockets are made (tests use a private one).
  explicit Captures(Fabric& f, std::string socketDir = kPcapSocketDir,
                    std::size_t ringBytes = kCaptureRingBytes);
  ~Captures();  // Stop()
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;

  // Ends every capture still running and joins the engine; idempotent.
  void Stop();

  Reply Start(const std::string& linkId, std::string_view body);
  Reply StopCaptures(const std::string& linkId);
  Reply State(const std::string& linkId);

  std::string socketPath(const std::string& key) const { return socketDir_ + "/" + key + ".sock"; }
  // Per capture key, the frames its ring could not take (for /debug/vars).
  nlohmann::ordered_json dropCounts();

 private:
  Fabric& f_;
  std::string socketDir_;
  std::size_t ringBytes_;
  std::unique_ptr<CaptureEngine> engine_;
};

}  // namespace pkg::fabric
