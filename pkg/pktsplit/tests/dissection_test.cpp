/*
 * Pins down the decoding of the dissector's XML: summary rows, and the field tree of one packet.
 * PsmlCutter finds packet texts in a stream of arbitrary chunks and PsmlDecodeToJSON turns one
 * such text into JSON. PsmlDocumentDecoder instead takes a whole document through Feed calls
 * closed by Finish, handing rows to a callback. DecodePacket and PacketJson cover the field tree.
 */
#include "pkg/pktsplit/dissection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkg::pktsplit {
namespace {

const std::string kRow =
    "<packet>\n<section>1</section>\n<section>0.000000</section>\n<section>10.0.0.1</section>\n"
    "<section>10.0.0.2</section>\n<section>ICMP</section>\n<section>98</section>\n"
    "<section>Echo (ping) request &lt;id=0x0001&gt;</section>\n</packet>";

TEST(PsmlRow, SevenChildrenByPositionAndEmptyKeysLeftOut) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {kRow,
       R"({"no":"1","time":"0.000000","source":"10.0.0.1","destination":"10.0.0.2","protocol":"ICMP",)"
       R"("length":"98","info":"Echo (ping) request \u003cid=0x0001\u003e"})"},
      // Tags do not matter, position does; the eighth child is ignored.
      {"<packet><a>1</a><b></b><c>s</c><d/><e>p</e><f>6</f><g>i</g><h>eight</h></packet>",
       R"({"no":"1","source":"s","protocol":"p","length":"6","info":"i"})"},
      {"<packet></packet>", "{}"},
      // Characters the web front must not see raw.
      {"<packet><a>&amp;\xe2\x80\xa8</a></packet>", R"({"no":"\u0026\u2028"})"},
  };
  for (const auto& tc : cases) {
    std::string err;
    auto json = PsmlDecodeToJSON(tc.text, err);
    ASSERT_TRUE(json) << err;
    EXPECT_EQ(*json, tc.json);
  }
}

TEST(PsmlRow, MalformedTextIsAnError) {
  // Empty text is an error, unlike an empty packet element, which gives {}. The last text declares
  // its own entity and must fail rather than yield the expanded value.
  for (std::string bad : {"<packet><section>1</packet>", "", "<packet>", "</packet><packet>",
                          "<!DOCTYPE p [<!ENTITY a \"aaaa\">]><packet><s>&a;</s></packet>"}) {
    std::string err;
    EXPECT_FALSE(PsmlDecodeToJSON(bad, err)) << bad;
    EXPECT_FALSE(err.empty());
  }
}

// Feeds `chunks` one by one and collects every packet text cut.
std::vector<std::string> Cut(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
  // One chunk can complete several packets and Next gives one per call, so the cutter is drained
  // after each Append.
  PsmlCutter c;
  std::vector<std::string> out;
  for (const auto& ch : chunks) {
    c.Append(ch);
    while (auto p = c.Next()) out.push_back(*p);
  }
  if (rest) *rest = std::string(c.rest());
  return out;
}

TEST(PsmlCutter, ChunkBoundaries) {
  const std::string a = "<packet><s>1</s></packet>", b = "<packet><s>2</s></packet>";
  const std::string head = "<?xml version=\"1.0\"?>\n<psml version=\"0\">\n<structure><section>No.</section></structure>\n\n";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> packets;
    std::string rest;
  };
  // In the second row the 12-byte prefix ends after the 1, so the first chunk opens a packet
  // without closing it. In the third the closing tag arrives as "</pack" and "et>", so a search
  // limited to the newest chunk would miss it. The last row shows that text before the first
  // packet stays buffered.
  const Case cases[] = {
      {"whole stream in one chunk", {head + a + "\n\n" + b + "\n\n</psml>\n"}, {a, b}, "</psml>\n"},
      {"packet split inside a tag", {head + a.substr(0, 12), a.substr(12) + "\n\n"}, {a}, ""},
      {"split inside the closing tag", {a.substr(0, a.size() - 3), a.substr(a.size() - 3)}, {a}, ""},
      // Only bytes already present are dropped with a packet; later ones wait harmlessly
      // before the next "<packet>".
      {"chunk ends right after </packet>", {a, "\n\n" + b, "\n\n"}, {a, b}, "\n\n"},
      {"one byte of the blank line present", {a + "\n", "\n" + b + "\n\n"}, {a, b}, ""},
      {"at most two bytes dropped", {a + "\n\nX" + b}, {"<packet><s>1</s></packet>", b}, ""},
      {"no packet yet", {head}, {}, head},
  };
  for (const auto& tc : cases) {
    std::string rest;
    EXPECT_EQ(Cut(tc.chunks, &rest), tc.packets) << tc.what;
    EXPECT_EQ(rest, tc.rest) << tc.what;
  }
}

TEST(PsmlCutter, ByteByByteGivesTheSamePackets) {
  const std::string stream = "<psml>\n<packet><s>1</s></packet>\n\n<packet><s>2</s></packet>\n\n</psml>";
  // With single bytes a packet is complete before its blank line arrives, so those newlines must
  // be skipped ahead of the next packet instead.
  std::vector<std::string> chunks;
  for (char ch : stream) chunks.emplace_back(1, ch);
  EXPECT_EQ(Cut(chunks), (std::vector<std::string>{"<packet><s>1</s></packet>", "<packet><s>2</s></packet>"}));
}

TEST(PsmlCutter, StrayClosingTagIsConsumedNotLooping) {
  // "</packet>" before any "<packet>": the text between is not a packet; it must not stall
  // the stream.
  std::string rest;
  auto out = Cut({"</packet>  <packet><s>1</s></packet>"}, &rest);
  // The stray text comes out as an item of its own, which the row decoder then rejects; the packet
  // behind it is unharmed.
  ASSERT_EQ(out.size(), 2u);
  std::string err;
  EXPECT_FALSE(PsmlDecodeToJSON(out[0], err));
  EXPECT_EQ(out[1], "<packet><s>1</s></packet>");
}

