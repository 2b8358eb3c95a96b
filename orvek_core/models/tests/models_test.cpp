/*
 * Exercises the models with no session or database: keys and parent lists, tags, links,
 * deployments, groups, pools, compute states, the table descriptors and rows placed in an arena.
 * Rows are connected by setting a key on one of them, and the relation is then read back, often
 * from the other side. Setting the key is what fills the parent's list, so rows are connected
 * before the lists are looked at.
 */
#include "orvek_core/models/models.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace m = orvek_core::models;

namespace {

TEST(Models, IdsAreFreshVersion4UuidsMadeAtConstruction) {
  std::set<std::string> seen;
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // standard variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 1000; ++i) {
    auto n = m::make<m::Node>();
    ASSERT_TRUE(std::regex_match(n->id(), form)) << n->id();
    ASSERT_TRUE(seen.insert(n->id()).second);
  }
  // A given id is kept as it is, with no check that it has the UUID form.
  EXPECT_EQ(m::make_with_id<m::Lab>("fixed")->id(), "fixed");
}

TEST(Models, ForeignKeysKeepTheParentsOrderedListsInStep) {
  auto a = m::make<m::Lab>();
  auto b = m::make<m::Lab>();
  auto n1 = m::make<m::Node>();
  auto n2 = m::make<m::Node>();
  auto n3 = m::make<m::Node>();
  for (const auto& n : {n1, n2, n3}) n->set_lab(a);
  ASSERT_EQ(a->nodes(), (std::vector<std::shared_ptr<m::Node>>{n1, n2, n3}));
  EXPECT_EQ(n2->lab_id(), a->id());

  // Moving n2 takes it out of the middle of one list and appends it to the other, without a
  // separate removal.
  n2->set_lab(b);
  EXPECT_EQ(a->nodes(), (std::vector<std::shared_ptr<m::Node>>{n1, n3}));
  EXPECT_EQ(b->nodes(), (std::vector<std::shared_ptr<m::Node>>{n2}));
  n2->set_lab(nullptr);
  EXPECT_TRUE(b->nodes().empty());
  EXPECT_EQ(n2->lab_id(), "");
  EXPECT_EQ(n2->row_state(), m::RowState::transient);
}

TEST(Models, AParentThatGoesFirstLeavesNoDanglingPointer) {
  auto n = m::make<m::Node>();
  {
    // The lab has no other owner, so it dies at the closing brace while n still lives. The child
    // holds a plain pointer to it, which must be cleared at that moment.
    auto lab = m::make<m::Lab>();
    n->set_lab(lab);
  }
  EXPECT_EQ(n->lab(), nullptr);
}

TEST(Models, NodeTagsLiveInStrTags) {
  auto n = m::make<m::Node>();
  // An empty text means no tags, not one empty tag.
  EXPECT_TRUE(n->tags().empty());
  n->set_tags({"a", "b", "c"});
  EXPECT_EQ(n->str_tags(), "a,b,c");
  EXPECT_TRUE(n->remove_tag("b"));
  EXPECT_FALSE(n->remove_tag("b"));
  EXPECT_EQ(n->tags(), (std::vector<std::string>{"a", "c"}));
  n->set_str_tags("x, y");  // no trimming: the second tag keeps its space
  EXPECT_EQ(n->tags(), (std::vector<std::string>{"x", " y"}));
  n->set_tags({});
  EXPECT_EQ(n->str_tags(), "");
}

TEST(Models, InterfacesLinksAndDeployments) {
  auto lab = m::make<m::Lab>();
  auto n = m::make<m::Node>();
  n->set_lab(lab);
  auto other = m::make<m::Node>();
  other->set_lab(lab);
  std::vector<std::shared_ptr<m::Interface>> ifs;
  // ifs[0], ifs[1] and ifs[2] get slots 2, 0 and 1, so physical_interfaces must sort by slot to
  // pass. It must also leave out the loopback, which makes three of four.
  for (std::int64_t slot : {2, 0, 1}) {
    auto i = m::make<m::Interface>();
    i->set_slot(slot);
    i->set_node(n);
    ifs.push_back(i);
  }
  auto loopback = m::make<m::Interface>();
  loopback->set_type("loopback");
  loopback->set_node(n);
  auto far = m::make<m::Interface>();
  far->set_node(other);

  auto phys = n->physical_interfaces();
  ASSERT_EQ(phys.size(), 3u);
  EXPECT_EQ(phys[0]->slot(), 0);
  EXPECT_EQ(phys[2]->slot(), 2);
  EXPECT_FALSE(loopback->is_physical());

  auto link = m::make<m::Link>();
  link->set_interface_a(ifs[1]);
  link->set_interface_b(far);
  EXPECT_EQ(link->node_a(), n.get());
  EXPECT_EQ(link->node_b(), other.get());
  EXPECT_EQ(ifs[1]->link(), link.get());
  EXPECT_EQ(far->link(), link.get());
  EXPECT_FALSE(ifs[0]->is_connected());
  EXPECT_EQ(n->links(), std::vector<m::Link*>{link.get()});

  // Conditioning that was never set reads as an empty object rather than null.
  EXPECT_EQ(link->get_conditioning(), m::Json::object());
  link->set_conditioning(m::Json{{"loss", 1.5}});
  EXPECT_EQ(link->get_conditioning(), (m::Json{{"loss", 1.5}}));

  auto host = m::make<m::ComputeHost>();
  // The compute id comes through the deployment, so it is missing until a deployment with a host
  // is attached.
  EXPECT_EQ(n->compute_id(), std::nullopt);
  auto d = m::make<m::NodeDeployment>();
  d->set_compute(host);
  n->set_deployment(d);
  EXPECT_EQ(n->deployment(), d.get());
  EXPECT_EQ(n->compute_id(), host->id());
  EXPECT_EQ(host->deployments().size(), 1u);
  auto dev = m::make<m::NetworkDevice>();
  dev->set_interface(ifs[0]);
  dev->set_node_deployment(d);
  EXPECT_EQ(ifs[0]->deployment(), dev.get());
}

