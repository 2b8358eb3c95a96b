#pragma once
// Asio's reactor makes one record per descriptor it holds at once and, when the descriptor
// goes, keeps the record for the next one instead of freeing it. Records made during a crowd
// of connections sit scattered between the connections' own memory; once the crowd has gone
// each keeps its page resident, and the allocator can give back almost nothing (10,000
// frontends: some 3 MB of records held about 50 MB). Records made in one run before any
// connection sit together, and connections take those first.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace pkg::dispatcher {

// Makes up to n reactor records for ex's context and hands them back to its reactor for reuse,
// leaving at least a quarter of the descriptor limit unused while it works. Returns how many
// were made (fewer when descriptors run short).
std::size_t ReserveReactorRecords(boost::asio::any_io_executor ex, std::size_t n);

// Two more of Asio's allocations that a crowd would otherwise leave behind for good, made here
// instead, before any connection: the locks its strands share (a fixed pool, each lock made the
// first time a strand lands on it), and the timer queue's array, which grows to the largest
// number of timers ever waiting at once and never shrinks (every socket writer keeps one
// waiting). Room for n waiting timers is made; nothing stays pending once ex's context has run
// the cancelled waits.
void ReserveStrandLocksAndTimers(boost::asio::any_io_executor ex, std::size_t n);

}  // namespace pkg::dispatcher