TEST(PsmlDocument, StreamsRowsAndIgnoresOtherChildren) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<psml version=\"0\" creator=\"x\">\n<structure><section>No.</section>"
      "</structure>\n" + kRow + "\n<packet><a>2</a></packet>\n</psml>\n";
  // The whole document, single bytes and 7-byte pieces must give the same two rows, so no tag or
  // entity may depend on arriving in one piece. The section inside structure must not become a
  // row.
  for (std::size_t step : {doc.size(), std::size_t{1}, std::size_t{7}}) {
    std::vector<std::string> rows;
    PsmlDocumentDecoder d([&](const PsmlRow& r) { rows.push_back(RowJson(r).dump()); });
    for (std::size_t i = 0; i < doc.size(); i += step) ASSERT_TRUE(d.Feed(doc.substr(i, step))) << d.error();
    ASSERT_TRUE(d.Finish()) << d.error();
    ASSERT_EQ(rows.size(), 2u) << step;
    EXPECT_EQ(rows[1], R"({"no":"2"})");
    EXPECT_NE(rows[0].find(R"("info":"Echo (ping) request <id=0x0001>")"), std::string::npos);
  }
}

TEST(PsmlDocument, TruncatedOrBrokenDocumentFails) {
  for (std::string bad : {"<psml><packet><a>1</a>", "<psml><packet></psml>", "not xml"}) {
    int rows = 0;
    PsmlDocumentDecoder d([&](const PsmlRow&) { ++rows; });
    // The first text is a valid beginning, so only Finish can tell that it is incomplete; a
    // mismatched tag may already fail in Feed.
    bool ok = d.Feed(bad) && d.Finish();
    EXPECT_FALSE(ok) << bad;
    EXPECT_NE(d.error().find("XML syntax error"), std::string::npos) << d.error();
  }
}

const std::string kPdml = R"(<packet>
  <proto name="geninfo" pos="0" showname="General information" size="98">
    <field name="num" pos="0" show="1" showname="Number" value="1" size="98"/>
  </proto>
  <proto name="eth" showname="Ethernet II" size="14" pos="0">
    <field name="eth.dst" showname="Destination: 02:00:00:00:00:02" size="6" pos="0" show="02:00:00:00:00:02">
      <field name="eth.addr" pos="0" size="6" show="02:00:00:00:00:02"/>
      <other name="not-a-field"/>
    </field>
    <field name="" show="Frame check" pos="12" size="0"/>
  </proto>
  <fake-field-wrapper><field name="x"/></fake-field-wrapper>
</packet>)";

// The exact string also fixes key order. In the "Frame check" field the empty name and zero size
// vanish while pos 12 stays. A proto's own size is not written, "value" is dropped, and elements
// other than field, or fields outside a proto, are skipped.
TEST(Pdml, FieldsAndProtosWithZeroAndEmptyLeftOut) {
  std::string err;
  auto p = DecodePacket(kPdml, err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(PacketJson(*p).dump(),
            R"({"proto":[{"name":"geninfo","formated_name":"General information","field":[)"
            R"({"name":"num","formated_name":"Number","show":"1","size":98}]},)"
            R"({"name":"eth","formated_name":"Ethernet II","field":[)"
            R"({"name":"eth.dst","formated_name":"Destination: 02:00:00:00:00:02","show":"02:00:00:00:00:02",)"
            R"("size":6,"field":[{"name":"eth.addr","show":"02:00:00:00:00:02","size":6}]},)"
            R"({"pos":12,"show":"Frame check"}]}]})");
}

// One bad number anywhere, even in a nested field, gives no packet at all rather than a partial
// one. The 20-digit size exceeds the 64-bit range, and "+-1" has one sign too many.
TEST(Pdml, BadIntegersAndBadXmlFailTheWholePacket) {
  const std::string cases[] = {
      R"(<packet><proto name="a"><field name="f" pos="x"/></proto></packet>)",
      R"(<packet><proto name="a"><field name="f"><field name="g" size="1.5"/></field></proto></packet>)",
      R"(<packet><proto name="a"><field name="f" size="99999999999999999999"/></proto></packet>)",
      R"(<packet><proto name="a"><field name="f" pos="+-1"/></proto></packet>)",
      R"(<packet><proto>)",
  };
  for (const auto& text : cases) {
    std::string err;
    EXPECT_FALSE(DecodePacket(text, err)) << text;
    EXPECT_FALSE(err.empty());
  }
  // Spaces around a number are accepted, so " 7 " reads as 7, and an empty attribute counts as 0
  // instead of an error.
  std::string err;
  auto ok = DecodePacket(R"(<packet><proto><field pos=" 7 " size="" /></proto></packet>)", err);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(ok->protos[0].fields[0].pos, 7);
  EXPECT_EQ(ok->protos[0].fields[0].size, 0);
}

// The 5000 nested fields are well formed, so depth is the sole reason to refuse them. Handling
// them recursively would use stack for each level; the exact message shows that the depth limit
// stopped the decoding.
TEST(Pdml, DeepNestingIsRefusedNotRecursedInto) {
  std::string text = "<packet><proto>";
  for (int i = 0; i < 5000; ++i) text += "<field>";
  for (int i = 0; i < 5000; ++i) text += "</field>";
  text += "</proto></packet>";
  std::string err;
  EXPECT_FALSE(DecodePacket(text, err));
  EXPECT_EQ(err, "XML nested too deeply");
}

}  // namespace
}  // namespace pkg::pktsplit
