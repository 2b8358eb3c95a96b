// The launch order of a lab's nodes: weight from the node definition, load centrality of the
// link graph among equal weights, the lab's order among equal both.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvek_core/common/logging.h"
#include "orvek_core/controller/launch_order.h"

namespace orvek_core::controller::utils {
namespace {

using common::LogCapture;
using common::LogLevel;
using NodePtr = std::shared_ptr<models::Node>;

class LaunchOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    // Definitions of known weight: cpus x limit / 100.
    add_def("w1", 1, std::nullopt);  // 1.0
    add_def("w2", 2, std::nullopt);  // 2.0
    add_def("w2half", 2, 50);        // 1.0
    add_def("w4half", 4, 50);        // 2.0
    lab_ = models::make<models::Lab>();
  }
  void add_def(const std::string& id, std::int64_t cpus, std::optional<std::int64_t> limit) {
    Dict d = nd_.export_definition_dict("linux_server");
    d["id"] = id;
    d["sim"]["cpus"] = cpus;
    d["sim"]["cpu_limit"] = limit ? Dict(*limit) : Dict(nullptr);
    nd_.add_definition(d);
  }
  NodePtr node(const std::string& label, const std::string& definition = "w1") {
    auto n = models::make<models::Node>();
    n->set_label(label);
    n->set_node_definition(definition);
    n->set_lab(lab_);
    nodes_[label] = n;
    return n;
  }
  std::shared_ptr<models::Interface> interface(const NodePtr& n) {
    auto i = models::make<models::Interface>();
    i->set_label("eth" + std::to_string(n->interfaces().size()));
    i->set_node(n);
    i->set_lab(lab_);
    return i;
  }
  void link(const std::string& a, const std::string& b) {
    auto l = models::make<models::Link>();
    l->set_interface_a(interface(nodes_.at(a)));
    l->set_interface_b(interface(nodes_.at(b)));
    l->set_lab(lab_);
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const auto& n : sort_nodes_for_launch(*lab_, nd_)) out.push_back(n->label());
    return out;
  }
  using Labels = std::vector<std::string>;

  node_definitions::NodeDefinitionManager nd_;
  std::shared_ptr<models::Lab> lab_;
  std::map<std::string, NodePtr> nodes_;
};

TEST(LoadCentrality, MeasureOfSmallGraphs) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> adjacency;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"chain of three", {{1}, {0, 2}, {1}}, {0, 1.0, 0}},
      {"chain of four", {{1}, {0, 2}, {1, 3}, {2}}, {0, 2.0 / 3, 2.0 / 3, 0}},
      {"two vertices", {{1}, {0}}, {0, 0}},
      {"isolated vertices", {{}, {}, {}}, {0, 0, 0}},
      // Two shortest paths of unequal multiplicity: the load splits equally between
      // predecessors where betweenness would weigh them by path counts (1/12 for vertex 0).
      {"unequal paths",
       {{1, 2}, {0, 3}, {0, 3, 5}, {1, 2, 4}, {3, 5}, {2, 4}},
       {7.0 / 80, 7.0 / 80, 13.0 / 40, 13.0 / 40, 7.0 / 80, 7.0 / 80}},
  };
  for (const auto& c : cases) {
    auto got = load_centrality(c.adjacency);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << " vertex " << i;
  }
}

TEST_F(LaunchOrderTest, ChainPutsTheMiddleFirstUnlessWeightsDiffer) {
  node("A");
  node("B");
  node("C");
  link("A", "B");
  link("B", "C");
  LogCapture cap;
  EXPECT_EQ(order(), (Labels{"B", "A", "C"}));
  EXPECT_TRUE(cap.has("orvek_core.controller.utils", LogLevel::kInfo, "boot order: ['B', 'A', 'C']"));

  // A lighter than B and C goes first; B still precedes C by centrality.
  nodes_["B"]->set_node_definition("w2");
  nodes_["C"]->set_node_definition("w4half");
  EXPECT_EQ(order(), (Labels{"A", "B", "C"}));
}

