#include <gtest/gtest.h>

#include <map>
#include <random>

#include "orvek_core/db/id_index.h"

namespace orvek_core::db {
namespace {

namespace m = orvek_core::models;

// Random inserts and erases against a reference map, through several growths and tombstone
// clean-ups.
TEST(FlatIndex, AgreesWithAReferenceMapUnderChurn) {
  IdIndex index;
  std::map<std::string, std::shared_ptr<m::Lab>> ref;
  std::vector<std::shared_ptr<m::Lab>> pool;
  for (int i = 0; i < 3000; ++i) pool.push_back(m::make_with_id<m::Lab>("lab-" + std::to_string(i)));
  std::mt19937 rng(7);
  for (int step = 0; step < 40000; ++step) {
    auto& row = pool[rng() % pool.size()];
    if (rng() % 3 != 0) {
      EXPECT_EQ(index.insert(row.get()), ref.emplace(row->id(), row).second);
    } else if (ref.erase(row->id()) != 0) {
      index.erase(row.get());
    }
    ASSERT_EQ(index.size(), ref.size());
  }
  for (const auto& row : pool) {
    auto it = ref.find(row->id());
    EXPECT_EQ(index.find(row->id()), it == ref.end() ? nullptr : it->second.get());
  }
  EXPECT_EQ(index.find("missing"), nullptr);
}

// An index grown past the huge-page size keeps every row findable across the move, and rows
// loaded with their ids kept inline are found by the same text as rows made with a string id.
TEST(FlatIndex, LargeIndexInHugePagesAndInlineIds) {
  IdIndex index;
  index.reserve(70000);  // slot array past 2 MiB
  auto arena = std::make_shared<m::RowArena>();
  std::vector<std::shared_ptr<m::Lab>> rows;
  for (int i = 0; i < 1000; ++i) {
    auto lab = m::make_unidentified_in<m::Lab>(arena);
    m::RowBase::Internal::set_loaded_id(*lab, "loaded-" + std::to_string(i));
    rows.push_back(std::move(lab));
    rows.push_back(m::make_with_id<m::Lab>("made-" + std::to_string(i)));
  }
  for (const auto& r : rows) ASSERT_TRUE(index.insert(r.get()));
  index.reserve(200000);  // rehash into a bigger huge-page array
  for (const auto& r : rows) ASSERT_EQ(index.find(r->id()), r.get());
  EXPECT_EQ(rows[0]->id(), "loaded-0");
  EXPECT_EQ(rows[0]->id_view(), "loaded-0");
  EXPECT_FALSE(index.insert(m::make_with_id<m::Lab>("loaded-7").get()));
  EXPECT_EQ(index.size(), rows.size());
}

// A table that held a big lab holds no slot array of that size once the lab's rows are gone,
// whether the array came from the heap or from huge pages, and what stays is still found.
TEST(FlatIndex, SlotArrayShrinksAsRowsLeave) {
  struct Case {
    int rows;
    int kept;
  };
  for (const Case c : {Case{3000, 10}, Case{100000, 10}, Case{100000, 0}}) {
    SCOPED_TRACE(c.rows);
    IdIndex index;
    std::vector<std::shared_ptr<m::Lab>> rows;
    for (int i = 0; i < c.rows; ++i) rows.push_back(m::make_with_id<m::Lab>("lab-" + std::to_string(i)));
    for (const auto& r : rows) ASSERT_TRUE(index.insert(r.get()));
    const std::size_t grown = index.capacity();
    for (int i = c.kept; i < c.rows; ++i) index.erase(rows[static_cast<std::size_t>(i)].get());
    EXPECT_EQ(index.size(), static_cast<std::size_t>(c.kept));
    EXPECT_LE(index.capacity(), 1024u) << "grown to " << grown;
    for (int i = 0; i < c.rows; ++i)
      ASSERT_EQ(index.find(rows[static_cast<std::size_t>(i)]->id()), i < c.kept ? rows[static_cast<std::size_t>(i)].get() : nullptr);
    // And it grows again for the next big lab.
    for (int i = c.kept; i < c.rows; ++i) ASSERT_TRUE(index.insert(rows[static_cast<std::size_t>(i)].get()));
    for (const auto& r : rows) ASSERT_EQ(index.find(r->id()), r.get());
  }
}

TEST(FlatIndex, CaptureKeysMayRepeat) {
  CaptureKeyIndex index;
  std::vector<std::shared_ptr<m::Link>> links;
  for (int i = 0; i < 100; ++i) {
    auto l = m::make<m::Link>();
    l->set_link_capture_key(i % 2 == 0 ? "shared" : "own-" + std::to_string(i));
    EXPECT_TRUE(index.insert(l.get()));
    links.push_back(l);
  }
  int shared = 0;
  index.for_each("shared", [&](m::RowBase*) { return ++shared, true; });
  EXPECT_EQ(shared, 50);
  index.erase(links[0].get());
  shared = 0;
  index.for_each("shared", [&](m::RowBase* r) {
    EXPECT_NE(r, links[0].get());
    return ++shared, true;
  });
  EXPECT_EQ(shared, 49);
  EXPECT_EQ(index.find("own-3"), links[3].get());
}

}  // namespace
}  // namespace orvek_core::db
