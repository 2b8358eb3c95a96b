/*
 * Feeds scripted byte chunks to the filter and checks the messages, the final state, the buffer
 * and the log lines. One table of cases goes through Run with a scripted connection and a
 * recording writer; its cases without write failures are then cut up anew and pushed through Feed,
 * which ties both forms to the same expectations. Separate tests cover failed writes, silence
 * without diagnostics, rate-limited lines and the buffer cap. Tests that raise the log verbosity
 * put it back to 0 for those that follow.
 */
#include "pkg/telnetfsm/telnetfsm.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "pkg/kit/log.h"

namespace pkg::telnetfsm {
namespace {

using Bytes = std::vector<uint8_t>;
namespace klog = pkg::kit::log;

// Takes ints so that values above 127 and character literals can stand in one list without
// narrowing errors; the cast keeps the low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Delivers one chunk per read, then the closing error (with the last chunk when asked).
class ChunkConn : public Conn {
 public:
  ChunkConn(std::vector<Bytes> chunks, std::error_code end, bool end_with_last)
      : chunks_(chunks.begin(), chunks.end()), end_(end), end_with_last_(end_with_last) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    ++reads;
    // Once the chunks are used up, further reads give the closing error with no bytes. An empty
    // script therefore ends on its first read.
    if (chunks_.empty()) return {0, end_};
    Bytes c = std::move(chunks_.front());
    chunks_.pop_front();
    // A chunk must fit the reader's buffer, 4096 bytes under Run. The expectation only records a
    // failure and does not stop the copy below.
    EXPECT_LE(c.size(), buf.size());
    std::copy(c.begin(), c.end(), buf.begin());
    ReadResult r{c.size(), {}};
    // Tested after the pop, so an empty queue means this was the last chunk, and its bytes and the
    // error arrive together.
    if (chunks_.empty() && end_with_last_) r.ec = end_;
    return r;
  }
  // Counts the reads that return the closing error as well.
  int reads = 0;

 private:
  std::deque<Bytes> chunks_;
  std::error_code end_;
  bool end_with_last_;
};

// Records every text message; the writes whose 1-based index is in fail_at fail.
class RecordingWriter : public MessageWriter {
 public:
  explicit RecordingWriter(std::set<int> fail_at) : fail_at_(std::move(fail_at)) {}
  std::error_code WriteText(std::span<const uint8_t> p) override {
    // Failed attempts are counted but not recorded. With {2} and the chunks "abc" and "de", a is
    // attempt 1, b fails as 2, c is not tried, and d and e are 3 and 4.
    ++attempts;
    if (fail_at_.count(attempts)) return std::make_error_code(std::errc::broken_pipe);
    messages.emplace_back(p.begin(), p.end());
    return {};
  }
  int attempts = 0;
  std::vector<Bytes> messages;

