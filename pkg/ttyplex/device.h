#pragma once
// The console registry's record: one per registered console key or screen key.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/kit/uuid.h"
#include "pkg/ttyplex/channels.h"
#include "pkg/ttyplex/mux_driver.h"
#include "pkg/ttyplex/stream_io.h"

namespace pkg::ttyplex {

using Clock = std::chrono::system_clock;
// None is the zero time (printed as year 1).
using Time = std::optional<Clock::time_point>;

// RFC 3339 in UTC with the fraction's trailing zeros dropped; the zero time is
// "0001-01-01T00:00:00Z".
std::string Rfc3339(const Time& t);

struct Statistics {
  Time LastRecv;
  Time LastSent;
  std::uint64_t BytesRecv = 0;
  std::uint64_t BytesSentWS = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecvWS = 0;

  // The writer pump's tap on console input.
  std::size_t Write(std::size_t n, Clock::time_point now) {
    BytesSent += n;
    LastSent = now;
    return n;
  }
  nlohmann::ordered_json toJson() const;
};

struct SocketMux {
  SocketMux(MuxDriver d, int line, const kit::Uuid& node, const kit::Uuid& key)
      : VMPort(line), driver(d), NodeID(node), DeviceID(key) {}

  // "node: %s, device: %s, port: %d"
  std::string String() const;

  // Everything below up to `mu` is written under `mu`.
  Time WhenStarted;
  std::shared_ptr<StreamIO> server;
  int logfile = -1;
  Statistics stats;
  std::shared_ptr<InputPipe> pipe;  // the input pipe: the link writes, the writer pump reads
  std::shared_ptr<EndSignal> readerCh = std::make_shared<EndSignal>();
  std::shared_ptr<EndSignal> writerCh = std::make_shared<EndSignal>();
  int ReconnectCount = 0;
  // Which connection the record is on; a pump cleans up and logs only for its own, so a pump
  // that ends late never touches the next connection's stream, pipe or file.
  std::uint64_t connection = 0;
  mutable std::mutex mu;

  const int VMPort;
  const MuxDriver driver;
  const kit::Uuid NodeID;
  const kit::Uuid DeviceID;

  std::atomic<bool> cleanedUp{false};
  std::atomic<bool> truncateLog{false};
  std::atomic<bool> vncRunning{false};
  // Screen sessions of this key running now; vncRunning is set while there is one.
  std::atomic<int> vncSessions{0};
};

}  // namespace pkg::ttyplex
