#include "pkg/telnetfsm/telnetfsm.h"

#include <string_view>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"

namespace pkg::telnetfsm {

namespace {

class ReadCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "telnetfsm.read"; }
  std::string message(int ev) const override {
    switch (static_cast<ReadErr>(ev)) {
      case ReadErr::kEof:
        return "EOF";
      case ReadErr::kClosed:
        return "use of closed network connection";
    }
    return "unknown read error";
  }
};

constexpr size_t kReadSize = 4096;
constexpr std::string_view kClosedSuffix = "use of closed network connection";

bool quiet_read_error(const std::error_code& ec) {
  if (ec == ReadErr::kEof || ec == ReadErr::kClosed) return true;
  std::string msg = ec.message();
  return msg.size() >= kClosedSuffix.size() &&
         std::string_view(msg).substr(msg.size() - kClosedSuffix.size()) == kClosedSuffix;
}

}  // namespace

const std::error_category& read_category() noexcept {
  static const ReadCategory cat;
  return cat;
}

TelnetFSM::TelnetFSM(Conn& conn, MessageWriter& ws) : conn_(conn), ws_(ws) {}

void TelnetFSM::reset() {
  buf_.clear();
  overflow_ = false;
}

void TelnetFSM::append(uint8_t b) {
  if (overflow_) return;
  if (buf_.size() >= kMaxSubnegotiation) {
    pkg::kit::log::Warning("subnegotiation longer than {} bytes dropped", kMaxSubnegotiation);
    buf_.clear();
    buf_.shrink_to_fit();
    overflow_ = true;
    return;
  }
  buf_.push_back(b);
}

std::error_code TelnetFSM::send(uint8_t b) { return ws_.WriteText(std::span<const uint8_t>(&b, 1)); }

TelnetFSM::Step TelnetFSM::nextState(uint8_t b) {
  switch (state_) {
    case State::kData:
      if (b == kIAC) return {State::kCommand, {}};
      if (auto ec = send(b)) return {state_, ec};
      return {State::kData, {}};

    case State::kOption: {
      append(b);
      int command = buf_.empty() ? 0 : buf_.front();
      KLOG_V(3, "option: {}/{}", command, static_cast<int>(b));
      reset();
      return {State::kData, {}};
    }

    case State::kCommand:
      if (b == kSB) {
        append(b);
        return {State::kSubneg, {}};
      }
      if (b >= kWILL && b <= kDONT) {
        append(b);
        return {State::kOption, {}};
      }
      if (b == kIAC) {
        if (auto ec = send(kIAC)) return {state_, ec};
        return {State::kData, {}};
      }
      append(b);
      KLOG_V(4, "neg dump:\n{}", pkg::kit::HexDump(buf_));
      reset();
      return {State::kData, {}};

    case State::kSubneg:
      if (b == kIAC) return {State::kSubnegIAC, {}};
      append(b);
      return {State::kSubneg, {}};

    case State::kSubnegIAC:
      if (b == kSE) {
        if (overflow_) {
          KLOG_V(4, "oversized subnegotiation ended");
        } else {
          append(b);
          KLOG_V(4, "subneg dump:\n{}", pkg::kit::HexDump(buf_));
        }
        reset();
        return {State::kData, {}};
      }
      if (b == kIAC) {
        append(kIAC);
        return {State::kSubneg, {}};
      }
      return {State::kError, {}};

    case State::kError:
      pkg::kit::log::Error("fsm error state");
      reset();
      return {State::kData, {}};
  }
  return {State::kData, {}};
}

void TelnetFSM::Run() {
  for (;;) {
    // A fresh buffer per read: the bytes never outlive the chunk they came in.
    std::vector<uint8_t> chunk(kReadSize);
    Conn::ReadResult r = conn_.Read(chunk);
    if (r.n > chunk.size()) r.n = chunk.size();
    if (r.n > 0) {
      std::span<const uint8_t> got(chunk.data(), r.n);
      KLOG_V(4, "read {} bytes from connection. dump:\n{}", r.n, pkg::kit::HexDump(got));
      for (uint8_t b : got) {
        Step s = nextState(b);
        if (s.err) break;  // the rest of the chunk is dropped; the state stays as it was
        state_ = s.next;
      }
    }
    KLOG_V(4, "done...");
    if (r.ec) {
      if (!quiet_read_error(r.ec)) pkg::kit::log::Error("{}", r.ec.message());
      break;
    }
  }
  KLOG_V(3, "Telnet FSM closed");
}

}  // namespace pkg::telnetfsm