TEST(Models, UsersGroupsPoolsAndConnectors) {
  auto u = m::make<m::BuiltinUser>();
  auto g = m::make<m::Group>();
  auto mem = m::make<m::GroupMember>();
  mem->set_group(g);
  mem->set_user(u);
  // Both sides are reached through the one GroupMember row; nothing is set on the group or the
  // user directly.
  EXPECT_EQ(g->members(), std::vector<m::BuiltinUser*>{u.get()});
  EXPECT_EQ(u->groups(), std::vector<m::Group*>{g.get()});

  auto pool = m::make<m::ResourcePool>();
  // A pool with no bridge list allows any name; once a list is set, just its entries pass.
  EXPECT_TRUE(pool->allows_bridge("anything"));
  pool->set_bridges(std::vector<std::string>{"br0"});
  EXPECT_TRUE(pool->allows_bridge("br0"));
  EXPECT_FALSE(pool->allows_bridge("br1"));
  u->set_resource_pool(pool);
  EXPECT_EQ(pool->users().at(0), u);

  auto mapping = m::make<m::ExternalConnectorMapping>();
  EXPECT_EQ(mapping->device_name(), std::nullopt);
  auto c = m::make<m::ExternalConnector>();
  c->set_device_name("virbr0");
  mapping->set_connector(c);
  EXPECT_EQ(mapping->device_name(), "virbr0");
}

TEST(Models, ComputeStatesByName) {
  struct Case {
    m::ComputeState state;
    const char* name;
    bool can_connect;
  };
  for (const Case& c : {Case{m::ComputeState::REGISTERED, "REGISTERED", true},
                        Case{m::ComputeState::READY, "READY", true},
                        Case{m::ComputeState::UNREGISTERED, "UNREGISTERED", false}}) {
    EXPECT_EQ(m::to_text(c.state), c.name);
    EXPECT_EQ(m::compute_state_from_text(c.name), c.state);
    EXPECT_EQ(m::can_connect(c.state), c.can_connect);
  }
  // Names match by exact case.
  EXPECT_EQ(m::compute_state_from_text("registered"), std::nullopt);
  EXPECT_EQ(m::make<m::ComputeHost>()->admission_state(), m::ComputeState::REGISTERED);
}

TEST(Models, EveryTableStartsWithItsIdAndNamesItsForeignKeys) {
  for (const m::TableDesc* t : m::all_tables()) {
    // Stops the test on an empty table, as columns[0] is read next.
    ASSERT_FALSE(t->columns.empty());
    EXPECT_EQ(t->columns[0].name, "id") << t->name;
    EXPECT_LT(t->columns.size(), 64u) << t->name;  // dirty columns are tracked in a 64-bit mask
    for (const auto& c : t->columns) {
      if (c.target != nullptr) {
        // Equality allows a table that refers to itself; otherwise a target must come earlier.
        EXPECT_LE(c.target->ordinal, t->ordinal) << t->name << "." << c.name << " points forward";
      }
    }
  }
}

}  // namespace

namespace {

// Rows placed in an arena are ordinary shared rows: aligned, distinct, destroyed when released,
// and the arena stays mapped until the last of them is gone, across several chunks.
TEST(Models, ArenaRowsOutliveTheirMakerAndSpanChunks) {
  std::vector<std::shared_ptr<m::Node>> nodes;
  // Watches the arena without keeping it alive, so its expiry shows that the last owner let go.
  std::weak_ptr<m::RowArena> watch;
  {
    auto arena = std::make_shared<m::RowArena>(1024);  // far too small: forces new chunks
    watch = arena;
    for (int i = 0; i < 2000; ++i) {
      auto n = m::make_unidentified_in<m::Node>(arena);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(n.get()) % alignof(m::Node), 0u);
      n->set_label(std::string(40, static_cast<char>('a' + i % 26)));  // heap text inside the row
      nodes.push_back(std::move(n));
    }
    EXPECT_GT(arena->capacity(), 2000 * sizeof(m::Node));
  }
  auto lab = m::make<m::Lab>();
  for (const auto& n : nodes) n->set_lab(lab);
  EXPECT_EQ(lab->nodes().size(), 2000u);
  // 1999 % 26 is 23, so the last label is x forty times.
  EXPECT_EQ(nodes[1999]->label(), std::string(40, static_cast<char>('a' + 1999 % 26)));
  lab.reset();  // the lab goes first: its children forget it
  EXPECT_EQ(nodes[0]->lab(), nullptr);
  EXPECT_FALSE(watch.expired());
  // One row is left, and it alone must keep the arena alive.
  nodes.erase(nodes.begin(), nodes.begin() + 1999);
  EXPECT_FALSE(watch.expired());
  nodes.clear();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
