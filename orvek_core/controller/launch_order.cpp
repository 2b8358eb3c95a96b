/*
 * Turns a lab's nodes and links into an undirected graph, scores each vertex by the shortest-path
 * load that passes through it, and sorts the nodes by cpu weight with that score breaking ties.
 * Control runs from sort_nodes_for_launch through launch_centrality to launch_graph and, unless a
 * matching precomputed result is passed in, on to load_centrality. Vertex indices tie the steps
 * together: the lab's nodes are numbered first, in lab order, so the score at position i belongs
 * to node i.
 */
#include "orvek_core/controller/launch_order.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/utils_log.h"

namespace orvek_core::controller::utils {

// On the path 0-1-2, source 0 makes vertex 2 hand its 1 to vertex 1, which then holds 2 and adds 1
// to its total. Source 2 does the same and source 1 adds nothing, so vertex 1 totals 2, scaled by
// 1 / (2 x 1) to 1.0, and both ends stay at 0.
std::vector<double> load_centrality(const std::vector<std::vector<std::size_t>>& adjacency) {
  const std::size_t n = adjacency.size();
  std::vector<double> total(n, 0.0);
  constexpr std::size_t kUnreached = static_cast<std::size_t>(-1);
  std::vector<std::size_t> dist(n, kUnreached);
  std::vector<double> load(n, 0.0);
  std::vector<std::size_t> order;  // reachable vertices in discovery order (distance ascending)
  order.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    order.clear();
    dist[s] = 0;
    order.push_back(s);
    // The list doubles as the search queue: it grows inside the loop, so size() has to be read
    // again on each turn.
    for (std::size_t head = 0; head < order.size(); ++head) {
      const std::size_t v = order[head];
      for (std::size_t w : adjacency[v]) {
        if (dist[w] != kUnreached) continue;
        dist[w] = dist[v] + 1;
        order.push_back(w);
      }
    }
    for (std::size_t v : order) load[v] = 1.0;
    // Farthest first: every vertex has received all it gets before it hands its load on.
    for (std::size_t i = order.size(); i-- > 1;) {
      const std::size_t v = order[i];
      std::size_t preds = 0;
      // At least 1 for a vertex other than the source, since it was discovered through a neighbour
      // one step nearer; the division below relies on that and on symmetric adjacency.
      for (std::size_t w : adjacency[v]) preds += dist[w] + 1 == dist[v];
      const double share = load[v] / static_cast<double>(preds);
      for (std::size_t w : adjacency[v])
        if (dist[w] + 1 == dist[v] && w != s) load[w] += share;
    }
    // Resetting just the vertices this source reached leaves dist fully unreached for the next
    // source.
    for (std::size_t v : order) {
      total[v] += load[v] - 1.0;
      dist[v] = kUnreached;
    }
  }
  // With two vertices or fewer nothing can lie between two others, and n - 2 would be zero or wrap
  // around.
  if (n > 2) {
    const double scale = 1.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
    for (double& t : total) t *= scale;
  }
  return total;
}

LaunchGraph launch_graph(const models::Lab& lab) {
  LaunchGraph graph;
  std::unordered_map<std::string, std::size_t> index;
  auto vertex = [&](const std::string& id) {
    auto [it, fresh] = index.emplace(id, graph.adjacency.size());
    if (fresh) {
      graph.adjacency.emplace_back();
      graph.vertex_ids.push_back(id);
    }
    return it->second;
  };
  // Must run before the links are read: launch_centrality takes the scores by position in
  // lab.nodes().
  for (const auto& node : lab.nodes()) vertex(node->id());
  for (const auto& link : lab.links()) {
    const models::Interface* a = link->interface_a();
    const models::Interface* b = link->interface_b();
    if (a == nullptr || b == nullptr) throw common::InterfaceNotFound(link->id());
    if (a->node() == nullptr) throw common::NodeNotFound(a->node_id());
    if (b->node() == nullptr) throw common::NodeNotFound(b->node_id());
    const std::size_t u = vertex(a->node()->id());
    const std::size_t v = vertex(b->node()->id());
    if (u == v) continue;  // a loop carries no path
    graph.adjacency[u].push_back(v);
    graph.adjacency[v].push_back(u);
  }
  // Sorted neighbour lists make two graphs compare equal even if the links came in another order;
  // dropping repeats stops parallel links from skewing the shares.
  for (auto& neighbours : graph.adjacency) {
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
  }
  return graph;
}

namespace {

using LaunchNodePtr = std::shared_ptr<models::Node>;

// The lab's nodes are the graph's first vertices, in the lab's order.
std::unordered_map<const models::Node*, double> launch_centrality(const models::Lab& lab,
                                                                  const KnownCentrality* known) {
  const LaunchGraph graph = launch_graph(lab);
  // The size test keeps the later indexing within known->values; the graph test rejects scores
  // from a lab that has changed since.
  const bool reuse = known != nullptr && known->values.size() == graph.adjacency.size() && known->graph == graph;
  const std::vector<double> computed = reuse ? std::vector<double>{} : load_centrality(graph.adjacency);
  const std::vector<double>& centrality = reuse ? known->values : computed;
  std::unordered_map<const models::Node*, double> out;
  out.reserve(lab.nodes().size());
  for (std::size_t i = 0; i < lab.nodes().size(); ++i) out.emplace(lab.nodes()[i].get(), centrality[i]);
  return out;
}

}  // namespace

std::vector<LaunchNodePtr> sort_nodes_for_launch(const models::Lab& lab,
                                                 const node_definitions::NodeDefinitionManager& nd_manager,
                                                 const KnownCentrality* known) {
  std::unordered_map<const models::Node*, double> weight;
  weight.reserve(lab.nodes().size());
  // Done outside the try block, so a failed definition lookup is not swallowed. Two cpus at a
  // limit of 50 weigh 1.0; a missing limit counts as 100.
  for (const auto& node : lab.nodes()) {
    const auto sim = nd_manager.get_definition(node->node_definition())->get_driver_sim_data_simplified();
    const double cpus = static_cast<double>(sim.cpus.value_or(0));
    const double limit = static_cast<double>(sim.cpu_limit.value_or(100));
    weight[node.get()] = cpus * limit / 100.0;
  }
  std::vector<LaunchNodePtr> order = lab.nodes();
  try {
    auto centrality = launch_centrality(lab, known);
    std::stable_sort(order.begin(), order.end(), [&](const LaunchNodePtr& a, const LaunchNodePtr& b) {
      return centrality.at(a.get()) > centrality.at(b.get());
    });
  } catch (const std::exception& e) {
    utils_log().error("Cannot sort by centrality: %s", e);
    // Back to the lab's own order, in case the failure came after sorting had begun to move nodes.
    order = lab.nodes();
  }
  // This sort has to come second and be stable: nodes of equal weight then keep the centrality
  // order made above.
  std::stable_sort(order.begin(), order.end(), [&](const LaunchNodePtr& a, const LaunchNodePtr& b) {
    return weight.at(a.get()) < weight.at(b.get());
  });
  std::vector<std::string> labels;
  labels.reserve(order.size());
  for (const auto& node : order) labels.push_back(node->label());
  utils_log().info("boot order: %s", labels);
  return order;
}

}  // namespace orvek_core::controller::utils