 private:
  std::set<int> fail_at_;
};

// The table uses designated initializers, which must follow the order of these fields, so moving a
// field breaks the cases that name it.
struct Case {
  std::string name;
  std::vector<Bytes> chunks;
  std::vector<Bytes> want_messages;
  State want_state = State::kData;
  // The error-state line shows at 0, option lines need 3 and dumps need 4.
  int verbosity = 0;
  std::vector<std::string> want_logs = {};  // each must appear in some line
  std::vector<std::string> no_logs = {};    // none may appear in any line
  std::set<int> fail_writes = {};
  std::error_code end = ReadErr::kEof;
  bool end_with_last = false;
};

// Lets the test framework print a failing parameter by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class TelnetFSMTable : public ::testing::TestWithParam<Case> {};

TEST_P(TelnetFSMTable, FiltersTheClientStream) {
  const Case& c = GetParam();
  // Set up before the filter exists, so lines from the whole run are caught.
  klog::Capture cap;
  klog::SetVerbosity(c.verbosity);
  ChunkConn conn(c.chunks, c.end, c.end_with_last);
  RecordingWriter ws(c.fail_writes);
  TelnetFSM fsm(conn, ws);
  ASSERT_EQ(fsm.state(), State::kData);
  fsm.Run();
  klog::SetVerbosity(0);

  EXPECT_EQ(ws.messages, c.want_messages);
  EXPECT_EQ(fsm.state(), c.want_state);
  // A stream may end inside a command, whose bytes then rightly stay buffered. An empty buffer is
  // required only back in the data state.
  if (fsm.state() == State::kData) {
    EXPECT_TRUE(fsm.buffer().empty());
  }
  for (const auto& l : c.want_logs) EXPECT_TRUE(cap.contains(l)) << "missing log: " << l;
  for (const auto& l : c.no_logs) EXPECT_FALSE(cap.contains(l)) << "unexpected log: " << l;
}

const Bytes kFF = B({0xff});

// Both suites draw on this one list, so a new case is tested through Run and, if it has no failing
// writes, through Feed as well.
const std::vector<Case>& Cases() {
  // In the broken subnegotiation ff fa 01 ff 41 42 43, 41 follows IAC but is neither SE nor IAC,
  // so it leads to the error state. 42 is spent leaving that state, which is when the line is
  // logged, and 43 arrives as C. A stream that stops after 41 therefore ends in kError with no
  // line logged.
  static const std::vector<Case> cases = {
        Case{.name = "PlainDataOneMessagePerByte",
             .chunks = {S("ab")},
             .want_messages = {S("a"), S("b")}},
        Case{.name = "ControlBytesPassUnchanged",
             .chunks = {B({'\r', '\n', 0x00, 0x1d, 0xfe})},
             .want_messages = {B({'\r'}), B({'\n'}), B({0}), B({0x1d}), B({0xfe})}},
        Case{.name = "EscapedIACIsOneDataByte",
             .chunks = {B({0xff, 0xff})},
             .want_messages = {kFF}},
        Case{.name = "WillIsSwallowedAndLogged",
             .chunks = {B({'x', 0xff, 0xfb, 0x01, 'y'})},
             .want_messages = {S("x"), S("y")},
             .verbosity = 3,
             .want_logs = {"option: 251/1"}},
        Case{.name = "WontDoDontAreSwallowed",
             .chunks = {B({0xff, 0xfc, 0x03, 0xff, 0xfd, 0x00, 0xff, 0xfe, 0x18})},
             .want_messages = {},
             .verbosity = 3,
             .want_logs = {"option: 252/3", "option: 253/0", "option: 254/24"}},
        Case{.name = "OptionLineNeedsVerbosityThree",
             .chunks = {B({0xff, 0xfb, 0x01})},
             .want_messages = {},
             .verbosity = 2,
             .no_logs = {"option:"}},
        Case{.name = "NegotiationSplitAcrossReads",
             .chunks = {B({'a', 0xff}), B({0xfb, 0x03, 'b'})},
             .want_messages = {S("a"), S("b")},
             .verbosity = 3,
             .want_logs = {"option: 251/3"}},
        Case{.name = "StateCarriesOverAtEndOfStream",
             .chunks = {B({'a', 0xff, 0xfa, 0x18})},
             .want_messages = {S("a")},
             .want_state = State::kSubneg},
        Case{.name = "SubnegotiationSwallowedAndDumped",
             .chunks = {B({0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0})},
             .want_messages = {},
             .verbosity = 4,
             .want_logs = {"subneg dump:\n00000000  fa 18 01 f0 "}},
        Case{.name = "EscapedIACInsideSubnegotiation",
             .chunks = {B({0xff, 0xfa, 0x18, 0xff, 0xff, 0x01, 0xff, 0xf0})},
             .want_messages = {},
             .verbosity = 4,
             .want_logs = {"subneg dump:\n00000000  fa 18 ff 01 f0 "}},
        Case{.name = "SubnegotiationSplitAcrossReads",
             .chunks = {B({0xff, 0xfa, 0x18}), B({'A', 'B', 0xff}), B({0xf0, 'z'})},
             .want_messages = {S("z")},
             .verbosity = 4,
             .want_logs = {"subneg dump:\n00000000  fa 18 41 42 f0 "}},
        Case{.name = "OtherCommandsDroppedWithoutTrace",
             .chunks = {B({0xff, 0xf1, 'a', 0xff, 0xf4, 0xff, 0xf0})},
             .want_messages = {S("a")},
             .verbosity = 3,
             .no_logs = {"dump", "option", "error"}},
        Case{.name = "OtherCommandDumpedAtVerbosityFour",
             .chunks = {B({0xff, 0xf4})},
             .want_messages = {},
             .verbosity = 4,
             .want_logs = {"neg dump:\n00000000  f4 "}},
        Case{.name = "BrokenSubnegotiationCostsTwoBytes",
             .chunks = {B({0xff, 0xfa, 0x01, 0xff, 0x41, 0x42, 0x43})},
             .want_messages = {S("C")},
             .want_logs = {"fsm error state"}},
        Case{.name = "ErrorStateAcrossReads",
             .chunks = {B({0xff, 0xfa, 0x01, 0xff, 0x41}), B({0x42, 0x43})},
             .want_messages = {S("C")},
             .want_logs = {"fsm error state"}},
        Case{.name = "StreamEndingInErrorState",
             .chunks = {B({0xff, 0xfa, 0x01, 0xff, 0x41})},
             .want_messages = {},
             .want_state = State::kError,
             .no_logs = {"fsm error state"}},
        Case{.name = "AfterErrorNextOptionShowsItsOwnCommand",
             .chunks = {B({0xff, 0xfa, 0x01, 0x02, 0xff, 0x41, 0x42, 0xff, 0xfd, 0x01})},
             .want_messages = {},
             .verbosity = 3,
             .want_logs = {"fsm error state", "option: 253/1"},
             .no_logs = {"option: 250/"}},
        Case{.name = "WriteFailureDropsRestOfChunk",
             .chunks = {S("abc"), S("de")},
             .want_messages = {S("a"), S("d"), S("e")},
             .fail_writes = {2}},
        Case{.name = "WriteFailureKeepsStateOfFailedByte",
             // The escaped 255 fails: the filter stays in the command state and the rest of the
             // chunk ('a') is lost, so the next chunk's WILL is read as a negotiation.
             .chunks = {B({0xff, 0xff, 'a'}), B({0xfb, 0x01, 'b'})},
             .want_messages = {S("b")},
             .verbosity = 3,
             .want_logs = {"option: 251/1"},
             .fail_writes = {1}},
        Case{.name = "EveryWriteFailingReadsToEnd",
             .chunks = {S("abc"), S("def")},
             .want_messages = {},
             .no_logs = {"error"},
             .fail_writes = {1, 2}},
        Case{.name = "BytesWithTheFinalErrorAreHandled",
             .chunks = {S("hi")},
             .want_messages = {S("h"), S("i")},
             .end_with_last = true},
        Case{.name = "EndOfInputIsQuiet",
             .chunks = {},
             .want_messages = {},
             .verbosity = 3,
             .want_logs = {"Telnet FSM closed"},
             .no_logs = {"EOF"}},
        Case{.name = "ClosedConnectionIsQuiet",
             .chunks = {S("x")},
             .want_messages = {S("x")},
             .verbosity = 3,
             .want_logs = {"Telnet FSM closed"},
             .no_logs = {"closed network connection"},
             .end = ReadErr::kClosed},
        Case{.name = "OtherReadErrorIsLogged",
             .chunks = {},
             .want_messages = {},
             .want_logs = {"Connection reset by peer"},
             .end = std::make_error_code(std::errc::connection_reset)}};
  return cases;
}

// The name becomes part of the test's name, so case names must be unique and hold only letters,
// digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Bytes, TelnetFSMTable, ::testing::ValuesIn(Cases()), CaseName);

// A failed write drops the rest of its chunk, so there the cuts matter by design.
std::vector<Case> CasesWithoutWriteFailures() {
  std::vector<Case> out;
  for (const auto& c : Cases()) {
    // Recutting a case with failing writes would change which bytes are lost, and its expected
    // messages would no longer hold.
    if (c.fail_writes.empty()) out.push_back(c);
  }
  return out;
}

// A suite of its own, since a second test on TelnetFSMTable would also run for the write-failure
// cases.
class FeedChunking : public ::testing::TestWithParam<Case> {};
INSTANTIATE_TEST_SUITE_P(Bytes, FeedChunking, ::testing::ValuesIn(CasesWithoutWriteFailures()), CaseName);

// The push form must filter exactly as Run does however the stream is cut: every case of the
// table without write failures, fed whole, one byte at a time and split at every point.
TEST_P(FeedChunking, FeedGivesTheSameMessagesAndStateAsRun) {
  const Case& c = GetParam();
  Bytes all;
  // The table's own cuts are undone first, so that the new ones start from the plain stream.
  for (const auto& chunk : c.chunks) all.insert(all.end(), chunk.begin(), chunk.end());

  std::vector<std::vector<Bytes>> cuts;
  cuts.push_back({all});
  std::vector<Bytes> single;
  // The braces make a vector holding the one byte b, not a vector of b zeros.
  for (uint8_t b : all) single.push_back({b});
  cuts.push_back(single);
  // Starts at 1 and stops before the end, so neither half is empty. Five bytes give four splits,
  // six ways of cutting with the two above; an empty stream adds no split.
  for (size_t at = 1; at < all.size(); ++at)
    cuts.push_back({Bytes(all.begin(), all.begin() + static_cast<long>(at)), Bytes(all.begin() + static_cast<long>(at), all.end())});

  for (const auto& pieces : cuts) {
    // A new writer and filter for each way of cutting, so no state leaks from one into the next.
    RecordingWriter ws({});
    TelnetFSM fsm(Options{.diagnostics = false});
    // An error code converts to false when there is no error, so this expects success.
    for (const auto& p : pieces) EXPECT_FALSE(fsm.Feed(p, ws));
    EXPECT_EQ(ws.messages, c.want_messages) << pieces.size() << " pieces";
    EXPECT_EQ(fsm.state(), c.want_state) << pieces.size() << " pieces";
    if (fsm.state() == State::kData) {
      EXPECT_TRUE(fsm.buffer().empty());
    }
  }
}

TEST(TelnetFSM, FeedStopsAtTheFailedWriteAndKeepsTheStateBeforeIt) {
  // The second write attempt fails, and that is the b of the next call.
  RecordingWriter ws({2});
  TelnetFSM fsm(Options{.diagnostics = false});
  EXPECT_FALSE(fsm.Feed(S("a"), ws));
  // 'b' fails: 'c' is dropped, the escaped 255 that follows in the next chunk still arrives.
  EXPECT_EQ(fsm.Feed(S("bc"), ws), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(fsm.state(), State::kData);
  // A lone 255 writes nothing and leaves the filter waiting in the command state. The 255 that
  // opens the next chunk completes the escape.
  EXPECT_FALSE(fsm.Feed(B({0xff}), ws));
  EXPECT_EQ(fsm.state(), State::kCommand);
  EXPECT_FALSE(fsm.Feed(B({0xff, 'd'}), ws));
  EXPECT_EQ(ws.messages, (std::vector<Bytes>{S("a"), kFF, S("d")}));
}

// Without diagnostics the filter writes nothing, not even for what a client does wrong.
TEST(TelnetFSM, WithoutDiagnosticsNothingIsLogged) {
  klog::Capture cap;
  // At the highest verbosity used by the filter, silence can only come from the diagnostics
  // switch.
  klog::SetVerbosity(4);
  {
    // The inner scope destroys the filter before the log is checked, because its destructor can
    // write lines too.
    RecordingWriter ws({});
    TelnetFSM fsm(Options{.diagnostics = false});
    // An option, a plain command, a complete subnegotiation and a broken one, which together pass
    // through the logging branches for options, dumps and the error state.
    Bytes in = B({0xff, 0xfb, 0x01, 0xff, 0xf4, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0, 0xff, 0xfa, 0x01, 0xff, 0x41, 0x42});
    in.push_back(0xff);
    in.push_back(0xfa);
    // 250 takes the first place in the buffer, so 4095 of these bytes fit, the next one trips the
    // cap and the last ten are ignored.
    in.insert(in.end(), kMaxSubnegotiation + 10, 'x');
    in.insert(in.end(), {0xff, 0xf0, 'z'});
    EXPECT_FALSE(fsm.Feed(in, ws));
    EXPECT_EQ(ws.messages, (std::vector<Bytes>{S("z")}));
  }
  klog::SetVerbosity(0);
  // The streamed text is evaluated only when the check fails, so front is not called on an empty
  // list.
  EXPECT_TRUE(cap.lines().empty()) << cap.lines().front().text;
}

// A client that provokes the error state byte after byte gets one line a second and a count.
TEST(TelnetFSM, ErrorStateFloodWritesOneLineAndACount) {
  klog::Capture cap;
  {
    // The count of held-back lines comes out when the filter is destroyed, hence the scope around
    // it.
    RecordingWriter ws({});
    TelnetFSM fsm;
    Bytes in;
    // Each group of six bytes enters the error state at 41 and leaves it at 42, so the loop asks
    // for 1000 lines.
    for (int i = 0; i < 1000; ++i) in.insert(in.end(), {0xff, 0xfa, 0x01, 0xff, 0x41, 0x42});
    EXPECT_FALSE(fsm.Feed(in, ws));
  }
  int lines = 0;
  for (const auto& l : cap.lines()) {
    if (l.text.find("fsm error state") != std::string::npos) ++lines;
  }
  // Allows more than one, as the loop may run across the limiter's interval and the destructor
  // adds a line for the count.
  EXPECT_LE(lines, 3);
  EXPECT_TRUE(cap.contains("more)"));
}

// The push form under a client that sends 1 MiB of one subnegotiation in socket-sized chunks:
// the buffer stays within the cap after every chunk, and data after IAC SE still arrives.
TEST(TelnetFSM, FeedKeepsAnUnterminatedSubnegotiationWithinTheCap) {
  RecordingWriter ws({});
  TelnetFSM fsm(Options{.diagnostics = false});
  // Leaves the subnegotiation open with two bytes stored, 250 and 24.
  EXPECT_FALSE(fsm.Feed(B({0xff, 0xfa, 0x18}), ws));
  const Bytes chunk(4096, 'x');
  size_t peak = 0;
  // 1 MiB in chunks of 4096 bytes makes 256 rounds. The first already passes the cap, because 2 +
  // 4096 is more than 4096.
  for (size_t sent = 0; sent < (size_t{1} << 20); sent += chunk.size()) {
    EXPECT_FALSE(fsm.Feed(chunk, ws));
    peak = std::max(peak, fsm.buffer().size());
  }
  // Dropping must still watch for IAC SE, otherwise the k after it would be swallowed as well.
  EXPECT_FALSE(fsm.Feed(B({0xff, 0xf0, 'k'}), ws));
  EXPECT_LE(peak, kMaxSubnegotiation);
  EXPECT_EQ(ws.messages, (std::vector<Bytes>{S("k")}));
  EXPECT_TRUE(fsm.buffer().empty());
}

TEST(TelnetFSM, ReadLinesDumpTheChunkAtVerbosityFour) {
  klog::Capture cap;
  klog::SetVerbosity(4);
  ChunkConn conn({S("abcdefghijklmnopq")}, ReadErr::kEof, false);
  RecordingWriter ws({});
  TelnetFSM(conn, ws).Run();
  klog::SetVerbosity(0);
  // The dump has 16 bytes a row, so the 17th starts a second row at offset 10 in hexadecimal.
  EXPECT_TRUE(cap.contains(
      "read 17 bytes from connection. dump:\n"
      "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
      "00000010  71                                                |q|\n"));
  EXPECT_TRUE(cap.contains("done..."));
  // One read brings the chunk and the second brings the end of the stream.
  EXPECT_EQ(conn.reads, 2);
}

TEST(TelnetFSM, PreambleIsTheTwelveNegotiationBytes) {
  EXPECT_EQ(Bytes(kPreamble.begin(), kPreamble.end()),
            B({0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03, 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00}));
}

// A client that never ends its subnegotiation must not grow the buffer past the cap; the oversized
// subnegotiation is dropped whole and data after its IAC SE flows again.
TEST(TelnetFSM, OversizedSubnegotiationIsDroppedAndFilteringGoesOn) {
  klog::Capture cap;
  std::vector<Bytes> chunks;
  chunks.push_back(B({0xff, 0xfa, 0x18}));
  size_t peak = 0;
  // 4000 bytes fit into one read. The first of these chunks fills the buffer to 4002 bytes; in the
  // second, 94 more fit and the 95th trips the cap.
  for (int i = 0; i < 8; ++i) chunks.push_back(Bytes(4000, 'x'));
  // The first pair is an escaped 255 inside the dropped subnegotiation and must not end it; the
  // pair ff f0 does.
  chunks.push_back(B({0xff, 0xff, 0xff, 0xf0, 'o', 'k'}));
  // The next subnegotiation is swallowed as usual.
  chunks.push_back(B({0xff, 0xfa, 0x18, 'q', 0xff, 0xf0, '!'}));

  // Track the buffer size between reads through a conn that looks at the filter.
  struct PeekConn : ChunkConn {
    using ChunkConn::ChunkConn;
    // Null at first, since the filter's constructor needs this connection and so must come after
    // it.
    const TelnetFSM* fsm = nullptr;
    size_t* peak = nullptr;
    ReadResult Read(std::span<uint8_t> buf) override {
      // Looks before reading, so it sees what the previous chunk left behind. The read that
      // returns the end covers the last chunk.
      if (fsm) *peak = std::max(*peak, fsm->buffer().size());
      return ChunkConn::Read(buf);
    }
  } conn(chunks, ReadErr::kEof, false);
  RecordingWriter ws({});
  TelnetFSM fsm(conn, ws);
  // Connected before Run, or the peak would stay 0 and the check on it would prove nothing.
  conn.fsm = &fsm;
  conn.peak = &peak;
  fsm.Run();

  EXPECT_LE(peak, kMaxSubnegotiation);
  // The q belongs to the second subnegotiation and must be missing here. The ! shows that the
  // overflow flag was cleared and filtering went on.
  EXPECT_EQ(ws.messages, (std::vector<Bytes>{S("o"), S("k"), S("!")}));
  EXPECT_EQ(fsm.state(), State::kData);
  EXPECT_TRUE(fsm.buffer().empty());
  EXPECT_TRUE(cap.contains("subnegotiation longer than 4096 bytes dropped"));

}

}  // namespace
}  // namespace pkg::telnetfsm
