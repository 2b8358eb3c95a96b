#pragma once
// Hash indexes of the graph: text key -> rows, open addressing with linear probing. One flat
// array, no allocation per row, and the hash kept beside the pointer so a probe rarely touches a
// row it does not want. The key is read from the row itself (`KeyOf`), so a row must leave the
// index before its key changes and join it again after.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "orvek_core/models/models.h"

namespace orvek_core::db {

// Slot arrays of a large graph run to megabytes; they take huge pages, so that filling them at
// load costs a few page faults rather than thousands.
template <class T>
struct SlotAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  SlotAllocator() = default;
  template <class U>
  SlotAllocator(const SlotAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kHuge) return std::allocator<T>().allocate(n);
    return static_cast<T*>(models::map_huge_pages(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge) {
      std::allocator<T>().deallocate(p, n);
    } else {
      models::unmap_huge_pages(p, n * sizeof(T));
    }
  }
  template <class U>
  bool operator==(const SlotAllocator<U>&) const noexcept { return true; }
};

template <class KeyOf, bool Unique>
class FlatIndex {
 public:
  std::size_t size() const noexcept { return size_; }
  // Slots in the array: what the index holds on to, whatever it indexes now.
  std::size_t capacity() const noexcept { return slots_.size(); }

  void reserve(std::size_t rows) {
    std::size_t cap = 16;  // always a power of two: probes wrap with a mask
    while (cap < rows * 2 + 2) cap <<= 1;
    if (cap > slots_.size() || used_ > size_ * 2) rehash(std::max(cap, slots_.size()));
  }

  // The first row with that key, or null.
  models::RowBase* find(std::string_view key) const noexcept {
    models::RowBase* found = nullptr;
    for_each(key, [&](models::RowBase* r) {
      found = r;
      return false;
    });
    return found;
  }

  // Calls `fn` with every row whose key is `key` until it returns false.
  template <class Fn>
  void for_each(std::string_view key, Fn&& fn) const {
    if (slots_.empty()) return;
    const std::uint64_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.row == nullptr) return;
      if (s.row != tomb() && s.hash == h && KeyOf{}(*s.row) == key) {
        if (!fn(s.row)) return;
      }
    }
  }

  // False (and nothing changes) when the index is unique and holds the key already.
  bool insert(models::RowBase* row) {
    if ((used_ + 1) * 2 > slots_.size()) reserve(size_ * 2 + 8);
    const std::string_view key = KeyOf{}(*row);
    const std::uint64_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t free_slot = SIZE_MAX;
    bool fresh = false;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.row == nullptr) {
        if (free_slot == SIZE_MAX) {
          free_slot = i;
          fresh = true;
        }
        break;
      }
      if (s.row == tomb()) {
        if (free_slot == SIZE_MAX) free_slot = i;
        if (!Unique) break;
      } else if (Unique && s.hash == h && KeyOf{}(*s.row) == key) {
        return false;
      }
    }
    if (fresh) ++used_;
    slots_[free_slot] = Slot{h, row};
    ++size_;
    return true;
  }

  void erase(const models::RowBase* row) noexcept {
    if (slots_.empty()) return;
    const std::uint64_t h = hash(KeyOf{}(*row));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.row == nullptr) return;
      if (s.row == row) {
        s.row = tomb();
        --size_;
        shrink();
        return;
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    models::RowBase* row = nullptr;
  };
  static models::RowBase* tomb() noexcept {
    static char marker;
    return reinterpret_cast<models::RowBase*>(&marker);
  }
  static std::uint64_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  // Leaves the index as it was when the new array cannot be had.
  void rehash(std::size_t cap) {
    std::vector<Slot, SlotAllocator<Slot>> fresh(cap, Slot{});
    std::size_t n = 0;
    for (const Slot& s : slots_) {
      if (s.row == nullptr || s.row == tomb()) continue;
      std::size_t i = s.hash & (cap - 1);
      while (fresh[i].row != nullptr) i = (i + 1) & (cap - 1);
      fresh[i] = s;
      ++n;
    }
    slots_.swap(fresh);
    size_ = used_ = n;
  }

  // The rows of a removed lab leave their table's array at its high-water mark, megabytes of
  // it for a big lab. Below an eighth full the array is rebuilt a quarter full: growing back
  // (past half full) and shrinking again both take as many rows again, so a table that swings
  // around one size does not rebuild on every change. Small arrays are not worth the rebuild.
  void shrink() noexcept {
    static constexpr std::size_t kKeep = 1024;
    if (slots_.size() <= kKeep || size_ * 8 > slots_.size()) return;
    std::size_t cap = kKeep;
    while (cap < size_ * 4) cap <<= 1;
    try {
      rehash(cap);
    } catch (const std::bad_alloc&) {
      // Still a sound index, only larger than it needs.
    }
  }

  std::vector<Slot, SlotAllocator<Slot>> slots_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;  // live rows and tombstones
};

struct IdOf {
  std::string_view operator()(const models::RowBase& r) const noexcept { return r.id_view(); }
};
struct CaptureKeyOf {
  std::string_view operator()(const models::RowBase& r) const noexcept {
    const auto& key = static_cast<const models::Link&>(r).link_capture_key();
    return key ? std::string_view(*key) : std::string_view();
  }
};

struct TokenHashOf {
  std::string_view operator()(const models::RowBase& r) const noexcept {
    return static_cast<const models::UserToken&>(r).token_hash();
  }
};

using IdIndex = FlatIndex<IdOf, true>;
using CaptureKeyIndex = FlatIndex<CaptureKeyOf, false>;
using TokenHashIndex = FlatIndex<TokenHashOf, false>;

}  // namespace orvek_core::db
