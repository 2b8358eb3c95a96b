/*
 * Checks the websocket frame codec on bytes in memory, without sockets: header encoding and
 * parsing, masking, and the decoder that turns a byte stream into messages. Frame builds wire
 * bytes with the real encoder, Feed copies them into the decoder's own buffer through Prepare and
 * Commit, and Drain calls Next until it returns something other than a message. The malformed
 * headers are written out by hand, since the encoder's output wouldn't serve there. A decoder is
 * created for the server or the client role, which decides whether incoming frames must be masked.
 */
#include "pkg/net/ws_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pkg::net::ws {
namespace {

// The payload is masked in a copy, so callers can pass literals. The key is set in the header even
// for unmasked frames, where the encoder leaves it out.
std::string Frame(Opcode op, bool fin, std::string_view payload, bool masked, std::uint32_t key = 0x37fa213d) {
  FrameHeader h;
  h.fin = fin;
  h.opcode = op;
  h.masked = masked;
  h.mask_key = key;
  h.payload_len = payload.size();
  std::uint8_t hdr[kMaxFrameHeader];
  std::size_t n = EncodeFrameHeader(h, hdr);
  std::string out(reinterpret_cast<char*>(hdr), n);
  std::string p(payload);
  if (masked) ApplyMask(reinterpret_cast<std::uint8_t*>(p.data()), p.size(), key);
  return out + p;
}

// Prepare may offer more room than asked for, so Commit gets the number of bytes really written.
// The ASSERT leaves this helper only; the calling test goes on.
void Feed(MessageDecoder& d, std::string_view bytes) {
  std::size_t avail = 0;
  auto* p = d.Prepare(bytes.size(), avail);
  ASSERT_GE(avail, bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  d.Commit(bytes.size());
}

// Holds its own strings, so results can be kept while the decoder moves on and reuses its buffer,
// and whole lists can be compared with ==.
struct Got {
  MessageType type;
  std::string payload;
  std::uint16_t code;
  std::string reason;
  bool operator==(const Got&) const = default;
};

// Drains every complete message.
std::vector<Got> Drain(MessageDecoder& d, MessageDecoder::Status* last = nullptr) {
  std::vector<Got> out;
  for (;;) {
    DecodedMessage m;
    auto st = d.Next(m);
    // The value left in `last` is the status that ended the loop, which tells a decoder that wants
    // more bytes from one that failed.
    if (last) *last = st;
    if (st != MessageDecoder::Status::kMessage) return out;
    out.push_back({m.type, std::string(m.payload), m.close_code, std::string(m.close_reason)});
  }
}

TEST(WsFrameHeader, LengthEncodingsRoundTrip) {
  // 7-bit, 16-bit and 64-bit lengths at their edges, masked and not.
  for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 40)}) {
    for (bool masked : {false, true}) {
      FrameHeader h;
      h.opcode = Opcode::kBinary;
      // Varies fin along with the length: it is false for the odd lengths 125 and 65535 and true
      // for the others.
      h.fin = len % 2 == 0;
      h.masked = masked;
      h.mask_key = 0x01020304;
      h.payload_len = len;
      std::uint8_t buf[kMaxFrameHeader];
      std::size_t n = EncodeFrameHeader(h, buf);
      // For example, 126 bytes masked take 2 + 2 + 4 = 8 header bytes, and 65536 masked take 2 + 8
      // + 4 = 14.
      std::size_t expect = 2 + (len < 126 ? 0 : len <= 0xFFFF ? 2 : 8) + (masked ? 4 : 0);
      EXPECT_EQ(n, expect) << len;
      FrameHeader back;
      std::size_t hl = 0;
      // The parser sees the header alone, so a length of 2^40 can be tested without any payload.
      ASSERT_EQ(ParseFrameHeader(buf, n, back, hl, nullptr), HeaderParse::kOk);
      EXPECT_EQ(hl, n);
      EXPECT_EQ(back.payload_len, len);
      EXPECT_EQ(back.masked, masked);
      EXPECT_EQ(back.fin, h.fin);
      if (masked) {
        EXPECT_EQ(back.mask_key, 0x01020304u);
      }
      // Every shorter prefix asks for more.
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(ParseFrameHeader(buf, k, back, hl, nullptr), HeaderParse::kNeedMore) << k;
      }
    }
  }
}

TEST(WsFrameHeader, RejectsMalformedHeaders) {
  // In the rows, 0xC2 is a binary frame with a reserved bit, 0x83 and 0x8B carry opcodes 3 and 11,
  // 0x09 is a ping without fin, and 0x89 0x7E is a ping whose length of 126 needs the 16-bit form.
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* why;
  } cases[] = {
      {{0xC2, 0x00}, "reserved bits set"},
      {{0x83, 0x00}, "unknown opcode"},
      {{0x8B, 0x00}, "unknown opcode"},
      {{0x09, 0x00}, "fragmented control frame"},
      {{0x89, 0x7E, 0x00, 0x7E}, "control frame too long"},
      {{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, "payload length has its top bit set"},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    std::size_t hl = 0;
    const char* why = nullptr;
    EXPECT_EQ(ParseFrameHeader(c.bytes.data(), c.bytes.size(), h, hl, &why), HeaderParse::kError) << c.why;
    EXPECT_STREQ(why, c.why);
  }
}

