#pragma once
// The pool of connections that have not logged in yet, and who gives way when it is full.
//
// Each source (an address, or an IPv6 /64) may hold `per_source` places. When every place is
// taken, a newcomer whose source holds fewer places than the largest holder takes the place of
// that holder's oldest connection: a flood from a few sources, each within its share, never
// keeps a new source out. A newcomer whose source is among the largest holders is refused.
//
// Policy only: the caller locks, and ends the connection of a place taken away.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace shellgate {

class LoginPool {
 public:
  LoginPool(std::size_t capacity, int per_source) : capacity_(capacity), per_source_(per_source) {}

  struct Admission {
    bool ok = false;
    std::uint64_t id = 0;      // the place taken, when ok
    std::string why;           // why not, when refused
    // A place taken away for this one: its handle and source (handle -1: none).
    int evicted_handle = -1;
    std::string evicted_share;
  };
  // A place for a connection from `share`; `handle` comes back when the place is taken away.
  Admission Enter(const std::string& share, int handle);
  // Gives the place back; its handle, or -1 when it was taken away already.
  int Leave(std::uint64_t id);

  std::size_t size() const { return entries_.size(); }
  int Holding(const std::string& share) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string share;
    int handle;
  };
  std::size_t capacity_;
  int per_source_;
  std::deque<Entry> entries_;  // oldest first
  std::uint64_t next_id_ = 1;
};

}  // namespace shellgate
