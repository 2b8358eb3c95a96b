/*
 * Checks the ordered dictionary helpers against Python's dict behaviour. Key order is observed
 * through the dumped text; lookups are tried with present, null and missing keys.
 */
#include "orvek_core/common/json.h"

#include <gtest/gtest.h>

namespace orvek_core::common {
namespace {

TEST(Dict, KeepsInsertionOrderLikePython) {
  Dict d = make_dict();
  d["state"] = "STOPPED";
  d["created"] = "x";
  d["id"] = "lab1";
  d["state"] = "STARTED";  // replaced in place
  Dict other = {{"id", "lab2"}, {"groups", Dict::array()}};
  // The existing id keeps its third place and takes the new value, while groups is appended.
  dict_update(d, other);
  EXPECT_EQ(dumps(d), R"({"state": "STARTED", "created": "x", "id": "lab2", "groups": []})");
  EXPECT_EQ(dict_pop(d, "created"), "x");
  EXPECT_EQ(dumps(d), R"({"state": "STARTED", "id": "lab2", "groups": []})");
}

TEST(Dict, LookupsFailWithKeyError) {
  Dict d = {{"a", 1}, {"n", nullptr}};
  EXPECT_EQ(dict_at(d, "a"), 1);
  try {
    (void)dict_at(d, "opt_in");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.str(), "'opt_in'");
  }
  EXPECT_THROW((void)dict_pop(d, "missing"), KeyError);
  EXPECT_EQ(dict_pop(d, "missing", 5), 5);
  EXPECT_EQ(dict_get(d, "missing"), nullptr);
  EXPECT_EQ(dict_get_as<int>(d, "a"), 1);
  // Null converts to nullopt, yet the key still counts as contained; a value of the wrong type
  // raises TypeError instead.
  EXPECT_EQ(dict_get_as<int>(d, "n"), std::nullopt);
  EXPECT_THROW((void)dict_get_as<std::string>(d, "a"), TypeError);
  EXPECT_TRUE(dict_contains(d, "n"));
  auto f = dict_filter(d, [](const std::string& k, const Dict&) { return k != "a"; });
  EXPECT_EQ(dumps(f), R"({"n": null})");
}

}  // namespace
}  // namespace orvek_core::common