TEST_F(LaunchOrderTest, StarHubFirstLeavesInLabOrder) {
  for (const char* l : {"leaf3", "leaf1", "hub", "leaf2"}) node(l);
  for (const char* l : {"leaf1", "leaf2", "leaf3"}) link("hub", l);
  EXPECT_EQ(order(), (Labels{"hub", "leaf3", "leaf1", "leaf2"}));
}

TEST_F(LaunchOrderTest, ParallelLinksAndLoopsChangeNothing) {
  for (const char* l : {"A", "B", "C", "D"}) node(l);
  link("A", "B");
  link("B", "C");
  link("C", "D");
  const Labels plain = order();
  EXPECT_EQ(plain, (Labels{"B", "C", "A", "D"}));
  link("A", "B");
  link("A", "B");
  link("D", "D");
  link("C", "C");
  EXPECT_EQ(order(), plain);
  EXPECT_EQ(order(), plain) << "a second call on the unchanged lab";
  Labels stored;
  for (const auto& n : lab_->nodes()) stored.push_back(n->label());
  EXPECT_EQ(stored, (Labels{"A", "B", "C", "D"})) << "the lab's own list keeps its order";
}

TEST_F(LaunchOrderTest, WeightComesFromTheDefinitionAlone) {
  // Same weight 1.0 (2 cpus at 50 %, 1 cpu without limit): lab order, as nothing is linked.
  node("half", "w2half");
  node("full", "w1");
  node("heavy", "w4half");  // 2.0
  node("ums", "unmanaged_switch");
  node("ext", "external_connector");
  // Overrides on the node take no part.
  nodes_["heavy"]->set_cpus(1);
  nodes_["half"]->set_cpus(16);
  nodes_["half"]->set_cpu_limit(100);
  // Definitions without simulation cpus weigh 0 and lead.
  EXPECT_EQ(order(), (Labels{"ums", "ext", "half", "full", "heavy"}));
}

// The orders as the launch order gave them before its centrality could be worked out elsewhere;
// each lab is also ordered with that centrality handed in, which must change nothing.
TEST_F(LaunchOrderTest, OrderOfTopologiesWithAndWithoutAKnownCentrality) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes;  // label, definition
    std::vector<std::pair<std::string, std::string>> links;
    Labels expected;
  };
  auto ring_with_chords = [](int n) {
    Case c{"ring with chords", {}, {}, {}};
    for (int i = 0; i < n; ++i) c.nodes.emplace_back("n" + std::to_string(i), "w1");
    for (int i = 0; i < n; ++i) c.links.emplace_back("n" + std::to_string(i), "n" + std::to_string((i + 1) % n));
    for (int i = 0; i < n / 2; ++i) c.links.emplace_back("n" + std::to_string(i), "n" + std::to_string(i + n / 2));
    return c;
  };
  std::vector<Case> cases = {
      {"star, hub listed last",
       {{"l1", "w1"}, {"l2", "w1"}, {"l3", "w1"}, {"hub", "w1"}},
       {{"hub", "l1"}, {"hub", "l2"}, {"hub", "l3"}},
       {"hub", "l1", "l2", "l3"}},
      {"chain of five",
       {{"A", "w1"}, {"B", "w1"}, {"C", "w1"}, {"D", "w1"}, {"E", "w1"}},
       {{"A", "B"}, {"B", "C"}, {"C", "D"}, {"D", "E"}},
       {"C", "B", "D", "A", "E"}},
      {"two switches, the busier listed second",
       {{"sw2", "unmanaged_switch"}, {"sw1", "unmanaged_switch"}, {"s1", "w1"}, {"s2", "w2"}, {"s3", "w1"}, {"s4", "w1"}},
       {{"sw1", "sw2"}, {"sw1", "s1"}, {"sw1", "s2"}, {"sw1", "s3"}, {"sw2", "s4"}},
       {"sw1", "sw2", "s1", "s3", "s4", "s2"}},
      {"disconnected parts",
       {{"X", "w1"}, {"Y", "w1"}, {"Z", "w1"}, {"I", "w1"}, {"P", "w1"}, {"Q", "w1"}, {"H", "w1"},
        {"h1", "w1"}, {"h2", "w1"}, {"h3", "w1"}},
       {{"X", "Y"}, {"Y", "Z"}, {"P", "Q"}, {"H", "h1"}, {"H", "h2"}, {"H", "h3"}},
       {"H", "Y", "X", "Z", "I", "P", "Q", "h1", "h2", "h3"}},
      {"square with a tail, parallel links and a loop",
       {{"a", "w1"}, {"b", "w1"}, {"c", "w1"}, {"d", "w1"}, {"t", "w1"}},
       {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "a"}, {"a", "b"}, {"c", "c"}, {"d", "t"}},
       {"d", "a", "c", "b", "t"}},
  };
  cases.push_back(ring_with_chords(8));
  cases.back().expected = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_ = models::make<models::Lab>();
    nodes_.clear();
    for (const auto& [label, definition] : c.nodes) node(label, definition);
    for (const auto& [a, b] : c.links) link(a, b);
    EXPECT_EQ(order(), c.expected);
    KnownCentrality known{launch_graph(*lab_), {}};
    known.values = load_centrality(known.graph.adjacency);
    Labels with_known;
    for (const auto& n : sort_nodes_for_launch(*lab_, nd_, &known)) with_known.push_back(n->label());
    EXPECT_EQ(with_known, c.expected);
  }
}

