// Feeds arbitrary client bytes through the telnet filter. The first input byte picks the read
// sizes and which websocket writes fail, so negotiations split across reads and write failures
// mid-chunk are explored as well. The same input then goes through the push form (Feed) with
// the same cuts and failures, and, without failures, byte by byte: all must agree with Run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/telnetfsm/telnetfsm.h"

namespace {

using pkg::telnetfsm::Conn;

size_t ReadSize(uint8_t shape, size_t read) { return 1 + (static_cast<size_t>(shape) * 7 + read * 13) % 64; }
using pkg::telnetfsm::MessageWriter;

class SliceConn : public Conn {
 public:
  SliceConn(std::span<const uint8_t> in, uint8_t shape) : in_(in), shape_(shape) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    if (in_.empty()) return {0, pkg::telnetfsm::ReadErr::kEof};
    size_t want = ReadSize(shape_, reads_++);
    size_t n = std::min({want, in_.size(), buf.size()});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return {n, {}};
  }

 private:
  std::span<const uint8_t> in_;
  uint8_t shape_;
  size_t reads_ = 0;
};

class CountingWriter : public MessageWriter {
 public:
  explicit CountingWriter(uint8_t fail_every) : fail_every_(fail_every) {}
  std::error_code WriteText(std::span<const uint8_t> p) override {
    if (p.size() != 1) std::abort();  // one message per data byte
    ++attempts_;
    if (fail_every_ >= 2 && attempts_ % fail_every_ == 0)
      return std::make_error_code(std::errc::broken_pipe);
    out.push_back(p[0]);
    return {};
  }
  std::vector<uint8_t> out;

 private:
  uint8_t fail_every_;
  size_t attempts_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t shape = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  SliceConn conn(in, shape);
  // Every fourth shape value makes some writes fail.
  CountingWriter ws(shape % 4 == 0 ? static_cast<uint8_t>(2 + shape % 5) : 0);
  pkg::telnetfsm::Options quiet{.diagnostics = false};
  pkg::telnetfsm::TelnetFSM fsm(conn, ws, quiet);
  fsm.Run();

  CountingWriter pushed(shape % 4 == 0 ? static_cast<uint8_t>(2 + shape % 5) : 0);
  pkg::telnetfsm::TelnetFSM push(quiet);
  std::span<const uint8_t> rest = in;
  for (size_t read = 0; !rest.empty(); ++read) {
    size_t n = std::min(ReadSize(shape, read), rest.size());
    (void)push.Feed(rest.first(n), pushed);
    rest = rest.subspan(n);
  }
  if (pushed.out != ws.out || push.state() != fsm.state() || push.buffer() != fsm.buffer()) std::abort();
  if (shape % 4 != 0) {
    CountingWriter bytewise(0);
    pkg::telnetfsm::TelnetFSM one(quiet);
    for (uint8_t b : in) (void)one.Feed(std::span<const uint8_t>(&b, 1), bytewise);
    if (bytewise.out != ws.out || one.state() != fsm.state() || one.buffer() != fsm.buffer()) std::abort();
  }

  if (fsm.buffer().size() > pkg::telnetfsm::kMaxSubnegotiation) std::abort();
  if (fsm.state() == pkg::telnetfsm::State::kData && !fsm.buffer().empty()) std::abort();
  if (ws.out.size() > in.size()) std::abort();
  // Without IAC and without write failures the filter is the identity.
  bool has_iac = std::find(in.begin(), in.end(), pkg::telnetfsm::kIAC) != in.end();
  if (!has_iac && shape % 4 != 0 &&
      !std::equal(in.begin(), in.end(), ws.out.begin(), ws.out.end()))
    std::abort();
  return 0;
}
