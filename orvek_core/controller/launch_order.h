#pragma once
// The order in which a lab's nodes are started when the whole lab starts: lightest first (cpu
// weight from the node definition), at equal weight the nodes that lie more in the middle of the
// lab's link graph (load centrality), at equal both the lab's own order.
#include <memory>
#include <string>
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

// The lab's link graph as the launch order sees it: one vertex per node of the lab, in the lab's
// order, then any link end the lab does not list; adjacency as load_centrality takes it
// (parallel links once, loops not at all). Plain data, so it can be handed to another thread.
struct LaunchGraph {
  std::vector<std::string> vertex_ids;
  std::vector<std::vector<std::size_t>> adjacency;
  bool operator==(const LaunchGraph&) const = default;
};
// Throws InterfaceNotFound or NodeNotFound for a link that cannot become an edge.
LaunchGraph launch_graph(const models::Lab& lab);

// A centrality worked out beforehand (off the loop), valid only for the graph it was worked out
// for: the order uses it when the lab's graph is still that graph, else it works it out anew.
struct KnownCentrality {
  LaunchGraph graph;
  std::vector<double> values;
};

// A new list of every node of the lab, in launch order, logged as "boot order: [...]". A node
// definition without simulation cpus (unmanaged switch, external connector) weighs 0. A
// definition lookup failure reaches the caller; a failure of the centrality step is logged
// ("Cannot sort by centrality: %s") and the order is by weight alone. `known` changes only the
// cost: the order is the same with it as without it.
std::vector<std::shared_ptr<models::Node>> sort_nodes_for_launch(
    const models::Lab& lab, const node_definitions::NodeDefinitionManager& nd_manager,
    const KnownCentrality* known = nullptr);

}  // namespace orvek_core::controller::utils
