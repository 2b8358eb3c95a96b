#pragma once
// The children of a row, in the order they joined it. Read like a const std::vector; only the
// models change it. The front can move: taking out the first child (removals in creation order)
// moves no other, and taking one from elsewhere moves the shorter side, so removing every child
// one at a time costs time linear in their number, not quadratic as a vector's erase does.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvek_core::models {

template <class T>
class RowList {
 public:
  using value_type = std::shared_ptr<T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using const_reference = const value_type&;
  using reference = const_reference;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  const_iterator begin() const noexcept { return items_.begin() + static_cast<difference_type>(head_); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  size_type size() const noexcept { return items_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  const value_type* data() const noexcept { return items_.data() + head_; }
  const_reference operator[](size_type i) const noexcept { return items_[head_ + i]; }
  const_reference at(size_type i) const {
    if (i >= size()) throw std::out_of_range("RowList::at");
    return items_[head_ + i];
  }
  const_reference front() const noexcept { return items_[head_]; }
  const_reference back() const noexcept { return items_.back(); }
  // A copy for callers that keep or pass a vector.
  operator std::vector<value_type>() const { return std::vector<value_type>(begin(), end()); }
  friend bool operator==(const RowList& a, const RowList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const RowList& a, const std::vector<value_type>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // ---- for the models ----
  size_type capacity() const noexcept { return items_.capacity() - head_; }
  void reserve(size_type n) { items_.reserve(head_ + n); }
  void push_back(value_type v) { items_.push_back(std::move(v)); }
  void insert(size_type pos, value_type v) {
    items_.insert(items_.begin() + static_cast<difference_type>(head_ + pos), std::move(v));
  }
  void erase(size_type pos) {
    const size_type at = head_ + pos;
    if (pos < size() / 2) {
      // The children before it move up one; the first slot falls out of the list.
      std::move_backward(items_.begin() + static_cast<difference_type>(head_),
                         items_.begin() + static_cast<difference_type>(at),
                         items_.begin() + static_cast<difference_type>(at + 1));
      items_[head_].reset();
      ++head_;
    } else {
      items_.erase(items_.begin() + static_cast<difference_type>(at));
    }
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      // The unused front is given back once it is half the vector: each step at least halves.
      items_.erase(items_.begin(), items_.begin() + static_cast<difference_type>(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<value_type> items_;
  size_type head_ = 0;  // slots before the first child
};

}  // namespace orvek_core::models
