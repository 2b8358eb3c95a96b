// Frames from the wire: decode, analyse and learn, as the capture worker does for each frame.
#include <cstddef>
#include <cstdint>

#include "pkg/kit/log.h"
#include "pkg/snooper/analysis.h"
#include "pkg/snooper/decoder.h"
#include "pkg/snooper/table.h"

namespace {

using namespace pkg::snooper;

class FixedClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1700000000)); }
  SteadyTime Steady() const override { return SteadyTime(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Malformed DHCP options log an error line each; keep the run quiet.
  pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FixedClock clock;
  // One table for the run, as a device keeps it across frames; written as JSON and reset
  // whenever it has grown to 32 records.
  static AddressTable table("fuzz0", clock);
  static ParsedLayers with_ouis({Oui{0x52, 0x54, 0x00}});
  static ParsedLayers without_ouis;
  for (ParsedLayers* p : {&with_ouis, &without_ouis}) {
    if (p->Decode(Bytes(data, size)) != nullptr) continue;
    Analyze(*p);
    table.Learn(*p);
  }
  if (table.size() >= 32) {
    (void)table.RecordsJson(true).dump();
    table.Reset();
  }
  return 0;
}
