/*
 * Checks the text and byte forms of Uuid against one fixed value, then the generated ones by their
 * properties. Two strict checks accept hyphenated text only, while Parse takes several spellings
 * and brings them all to the same lower case string.
 */
#include "pkg/kit/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace pkg::kit {
namespace {

constexpr const char* kCanon = "697bb5b8-7181-49c5-8e85-540eacf9deac";

// Letter case is the only difference between the two checks: upper case hex is hyphenated but not
// canonical.
TEST(Uuid, CanonicalCheckIsStrict) {
  struct C {
    std::string text;
    bool canonical;
    bool hyphenated;
  };
  for (const C& c : std::vector<C>{
           {kCanon, true, true},
           {"697BB5B8-7181-49C5-8E85-540EACF9DEAC", false, true},
           {"697bb5b8-7181-49c5-8e85-540eacf9dea", false, false},     // 35
           {"697bb5b8-7181-49c5-8e85-540eacf9deac0", false, false},   // 37
           {"697bb5b871-81-49c5-8e85-540eacf9deac", false, false},    // hyphen misplaced
           {"697bb5b8-7181-49c5-8e85-540eacf9deag", false, false},    // not hex
           {"{697bb5b8-7181-49c5-8e85-540eacf9deac}", false, false},
           {"697bb5b8718149c58e85540eacf9deac", false, false},
           {"", false, false}}) {
    EXPECT_EQ(Uuid::IsCanonical(c.text), c.canonical) << c.text;
    EXPECT_EQ(Uuid::IsHyphenated(c.text), c.hyphenated) << c.text;
  }
}

TEST(Uuid, LenientParseAcceptsTheUsualForms) {
  for (std::string text : {std::string(kCanon), std::string("697BB5B8-7181-49C5-8E85-540EACF9DEAC"),
                           std::string("urn:uuid:") + kCanon, std::string("URN:UUID:") + kCanon,
                           std::string("{") + kCanon + "}",
                           std::string("697bb5b8718149c58e85540eacf9deac")}) {
    auto u = Uuid::Parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), kCanon) << text;
  }
  // The fifth text has the right length of 36 but lacks the last hyphen, so length alone does not
  // decide.
  for (std::string text :
       {std::string(""), std::string("urn:uuix:") + kCanon, std::string("(") + kCanon + ")",
        std::string("697bb5b8718149c58e85540eacf9deaz"), std::string("697bb5b8-7181-49c5-8e85540eacf9deac0"),
        std::string("697bb5b8-7181-49c5-8e85-540eacf9dea")}) {
    EXPECT_FALSE(Uuid::Parse(text).has_value()) << text;
  }
}

TEST(Uuid, RawBytesBothWays) {
  auto u = *Uuid::Parse(kCanon);
  std::string raw = u.Raw();
  ASSERT_EQ(raw.size(), 16u);
  // Bytes follow the order of the text: the first hex pair, 69, is byte 0 and the last, ac, is
  // byte 15.
  EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0x69);
  EXPECT_EQ(static_cast<uint8_t>(raw[15]), 0xac);
  EXPECT_EQ(Uuid::FromRaw(raw), u);
  // Raw input must be exactly 16 bytes; one fewer or one more gives an empty result.
  EXPECT_FALSE(Uuid::FromRaw(raw.substr(0, 15)).has_value());
  EXPECT_FALSE(Uuid::FromRaw(raw + "x").has_value());
  EXPECT_EQ(Uuid::FromRaw(std::span<const uint8_t>(u.bytes())), u);
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, Version4Generation) {
  std::set<std::string> seen;
  std::unordered_set<Uuid> hashed;
  for (int i = 0; i < 200; i++) {
    Uuid u = Uuid::NewV4();
    std::string s = u.String();
    EXPECT_TRUE(Uuid::IsCanonical(s)) << s;
    EXPECT_EQ(u.Version(), 4);
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth, whose top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;  // RFC 4122 variant
    seen.insert(s);
    hashed.insert(u);
  }
  // With 122 random bits a repeat among 200 is practically impossible, so a smaller set means a
  // broken generator, or broken equality in the hashed set.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(hashed.size(), 200u);
  EXPECT_TRUE(Uuid::IsCanonical(NewUuidString()));
}

}  // namespace
}  // namespace pkg::kit
