// The remote mux's packet loop step fed arbitrary datagrams: short ones, unknown and known
// link UUIDs from the expected and from other senders. Frames for a known link must come out
// of its ring unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/fabric/mux_port.h"
#include "pkg/kit/log.h"

namespace {

constexpr char kFuzzLink[] = "5f0c6e2a-7d41-4c55-9a0e-3b8f2d1c4e6a";

sockaddr_storage FuzzSender(std::uint8_t last) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(18080);
  a->sin_addr.s_addr = htonl(0x0a500000u | last);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* mux = [] {
    pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kFatal);
    pkg::fabric::BindInfo bi;
    bi.RemoteBindAddress = "10.80.0.2";
    bi.Port = 18080;
    return new pkg::fabric::UdpRemoteMux(bi);
  }();
  const auto id = *pkg::kit::Uuid::Parse(kFuzzLink);
  // One entry for the whole run: each input's frame is taken out again below.
  static auto ring = mux->AddMux(id, FuzzSender(1));
  // The sender alternates with the input's length: expected (10.80.0.1) or a stranger.
  const bool expected = size % 2 == 0;
  mux->processFrame(data, size, FuzzSender(expected ? 1 : 3));
  const bool known = size >= 16 && std::memcmp(data, id.bytes().data(), 16) == 0;
  static std::vector<std::uint8_t> out(pkg::fabric::kMaxFrame);
  long n = ring->pop(out.data(), out.size());
  if (known && expected) {
    if (n != static_cast<long>(size - 16) || std::memcmp(out.data(), data + 16, size - 16) != 0) std::abort();
  } else if (n >= 0) {
    std::abort();
  }
  return 0;
}
