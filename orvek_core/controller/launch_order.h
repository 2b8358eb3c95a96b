#pragma once
// The order in which a lab's nodes are started when the whole lab starts: lightest first (cpu
// weight from the node definition), at equal weight the nodes that lie more in the middle of the
// lab's link graph (load centrality), at equal both the lab's own order.
#include <memory>
#include <vector>

#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/nd_manager.h"

namespace orvek_core::controller::utils {

// Load centrality of an undirected graph given as adjacency: adjacency[v] holds v's neighbours
// as sorted, distinct indices without v itself. Per source, a breadth-first search notes each
// reachable vertex's predecessors (neighbours one step nearer); every reachable vertex starts
// with a load of 1 and, from the farthest to the nearest, hands its load in equal parts to its
// predecessors other than the source; each vertex then adds its load less 1. Totals are scaled
// by 1 / ((n - 1)(n - 2)) when n > 2. Cost: O(n x (n + edges)).
std::vector<double> load_centrality(const std::vector<std::vector<std::size_t>>& adjacency);

// A new list of every node of the lab, in launch order, logged as "boot order: [...]". A node
// definition without simulation cpus (unmanaged switch, external connector) weighs 0. A
// definition lookup failure reaches the caller; a failure of the centrality step is logged
// ("Cannot sort by centrality: %s") and the order is by weight alone.
std::vector<std::shared_ptr<models::Node>> sort_nodes_for_launch(
    const models::Lab& lab, const node_definitions::NodeDefinitionManager& nd_manager);

}  // namespace orvek_core::controller::utils
