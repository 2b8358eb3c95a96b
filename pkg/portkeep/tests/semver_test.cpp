/*
 * Checks version parsing and ordering: which versions meet a minimum, which texts are refused, and
 * how pre-releases sort. The parser returns either a version or an error text, so each test first
 * picks the alternative it expects.
 */
#include "pkg/portkeep/semver.h"

#include <gtest/gtest.h>

namespace pkg::portkeep {
namespace {

// Missing parts count as zero, so "2" is 2.0.0 and falls short while "2.6" passes. Parts compare
// as numbers: 2.5.10 is above 2.5.5. A pre-release fails even when its numbers are higher, as
// 2.7.0-rc1 shows.
TEST(SemVer, SchemaRuleAtLeast255) {
  const SemVer min = std::get<SemVer>(ParseSemVer("2.5.5"));
  struct Case {
    std::string text;
    bool satisfies;
  };
  for (const auto& c : std::vector<Case>{{"2.5.5", true},
                                         {"2.5.4", false},
                                         {"2.6", true},
                                         {"2", false},
                                         {"3", true},
                                         {"v2.5.5", true},
                                         {"2.8.0", true},
                                         {"2.7.0-rc1", false},
                                         {"2.5.5-alpha", false},
                                         {"2.5.5+build.7", true},
                                         {"2.5.10", true},
                                         {"10.0.0", true}}) {
    const auto v = ParseSemVer(c.text);
    ASSERT_TRUE(std::holds_alternative<SemVer>(v)) << c.text;
    EXPECT_EQ(SatisfiesAtLeast(std::get<SemVer>(v), min), c.satisfies) << c.text;
  }
}

TEST(SemVer, MalformedTextsAreParseErrors) {
  for (const std::string text :
       {"", "v", "x.y.z", "2.5.5.1", "02.5.5", "2..5", "2.5.", "2.5.5-", "2.5.5-01", "2.5.5+", " 2.5.5",
        "2.5.5 ", "99999999999999999999.0.0", "V2.5.5"}) {
    const auto v = ParseSemVer(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(v)) << '"' << text << '"';
    // The message is the same whatever the defect.
    EXPECT_EQ(std::get<std::string>(v), "invalid semantic version");
  }
}

TEST(SemVer, PreReleasePrecedence) {
  auto v = [](const char* t) { return std::get<SemVer>(ParseSemVer(t)); };
  // Ascending, as the rules order them.
  const std::vector<const char*> order = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1"};
  // Checking neighbours both ways also catches a comparison that is not symmetric.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_EQ(Compare(v(order[i]), v(order[i + 1])), -1) << order[i] << " < " << order[i + 1];
    EXPECT_EQ(Compare(v(order[i + 1]), v(order[i])), 1) << order[i + 1] << " > " << order[i];
  }
  // Build metadata takes no part in the ordering.
  EXPECT_EQ(Compare(v("1.0.0+a"), v("1.0.0+b")), 0);
}

}  // namespace
}  // namespace pkg::portkeep
