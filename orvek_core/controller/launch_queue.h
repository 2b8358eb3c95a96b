#pragma once
// The launch queue: start requests in the order they were made. A list keeps the order and a
// hash index on the node id gives O(1) add, remove and lookup; walks take a snapshot of the
// ids, so requests added or removed while a walk waits are seen by the walk's own checks.
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvek_core::controller {

struct LaunchRequest {
  std::optional<std::string> user_id;
  // Queue-pass visits of the request so far.
  std::int64_t duration = 0;
};

class LaunchQueue {
 public:
  using Entry = std::pair<const std::string, LaunchRequest>;
  using iterator = std::list<Entry>::iterator;
  using const_iterator = std::list<Entry>::const_iterator;

  // Appends a request; false (nothing changed) when the node is already queued.
  bool add(const std::string& node_id, LaunchRequest request) {
    if (index_.contains(node_id)) return false;
    entries_.emplace_back(node_id, std::move(request));
    index_.emplace(node_id, std::prev(entries_.end()));
    return true;
  }
  // The node's request, appended with defaults when it has none.
  LaunchRequest& operator[](const std::string& node_id) {
    if (auto it = index_.find(node_id); it != index_.end()) return it->second->second;
    add(node_id, {});
    return entries_.back().second;
  }
  // Number of entries removed (0 or 1).
  std::size_t erase(const std::string& node_id) {
    auto it = index_.find(node_id);
    if (it == index_.end()) return 0;
    entries_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  LaunchRequest* find(const std::string& node_id) {
    auto it = index_.find(node_id);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const LaunchRequest* find(const std::string& node_id) const {
    auto it = index_.find(node_id);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const std::string& node_id) const { return index_.contains(node_id); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  // The queued node ids in request order, as they are now.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::list<Entry> entries_;
  std::unordered_map<std::string, iterator> index_;
};

}  // namespace orvek_core::controller
