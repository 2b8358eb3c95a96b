// The definitions that the nodes of every lab use: every node names its node definition, and
// only deployed nodes hold an image definition, the one their launch resolves.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

using Ids = std::set<std::string, std::less<>>;

class DefinitionsInUse : public ControllerTest {
 protected:
  std::shared_ptr<models::Node> add_node(db::Session& s, models::Lab& lab, const std::string& nd,
                                         const std::string& label, std::optional<std::string> image,
                                         const std::shared_ptr<models::ComputeHost>& host) {
    auto node = ctl_->_create_node(s, lab, *nd_.get_definition(nd), Dict{{"label", label}});
    node->set_image_definition(std::move(image));
    if (host) deploy(*node, host);
    return node;
  }
};

TEST_F(DefinitionsInUse, NodesNameNodeDefinitionsDeploymentsRunImageDefinitions) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto host = add_host(s, "compute-1");
  // A writable node definition without any image definition of its own.
  Dict bare = nd_.export_definition_dict("linux_server");
  bare["id"] = "bare_server";
  nd_.add_definition(bare);
  auto one = c.create_lab(s, Dict{{"title", "one"}});
  auto two = c.create_lab(s, Dict{{"title", "two"}});
  struct Case {
    models::Lab* lab;
    const char* nd;
    std::optional<std::string> image;
    bool deployed;
  };
  const Case cases[] = {
      // Undeployed: its node definition counts, the image definition it names does not.
      {one.get(), "linux_server", "linux-server-12", false},
      // Deployed without naming one: the node definition's default.
      {one.get(), "vrouter", std::nullopt, true},
      // Deployed and naming one: that one, whatever the default.
      {two.get(), "jev_router", "jev-router-1-0", true},
      // Deployed virtual node and a node definition without images: no image definition.
      {two.get(), "unmanaged_switch", std::nullopt, true},
      {two.get(), "bare_server", std::nullopt, true},
      // An empty name means none named.
      {two.get(), "vswitch", "", false},
  };
  int k = 0;
  for (const auto& cs : cases)
    add_node(s, *cs.lab, cs.nd, "n" + std::to_string(k++), cs.image, cs.deployed ? host : nullptr);
  auto in_use = utils::summarize_definitions_in_use(s, nd_);
  EXPECT_EQ(in_use.node_definitions,
            (Ids{"bare_server", "jev_router", "linux_server", "unmanaged_switch", "vrouter", "vswitch"}));
  EXPECT_EQ(in_use.image_definitions, (Ids{"jev-router-1-0", "vrouter-1-0"}));
}

// A lab that another request is still importing is in no one's view, but the definitions its
// nodes name are in use: removing one would leave those nodes without it.
TEST_F(DefinitionsInUse, NodesOfALabStillBeingMadeCount) {
  auto& c = make();
  auto maker = c.db_session_cls()();
  maker.keep_new_rows_private();
  auto lab = c.create_lab(maker, Dict{{"title", "being imported"}}, false);
  add_node(maker, *lab, "vrouter", "n0", std::nullopt, nullptr);
  auto other = c.db_session_cls()();
  EXPECT_TRUE(other.all<models::Node>().empty());
  EXPECT_EQ(utils::summarize_definitions_in_use(other, nd_).node_definitions, (Ids{"vrouter"}));
}

TEST_F(DefinitionsInUse, NoNodesUseNothing) {
  auto& c = make();
  auto s = c.db_session_cls()();
  c.create_lab(s, Dict{{"title", "empty"}});
  auto in_use = utils::summarize_definitions_in_use(s, nd_);
  EXPECT_TRUE(in_use.node_definitions.empty());
  EXPECT_TRUE(in_use.image_definitions.empty());
}

}  // namespace
}  // namespace orvek_core::controller
