#pragma once
// A set of small integers 0..size-1 that answers "lowest value not in the set" without a scan
// of the values: one bit per value, and one summary bit per 64-value word that is full.
// Taking the lowest free value reads at most size/4096 summary words and one value word.
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvek_core::controller {

class LowestFree {
 public:
  explicit LowestFree(std::uint32_t size)
      : size_(size), words_((size + 63) / 64, 0), full_((words_.size() + 63) / 64, 0) {
    // Bits past the end count as used, so a word holding them can become full.
    if (size % 64 != 0) words_.back() = ~std::uint64_t{0} << (size % 64);
    if (!words_.empty() && words_.back() == ~std::uint64_t{0}) mark_full(words_.size() - 1);
  }

  std::uint32_t size() const noexcept { return size_; }
  bool contains(std::uint32_t v) const noexcept {
    return v < size_ && (words_[v / 64] >> (v % 64) & 1U) != 0;
  }
  // Adds v; false when it was there already or lies outside the range.
  bool insert(std::uint32_t v) noexcept {
    if (v >= size_ || contains(v)) return false;
    std::uint64_t& w = words_[v / 64];
    w |= std::uint64_t{1} << (v % 64);
    if (w == ~std::uint64_t{0}) mark_full(v / 64);
    return true;
  }
  // Removes v; false when it was not there.
  bool erase(std::uint32_t v) noexcept {
    if (!contains(v)) return false;
    std::uint64_t& w = words_[v / 64];
    if (w == ~std::uint64_t{0}) full_[v / 4096] &= ~(std::uint64_t{1} << (v / 64 % 64));
    w &= ~(std::uint64_t{1} << (v % 64));
    return true;
  }
  // The lowest value not in the set, or nullopt when every value is.
  std::optional<std::uint32_t> lowest_free() const noexcept {
    for (std::size_t s = 0; s < full_.size(); ++s) {
      if (full_[s] == ~std::uint64_t{0}) continue;
      std::size_t wi = s * 64 + static_cast<std::size_t>(std::countr_one(full_[s]));
      if (wi >= words_.size()) return std::nullopt;
      auto bit = static_cast<std::uint32_t>(std::countr_one(words_[wi]));
      auto v = static_cast<std::uint32_t>(wi * 64) + bit;
      return v < size_ ? std::optional<std::uint32_t>(v) : std::nullopt;
    }
    return std::nullopt;
  }

 private:
  void mark_full(std::size_t wi) noexcept { full_[wi / 64] |= std::uint64_t{1} << (wi % 64); }

  std::uint32_t size_;
  std::vector<std::uint64_t> words_;
  std::vector<std::uint64_t> full_;
};

}  // namespace orvek_core::controller
