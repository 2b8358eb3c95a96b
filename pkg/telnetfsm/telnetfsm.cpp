/*
 * Separates telnet commands from console input one byte at a time. Run reads chunks and passes
 * them to Feed, which asks nextState for a step per byte and takes on the new state only when the
 * step has no error. append gathers a command's bytes in buf_ until reset clears them. state_,
 * buf_ and overflow_ live on between chunks, so a command may be cut at any point.
 */
#include "pkg/telnetfsm/telnetfsm.h"

#include <string_view>

#include <fmt/format.h>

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

// Other error categories are matched by the end of their message, so a text with a prefix before
// the closed-connection words is quiet too.
bool quiet_read_error(const std::error_code& ec) {
  if (ec == ReadErr::kEof || ec == ReadErr::kClosed) return true;
  std::string msg = ec.message();
  return msg.size() >= kClosedSuffix.size() &&
         std::string_view(msg).substr(msg.size() - kClosedSuffix.size()) == kClosedSuffix;
}

}  // namespace

const std::error_category& read_category() noexcept {
  // A single static object, because error codes compare equal only when they share the category's
  // address.
  static const ReadCategory cat;
  return cat;
}

TelnetFSM::TelnetFSM(Options opts) : diagnostics_(opts.diagnostics) {}

TelnetFSM::TelnetFSM(Conn& conn, MessageWriter& ws, Options opts)
    : conn_(&conn), ws_(&ws), diagnostics_(opts.diagnostics) {}

// Lines still held back by the rate limiters are accounted for here, so the final count appears
// when the filter is destroyed.
TelnetFSM::~TelnetFSM() {
  if (!diagnostics_) return;
  errorLine_.Flush("fsm error state ");
  oversizeLine_.Flush(fmt::format("subnegotiation longer than {} bytes dropped ", kMaxSubnegotiation));
}

void TelnetFSM::reset() {
  buf_.clear();
  overflow_ = false;
}

void TelnetFSM::append(uint8_t b) {
  if (overflow_) return;
  // The command byte counts too: 4096 bytes fit and the next one empties the buffer. From then on
  // bytes are ignored until reset clears the flag.
  if (buf_.size() >= kMaxSubnegotiation) {
    if (diagnostics_) oversizeLine_("subnegotiation longer than {} bytes dropped", kMaxSubnegotiation);
    buf_.clear();
    buf_.shrink_to_fit();
    overflow_ = true;
    return;
  }
  buf_.push_back(b);
}

namespace {
std::error_code send(MessageWriter& sink, uint8_t b) { return sink.WriteText(std::span<const uint8_t>(&b, 1)); }
}  // namespace

TelnetFSM::Step TelnetFSM::nextState(uint8_t b, MessageWriter& sink) {
  switch (state_) {
    case State::kData:
      if (b == kIAC) return {State::kCommand, {}};
      if (auto ec = send(sink, b)) return {state_, ec};
      return {State::kData, {}};

    case State::kOption: {
      append(b);
      // The buffer holds the verb and then the option, so 255 251 1 logs 251/1.
      int command = buf_.empty() ? 0 : buf_.front();
      if (diagnostics_) KLOG_V(3, "option: {}/{}", command, static_cast<int>(b));
      reset();
      return {State::kData, {}};
    }

    case State::kCommand:
      if (b == kSB) {
        append(b);
        return {State::kSubneg, {}};
      }
      // WILL, WONT, DO and DONT are the consecutive values 251 to 254, and one option byte follows
      // them.
      if (b >= kWILL && b <= kDONT) {
        append(b);
        return {State::kOption, {}};
      }
      if (b == kIAC) {
        if (auto ec = send(sink, kIAC)) return {state_, ec};
        return {State::kData, {}};
      }
      append(b);
      if (diagnostics_) KLOG_V(4, "neg dump:\n{}", pkg::kit::HexDump(buf_));
      reset();
      return {State::kData, {}};

    case State::kSubneg:
      if (b == kIAC) return {State::kSubnegIAC, {}};
      append(b);
      return {State::kSubneg, {}};

    case State::kSubnegIAC:
      if (b == kSE) {
        if (overflow_) {
          if (diagnostics_) KLOG_V(4, "oversized subnegotiation ended");
        } else {
          // SE is stored for the dump, but the IAC before it is not: 255 250 24 1 255 240 shows as
          // fa 18 01 f0.
          append(b);
          if (diagnostics_) KLOG_V(4, "subneg dump:\n{}", pkg::kit::HexDump(buf_));
        }
        reset();
        return {State::kData, {}};
      }
      if (b == kIAC) {
        append(kIAC);
        return {State::kSubneg, {}};
      }
      // This byte is lost, and kError then swallows the next one unseen, even an IAC.
      return {State::kError, {}};

    case State::kError:
      // A client can provoke this at will, byte after byte.
      if (diagnostics_) errorLine_("fsm error state");
      reset();
      return {State::kData, {}};
  }
  return {State::kData, {}};
}

std::error_code TelnetFSM::Feed(std::span<const uint8_t> chunk, MessageWriter& sink) {
  for (uint8_t b : chunk) {
    Step s = nextState(b, sink);
    if (s.err) return s.err;  // the rest of the chunk is dropped; the state stays as it was
    state_ = s.next;
  }
  return {};
}

void TelnetFSM::Run() {
  if (conn_ == nullptr || ws_ == nullptr) return;
  for (;;) {
    // A fresh buffer per read: the bytes never outlive the chunk they came in.
    std::vector<uint8_t> chunk(kReadSize);
    Conn::ReadResult r = conn_->Read(chunk);
    // Keeps the span inside the buffer should a stream report more than it was offered.
    if (r.n > chunk.size()) r.n = chunk.size();
    if (r.n > 0) {
      std::span<const uint8_t> got(chunk.data(), r.n);
      if (diagnostics_) KLOG_V(4, "read {} bytes from connection. dump:\n{}", r.n, pkg::kit::HexDump(got));
      (void)Feed(got, *ws_);  // a failed write is not the filter's to report
    }
    if (diagnostics_) KLOG_V(4, "done...");
    // Checked after the bytes are fed, since a read may bring both. A read with neither bytes nor
    // an error just loops.
    if (r.ec) {
      if (diagnostics_ && !quiet_read_error(r.ec)) pkg::kit::log::Error("{}", r.ec.message());
      break;
    }
  }
  if (diagnostics_) KLOG_V(3, "Telnet FSM closed");
}

}  // namespace pkg::telnetfsm