TEST(WsMask, MaskingAtAnyOffsetMatchesBytewiseXor) {
  // A fixed seed keeps the data the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(1000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::uint32_t key = 0xA1B2C3D4;
  // The key's bytes in the order they apply to the payload, highest first.
  const std::uint8_t k[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  // The offset says where in the payload the data starts, so a payload can be masked in pieces.
  // Offset 5 is past one full turn of the key: its first byte is combined with k[1], 0xB2.
  for (std::size_t offset : {0u, 1u, 2u, 3u, 5u}) {
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
      auto copy = data;
      ApplyMask(copy.data(), len, key, offset);
      for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(copy[i], data[i] ^ k[(offset + i) % 4]) << offset << "/" << i;
      // The bytes behind len must stay as they were, which would catch a masking step that works
      // in larger units and runs over the end.
      for (std::size_t i = len; i < copy.size(); ++i) ASSERT_EQ(copy[i], data[i]);
    }
  }
}

TEST(WsDecoder, TextIsRawBytesAndNeverValidated) {
  MessageDecoder d(/*role_server=*/true);
  const std::string bad_utf8("\xff\xfe\x80\xc3\x28\x00\x1d", 7);
  Feed(d, Frame(Opcode::kText, true, bad_utf8, true));
  auto got = Drain(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, MessageType::kText);
  EXPECT_EQ(got[0].payload, bad_utf8);
}

TEST(WsDecoder, JoinsFragmentsAndPassesControlFramesBetweenThem) {
  MessageDecoder d(/*role_server=*/false);
  std::string wire = Frame(Opcode::kBinary, false, "abc", false) + Frame(Opcode::kPing, true, "deadbeef", false) +
                     Frame(Opcode::kContinuation, false, "", false) + Frame(Opcode::kContinuation, true, "defg", false) +
                     Frame(Opcode::kText, true, "next", false);
  Feed(d, wire);
  auto got = Drain(d);
  // The ping comes first because the binary message is complete only with its last fragment, which
  // arrives later. The empty fragment leaves no trace.
  std::vector<Got> want = {{MessageType::kPing, "deadbeef", 0, ""},
                           {MessageType::kBinary, "abcdefg", 0, ""},
                           {MessageType::kText, "next", 0, ""}};
  EXPECT_EQ(got, want);
}

TEST(WsDecoder, ByteAtATimeGivesTheSameMessages) {
  std::string big(70000, 'x');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats, and shifted or
  // lost bytes show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // Each frame has a different key, so a key or mask position carried over from the frame before
  // would garble the payload.
  std::string wire = Frame(Opcode::kText, false, "he", true, 1) + Frame(Opcode::kContinuation, true, "llo", true, 2) +
                     Frame(Opcode::kBinary, true, big, true, 3) + Frame(Opcode::kPong, true, "p", true, 4) +
                     Frame(Opcode::kClose, true, ClosePayload(1001, "going"), true, 5);
  MessageDecoder d(true);
  std::vector<Got> got;
  for (char c : wire) {
    Feed(d, std::string_view(&c, 1));
    auto part = Drain(d);
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Got{MessageType::kText, "hello", 0, ""}));
  EXPECT_EQ(got[1].payload, big);
  EXPECT_EQ(got[2], (Got{MessageType::kPong, "p", 0, ""}));
  EXPECT_EQ(got[3].type, MessageType::kClose);
  EXPECT_EQ(got[3].code, 1001);
  EXPECT_EQ(got[3].reason, "going");
}

TEST(WsDecoder, CloseFrameCodes) {
  // An empty payload is legal and is reported as kNoStatus, yet the same kind of reserved code is
  // refused when it is sent. One byte is refused because a code takes two.
  struct Case {
    std::string payload;
    bool ok;
    std::uint16_t code;
  } cases[] = {
      {"", true, close_code::kNoStatus},
      {ClosePayload(1000, ""), true, 1000},
      {ClosePayload(1013, "pcapmux shutdown"), true, 1013},
      {ClosePayload(4000, "app"), true, 4000},
      {std::string("\x03", 1), false, 0},          // one byte
      {ClosePayload(1005, ""), false, 0},          // reserved, never on the wire
      {ClosePayload(999, ""), false, 0},
      {ClosePayload(5000, ""), false, 0},
  };
  for (const auto& c : cases) {
    MessageDecoder d(false);
    Feed(d, Frame(Opcode::kClose, true, c.payload, false));
    MessageDecoder::Status st;
    auto got = Drain(d, &st);
    if (c.ok) {
      ASSERT_EQ(got.size(), 1u) << c.code;
      EXPECT_EQ(got[0].code, c.code);
    } else {
      EXPECT_EQ(st, MessageDecoder::Status::kError);
      EXPECT_EQ(d.error_code(), close_code::kProtocolError);
    }
  }
}

