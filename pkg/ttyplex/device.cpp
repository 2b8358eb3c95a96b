/*
 * Renders the registry record's times, counters and identity as text or JSON, with
 * Statistics::toJson passing both its times through Rfc3339.
 */
#include "pkg/ttyplex/device.h"

#include <ctime>

#include <fmt/format.h>

namespace pkg::ttyplex {

std::string Rfc3339(const Time& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch());
  // floor, unlike truncation, keeps the fraction at 0 or above for times before 1970: -0.5 s
  // becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 5000000 ns, padded to 005000000 and
    // trimmed to .005.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

nlohmann::ordered_json Statistics::toJson() const {
  nlohmann::ordered_json j;
  j["lastRecv"] = Rfc3339(LastRecv);
  j["lastSent"] = Rfc3339(LastSent);
  j["bytesRecv"] = BytesRecv;
  j["bytesSentWS"] = BytesSentWS;
  j["bytesSent"] = BytesSent;
  j["bytesRecvWS"] = BytesRecvWS;
  return j;
}

std::string SocketMux::String() const {
  return fmt::format("node: {}, device: {}, port: {}", NodeID.String(), DeviceID.String(), VMPort);
}

}  // namespace pkg::ttyplex
