// The list of a row's children: reads as a vector in joining order whichever end or middle the
// children leave from, and the undo of a removal puts the child back where it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvek_core/models/row_list.h"

namespace orvek_core::models {
namespace {

std::vector<int> Values(const RowList<int>& l) {
  std::vector<int> out;
  for (const auto& p : l) out.push_back(*p);
  return out;
}

RowList<int> Numbers(int n) {
  RowList<int> l;
  for (int i = 0; i < n; ++i) l.push_back(std::make_shared<int>(i));
  return l;
}

TEST(RowList, RemovalsFromAnyPlaceKeepTheOrderOfTheRest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> erase;  // positions, each in the list as it is then
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"front", {0, 0, 0}, {3, 4, 5, 6, 7, 8, 9}},
      {"back", {9, 8}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"near the front", {1, 1}, {0, 3, 4, 5, 6, 7, 8, 9}},
      {"near the back", {7, 7}, {0, 1, 2, 3, 4, 5, 6, 9}},
      {"front then middle then back", {0, 4, 7}, {1, 2, 3, 4, 6, 7, 8}},
      {"all from the front", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    RowList<int> l = Numbers(10);
    for (std::size_t pos : c.erase) l.erase(pos);
    EXPECT_EQ(Values(l), c.want) << c.name;
    EXPECT_EQ(l.size(), c.want.size()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(*l.front(), c.want.front()) << c.name;
      EXPECT_EQ(*l.back(), c.want.back()) << c.name;
      EXPECT_EQ(*l[1], c.want[1]) << c.name;
      EXPECT_EQ(*l.data()[0], c.want.front()) << c.name;
    }
  }
}

// Many removals from the front (the unused front given back on the way), then the list still
// takes children, and an undone removal at the place it had.
TEST(RowList, AfterManyFrontRemovalsChildrenJoinAndUndoPutsThemBack) {
  RowList<int> l = Numbers(1000);
  for (int i = 0; i < 990; ++i) l.erase(0);
  EXPECT_EQ(Values(l), (std::vector<int>{990, 991, 992, 993, 994, 995, 996, 997, 998, 999}));
  l.push_back(std::make_shared<int>(1000));
  auto kept = l[3];
  l.erase(3);
  l.insert(3, kept);  // as a session's undo does
  EXPECT_EQ(*l[3], 993);
  EXPECT_EQ(l.size(), 11u);
  const std::vector<std::shared_ptr<int>> copy = l;
  EXPECT_EQ(copy.size(), 11u);
  EXPECT_EQ(*copy.back(), 1000);
  std::vector<int> reversed;
  for (auto it = l.rbegin(); it != l.rend(); ++it) reversed.push_back(**it);
  EXPECT_EQ(reversed.front(), 1000);
  EXPECT_EQ(reversed.back(), 990);
}

}  // namespace
}  // namespace orvek_core::models
