/*
 * Keeps login places in a deque in arrival order, so a source's first entry is its oldest. Enter
 * tests the source's own limit before the pool's, and the id it returns is what Leave needs to
 * give the place back.
 */
#include "pkg/shellgate/login_pool.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace shellgate {

int LoginPool::Holding(const std::string& share) const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& e) { return e.share == share; }));
}

LoginPool::Admission LoginPool::Enter(const std::string& share, int handle) {
  Admission a;
  const int mine = Holding(share);
  if (mine >= per_source_) {
    a.why = fmt::format("{} connections from its address are logging in already", mine);
    return a;
  }
  if (entries_.size() >= capacity_) {
    std::map<std::string, int> held;
    int largest = 0;
    for (const Entry& e : entries_) largest = std::max(largest, ++held[e.share]);
    // With places held A 3, B 1, a newcomer from B or C evicts A's oldest, while one from A is
    // refused. Zero capacity also ends here (0 >= 0), so a victim exists below.
    if (mine >= largest) {
      a.why = fmt::format("{} connections are logging in already", entries_.size());
      return a;
    }
    // Oldest first: the first entry of a largest holder is that holder's oldest.
    const auto victim = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return held[e.share] == largest; });
    a.evicted_handle = victim->handle;
    a.evicted_share = victim->share;
    entries_.erase(victim);
  }
  a.ok = true;
  a.id = next_id_++;
  entries_.push_back({a.id, share, handle});
  return a;
}

int LoginPool::Leave(std::uint64_t id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  // An evicted place is gone already, and as ids are not reused, a late call cannot free
  // another's.
  if (it == entries_.end()) return -1;
  const int handle = it->handle;
  entries_.erase(it);
  return handle;
}

}  // namespace shellgate
