#include "pkg/shellgate/login_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shellgate {
namespace {

// Fills a pool of 8 places (2 per source) from `shares` in order, each with its index as handle.
LoginPool Filled(const std::vector<std::string>& shares, std::vector<std::uint64_t>* ids = nullptr) {
  LoginPool pool(8, 2);
  for (std::size_t i = 0; i < shares.size(); ++i) {
    auto a = pool.Enter(shares[i], static_cast<int>(i));
    EXPECT_TRUE(a.ok) << i << " " << a.why;
    EXPECT_EQ(a.evicted_handle, -1) << i;
    if (ids != nullptr) ids->push_back(a.id);
  }
  return pool;
}

TEST(LoginPool, WhoGivesWayWhenFull) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // places taken, oldest first
    std::string newcomer;
    bool ok;
    int evicted;  // handle (index in `before`) that gives way, -1: none
    std::string why;
  } cases[] = {
      {"room left", {"a", "a", "b"}, "c", true, -1, ""},
      {"the source's own share is full", {"a", "a"}, "a", false, -1,
       "2 connections from its address are logging in already"},
      // Four sources of two fill it: a fifth source takes the oldest place of a largest holder.
      {"new source, equal holders", {"a", "b", "a", "b", "c", "c", "d", "d"}, "e", true, 0, ""},
      {"the largest holder's oldest, not the oldest overall", {"x", "a", "b", "a", "b", "c", "c", "y"}, "z", true, 1, ""},
      {"a source already holding one, below the largest", {"a", "a", "b", "b", "c", "c", "d", "e"}, "e", true, 0, ""},
      // Eight sources of one: nobody holds more than a newcomer would, so nobody gives way.
      {"as many as the largest holder", {"a", "b", "c", "d", "e", "f", "g", "h"}, "h", false, -1,
       "8 connections are logging in already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginPool pool = Filled(c.before);
    auto a = pool.Enter(c.newcomer, 100);
    EXPECT_EQ(a.ok, c.ok) << a.why;
    EXPECT_EQ(a.evicted_handle, c.evicted);
    EXPECT_EQ(a.why, c.why);
    if (c.evicted >= 0) {
      EXPECT_EQ(a.evicted_share, c.before[static_cast<std::size_t>(c.evicted)]);
    }
    EXPECT_EQ(pool.size(), c.before.size() + (c.ok && c.evicted < 0 ? 1 : 0));
  }
  // "as many as the largest holder": a ninth source also has none, and gets in at the oldest.
  LoginPool ones = Filled({"a", "b", "c", "d", "e", "f", "g", "h"});
  EXPECT_EQ(ones.Enter("i", 100).evicted_handle, 0);
}

TEST(LoginPool, LeavingGivesTheHandleBackOnce) {
  std::vector<std::uint64_t> ids;
  LoginPool pool = Filled({"a", "a", "b", "b", "c", "c", "d", "d"}, &ids);
  EXPECT_EQ(pool.Leave(ids[3]), 3);
  EXPECT_EQ(pool.Leave(ids[3]), -1);
  auto in = pool.Enter("b", 50);  // room again: nobody gives way
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.evicted_handle, -1);
  // A place taken away is no longer there to leave: its owner's later Leave changes nothing.
  auto e = pool.Enter("e", 60);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.evicted_handle, 0);
  EXPECT_EQ(pool.Leave(ids[0]), -1);
  EXPECT_EQ(pool.Holding("a"), 1);
  EXPECT_EQ(pool.size(), 8u);
}

}  // namespace
}  // namespace shellgate