TEST(WsDecoder, ProtocolViolationsEndTheDecoder) {
  struct Case {
    const char* name;
    bool server;
    std::string wire;
    std::uint16_t code;
  } cases[] = {
      {"unmasked client frame", true, Frame(Opcode::kText, true, "x", false), close_code::kProtocolError},
      {"masked server frame", false, Frame(Opcode::kText, true, "x", true), close_code::kProtocolError},
      {"continuation first", false, Frame(Opcode::kContinuation, true, "x", false), close_code::kProtocolError},
      {"message inside message", false,
       Frame(Opcode::kText, false, "a", false) + Frame(Opcode::kBinary, true, "b", false), close_code::kProtocolError},
  };
  for (const auto& c : cases) {
    MessageDecoder d(c.server);
    Feed(d, c.wire);
    MessageDecoder::Status st;
    Drain(d, &st);
    EXPECT_EQ(st, MessageDecoder::Status::kError) << c.name;
    EXPECT_EQ(d.error_code(), c.code) << c.name;
    // Dead for good, whatever follows.
    Feed(d, Frame(Opcode::kText, true, "ok", c.server));
    Drain(d, &st);
    EXPECT_EQ(st, MessageDecoder::Status::kError) << c.name;
  }
}

TEST(WsDecoder, SizeLimitCountsJoinedFragmentsAndZeroMeansNone) {
  {
    MessageDecoder d(false, 10);
    // Exactly the limit of 10 bytes still passes.
    Feed(d, Frame(Opcode::kBinary, true, std::string(10, 'a'), false));
    EXPECT_EQ(Drain(d).size(), 1u);
    // Neither fragment is over the limit, but joined they make 6 + 5 = 11 bytes.
    Feed(d, Frame(Opcode::kBinary, false, std::string(6, 'a'), false) +
                Frame(Opcode::kContinuation, true, std::string(5, 'b'), false));
    MessageDecoder::Status st;
    Drain(d, &st);
    EXPECT_EQ(st, MessageDecoder::Status::kError);
    EXPECT_EQ(d.error_code(), close_code::kTooBig);
  }
  {
    MessageDecoder d(false, 0);
    std::string big(1 << 20, 'z');
    Feed(d, Frame(Opcode::kBinary, true, big, false));
    auto got = Drain(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), big.size());
  }
}

TEST(WsDecoder, BufferDoesNotGrowAheadOfReceivedBytes) {
  // A header that announces 2^40 bytes must not make the decoder allocate them up front.
  MessageDecoder d(false);
  FrameHeader h;
  h.opcode = Opcode::kBinary;
  h.payload_len = 1ull << 40;
  std::uint8_t hdr[kMaxFrameHeader];
  std::size_t n = EncodeFrameHeader(h, hdr);
  Feed(d, std::string_view(reinterpret_cast<char*>(hdr), n));
  DecodedMessage m;
  EXPECT_EQ(d.Next(m), MessageDecoder::Status::kNeedMore);
  std::size_t avail = 0;
  // Asks for a single byte to see how much room the decoder offers: at most 4 MiB, whatever length
  // was announced.
  d.Prepare(1, avail);
  EXPECT_LE(avail, std::size_t{4} << 20);
}

// The buffer can be given back only while nothing in it is needed: not with half a frame,
// not between the fragments of a message; after it, decoding carries on with a fresh buffer.
TEST(WsDecoder, ReleaseOnlyWhenNothingIsBuffered) {
  MessageDecoder d(false);
  DecodedMessage m;
  const std::string whole = Frame(Opcode::kBinary, true, "abcdef", false);
  // Four of the eight bytes: the two-byte header and "ab". Release must then do nothing, or the
  // rest fed below could not complete the message.
  Feed(d, std::string_view(whole).substr(0, 4));  // half a frame
  EXPECT_FALSE(d.idle());
  d.Release();
  EXPECT_GT(d.capacity(), 0u);
  Feed(d, std::string_view(whole).substr(4));
  ASSERT_EQ(d.Next(m), MessageDecoder::Status::kMessage);
  EXPECT_EQ(m.payload, "abcdef");
  // The decoder is asked once more after the message, and idle() is expected once that call has
  // found nothing left.
  EXPECT_EQ(d.Next(m), MessageDecoder::Status::kNeedMore);
  EXPECT_TRUE(d.idle());
  d.Release();
  EXPECT_EQ(d.capacity(), 0u);

  Feed(d, Frame(Opcode::kText, false, "first ", false));  // a message in fragments
  EXPECT_EQ(d.Next(m), MessageDecoder::Status::kNeedMore);
  // No partial frame is pending here, but "first " is still needed for the message, so the decoder
  // isn't idle and the Release below must keep it.
  EXPECT_FALSE(d.idle());
  d.Release();
  Feed(d, Frame(Opcode::kContinuation, true, "second", false));
  ASSERT_EQ(d.Next(m), MessageDecoder::Status::kMessage);
  EXPECT_EQ(m.payload, "first second");
  EXPECT_EQ(d.Next(m), MessageDecoder::Status::kNeedMore);
  d.Release();
  EXPECT_EQ(d.capacity(), 0u);
}

}  // namespace
}  // namespace pkg::net::ws