TEST_F(LaunchOrderTest, AKnownCentralityOfAnotherGraphIsNotUsed) {
  for (const char* l : {"A", "B", "C"}) node(l);
  link("A", "B");
  link("B", "C");
  KnownCentrality known{launch_graph(*lab_), {}};
  // Values that would put C first; the lab's graph is the one they were given for.
  known.values = {0.0, 0.0, 1.0};
  Labels got;
  for (const auto& n : sort_nodes_for_launch(*lab_, nd_, &known)) got.push_back(n->label());
  EXPECT_EQ(got, (Labels{"C", "A", "B"})) << "the values handed in are used for their own graph";

  link("C", "A");  // a triangle: the graph changed, so those values no longer hold
  got.clear();
  for (const auto& n : sort_nodes_for_launch(*lab_, nd_, &known)) got.push_back(n->label());
  EXPECT_EQ(got, (Labels{"A", "B", "C"}));

  // Another lab of the same shape has other node ids: not the same graph either.
  known = KnownCentrality{launch_graph(*lab_), {0.0, 0.0, 1.0}};
  lab_ = models::make<models::Lab>();
  nodes_.clear();
  for (const char* l : {"A", "B", "C"}) node(l);
  link("A", "B");
  link("B", "C");
  link("C", "A");
  got.clear();
  for (const auto& n : sort_nodes_for_launch(*lab_, nd_, &known)) got.push_back(n->label());
  EXPECT_EQ(got, (Labels{"A", "B", "C"}));
}

TEST_F(LaunchOrderTest, EmptyLabLogsAnEmptyList) {
  LogCapture cap;
  EXPECT_TRUE(order().empty());
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "boot order: []"));
}

TEST_F(LaunchOrderTest, CentralityFailureFallsBackToWeight) {
  node("C", "w2");
  node("A");
  node("B");
  link("A", "B");
  link("B", "C");
  // A link whose second interface is gone cannot become an edge.
  lab_->links().back()->set_interface_b(nullptr);
  LogCapture cap;
  EXPECT_EQ(order(), (Labels{"A", "B", "C"}));
  const auto errors = cap.messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0], "Cannot sort by centrality: " + lab_->links().back()->id());
}

TEST_F(LaunchOrderTest, UnknownDefinitionFailsBeforeAnyOrder) {
  node("A");
  node("B", "no_such_definition");
  LogCapture cap;
  EXPECT_THROW(order(), common::NodeDefinitionNotFound);
  EXPECT_TRUE(cap.messages(LogLevel::kInfo).empty());
}

}  // namespace
}  // namespace orvek_core::controller::utils
