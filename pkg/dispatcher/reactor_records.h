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

}  // namespace pkg::dispatcher
