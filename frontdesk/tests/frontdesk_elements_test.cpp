// Convergence, lab events, metadata and the system-wide node list of the Frontdesk over the real
// role manager and controller on a real database file; the HTTP forms of the element routes run
// in the service's element routes test.
#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
namespace m = orvek_core::models;
using oc::Dict;
using sa::testing::run;

class FrontdeskElementReads : public frontdesk::testing::FrontdeskFixture<> {
 protected:
  // A lab (and optionally a node of it) the controller has never seen.
  std::shared_ptr<m::Lab> unseen_lab(bool with_node) {
    auto lab = m::make<m::Lab>();
    lab->set_title("unseen");
    lab->set_owner(p_.owner);
    s().add(lab);
    if (with_node) {
      auto node = m::make<m::Node>();
      node->set_lab(lab);
      node->set_label("unseen-node");
      s().add(node);
      unseen_node_ = node->id();
    }
    s().commit();
    return lab;
  }

  std::string unseen_node_;
};

TEST_F(FrontdeskElementReads, ConvergenceFollowsTheStateHandlers) {
  const std::string a = p_.lab_a->id();
  const std::string reader = p_.reader->id();
  // Nothing pending: the lab, its node and its link have converged.
  EXPECT_TRUE(run(fd_->converged_lab_handler(s(), a, reader)));
  EXPECT_TRUE(run(fd_->converged_node_handler(s(), a, p_.node_a->id(), reader)));
  EXPECT_TRUE(run(fd_->converged_link_handler(s(), a, p_.link_a->id(), reader)));
  // A lab without nodes and links has converged.
  const std::string empty = run(fd_->create_new_lab(s(), "empty", p_.owner->id(), Dict::object())).at("id");
  EXPECT_TRUE(run(fd_->converged_lab_handler(s(), empty, p_.owner->id())));

  // A link on its way to STARTED: the link and the lab have not converged, though every node has.
  ASSERT_TRUE(ctl_->_get_link_state_handler(p_.link_a->id()).transition(oc::common::LinkState::STARTED));
  EXPECT_FALSE(run(fd_->converged_link_handler(s(), a, p_.link_a->id(), reader)));
  EXPECT_FALSE(run(fd_->converged_lab_handler(s(), a, reader)));
  EXPECT_TRUE(run(fd_->converged_node_handler(s(), a, p_.node_a->id(), reader)));

  // No state handler: the element's not-found error, never an answer.
  auto unseen = unseen_lab(true);
  EXPECT_THROW(run(fd_->converged_node_handler(s(), unseen->id(), unseen_node_, p_.owner->id())),
               oc::common::NodeNotFound);
  EXPECT_THROW(run(fd_->converged_lab_handler(s(), unseen->id(), p_.owner->id())), oc::common::NodeNotFound);
  // The rights check comes first: a user who may not read the lab learns nothing.
  EXPECT_THROW(run(fd_->converged_lab_handler(s(), a, p_.other->id())), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->converged_node_handler(s(), a, p_.node_a->id(), p_.other->id())), sa::InvalidUserRole);
}

TEST_F(FrontdeskElementReads, InterfaceStateIsForPhysicalInterfacesOnly) {
  const std::string a = p_.lab_a->id();
  const std::string reader = p_.reader->id();
  const Dict info = run(fd_->get_lab_interface_info(s(), a, p_.iface_a->id(), reader));
  EXPECT_EQ(info, (Dict{{"label", p_.iface_a->label()}, {"state", "DEFINED_ON_CORE"}}));
  auto loopback = m::make<m::Interface>();
  loopback->set_lab(p_.lab_a);
  loopback->set_node(p_.node_a);
  loopback->set_type("loopback");
  loopback->set_label("lo0");
  s().add(loopback);
  s().commit();
  ctl_->_create_interface_state_handler(loopback->id());
  try {
    run(fd_->get_lab_interface_info(s(), a, loopback->id(), reader));
    ADD_FAILURE() << "a loopback answered a state";
  } catch (const oc::common::LabInterfaceIsLoopback& e) {
    EXPECT_EQ(e.interface_id(), loopback->id());
  }
  // Its record is still there for whoever asks for it.
  EXPECT_EQ(run(fd_->get_interface_info(s(), a, loopback->id(), reader, std::nullopt)).at("label"), "lo0");
}

// A node action answers NOT_ALLOCATED when the node's host has no accessor, a link action fails;
// a link with no state handler is not found by the convergence check.
TEST_F(FrontdeskElementReads, MissingHostAndMissingLinkHandler) {
  const std::string a = p_.lab_a->id();
  const std::string owner = p_.owner->id();
  auto host = m::make<m::ComputeHost>();
  host->set_hostname("gone");
  host->set_server_address("192.0.2.9");
  s().add(host);
  auto deployment = m::make<m::NodeDeployment>();
  deployment->set_compute(host);
  p_.node_a->set_deployment(deployment);
  s().commit();
  ctl_->_force_node_transition(*p_.node_a, oc::common::NodeState::STARTED);
  const Dict not_allocated = std::string(frontdesk::NOT_ALLOCATED);
  EXPECT_EQ(run(fd_->stop_node(s(), a, p_.node_a->id(), owner)), not_allocated);
  // A link's missing host is the caller's to see.
  EXPECT_THROW(run(fd_->start_lab_link(s(), a, p_.link_a->id(), owner)), oc::common::ComputeNotFound);

  auto stray = m::make<m::Link>();
  stray->set_lab(p_.lab_a);
  s().add(stray);
  s().commit();
  EXPECT_THROW(run(fd_->converged_link_handler(s(), a, stray->id(), owner)), oc::common::LinkNotFound);
}

TEST_F(FrontdeskElementReads, MetadataStoresOneChangeEventPerGivenText) {
  const std::string a = p_.lab_a->id();
  const std::string writer = p_.writer->id();
  auto events = [&] { return run(fd_->get_lab_events(s(), a, p_.reader->id())); };
  const std::size_t start = events().size();

  // Nothing given: the lab is looked up, nothing changes and no event is stored.
  run(fd_->save_lab_metadata(s(), a, writer, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(events().size(), start);
  EXPECT_FALSE(s().has_changes());
  EXPECT_THROW(run(fd_->save_lab_metadata(s(), "00000000-0000-4000-8000-000000000001", p_.admin->id(), std::nullopt,
                                          std::nullopt, std::nullopt)),
               oc::common::LabNotFound);

  // All three: title, description, notes in that order whatever the argument order; an equal
  // title still counts as a change.
  run(fd_->save_lab_metadata(s(), a, writer, std::string("new notes"), std::string("lab a"),
                             std::string("two nodes")));
  Dict all = events();
  ASSERT_EQ(all.size(), start + 3) << all.dump();
  const std::pair<const char*, const char*> expected[] = {
      {"title", "lab a"}, {"description", "two nodes"}, {"notes", "new notes"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Dict& e = all[start + i];
    EXPECT_EQ(e["event_type"], "CHANGE");
    EXPECT_EQ(e["element_type"], "LAB");
    EXPECT_EQ(e["data"], (Dict{{expected[i].first, expected[i].second}})) << e.dump();
  }
  EXPECT_EQ(all[start]["previous"], (Dict{{"title", "lab a"}}));
  // Only notes, as the empty text: one event, and the notes are empty.
  run(fd_->save_lab_metadata(s(), a, writer, std::string(), std::nullopt, std::nullopt));
  all = events();
  ASSERT_EQ(all.size(), start + 4);
  EXPECT_EQ(all[start + 3]["data"], (Dict{{"notes", ""}}));
  EXPECT_EQ(all[start + 3]["previous"], (Dict{{"notes", "new notes"}}));
  EXPECT_EQ(p_.lab_a->notes(), "");

  // Readers may not change the texts.
  EXPECT_THROW(run(fd_->save_lab_metadata(s(), a, p_.reader->id(), std::string("x"), std::nullopt, std::nullopt)),
               sa::InvalidUserRole);
  EXPECT_EQ(events().size(), start + 4);
}

TEST_F(FrontdeskElementReads, EventsNeedTheControllersTrackerNotTheRow) {
  // The lab row exists but the controller keeps no tracker for it.
  auto unseen = unseen_lab(false);
  EXPECT_THROW(run(fd_->get_lab_events(s(), unseen->id(), p_.owner->id())), oc::common::LabNotFound);
  EXPECT_THROW(run(fd_->get_lab_events(s(), p_.lab_a->id(), p_.other->id())), sa::InvalidUserRole);
}

TEST_F(FrontdeskElementReads, NodeListIsForTheDiagnosticsRightAlone) {
  // The owner may read lab a, the other user lab b: neither gets the system's list.
  for (const auto& user : {p_.owner, p_.other, p_.writer})
    EXPECT_THROW(run(fd_->get_node_list(s(), user->id())), sa::InvalidUserRole) << user->username();
  Dict nodes = run(fd_->get_node_list(s(), p_.admin->id()));
  std::set<std::string> ids;
  for (const auto& n : nodes) ids.insert(n["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{p_.node_a->id(), p_.node_b->id()}));
}

}  // namespace

namespace {

// The arguments create_node sets itself cannot come in with the node's fields, and the
// definition and label must be there; each refusal comes before the controller acts.
TEST_F(FrontdeskElementReads, NodeCreationArgumentsAreCheckedFirst) {
  const std::string a = p_.lab_a->id();
  struct Case {
    const char* what;
    Dict data;
    bool key_error;  // else a TypeError
  };
  const Case cases[] = {
      {"no definition", Dict{{"label", "n1"}}, true},
      {"lab_id", Dict{{"node_definition", "vrouter"}, {"label", "n2"}, {"lab_id", p_.lab_b->id()}}, false},
      {"node_type", Dict{{"node_definition", "vrouter"}, {"label", "n3"}, {"node_type", "vswitch"}}, false},
      {"populate_interfaces", Dict{{"node_definition", "vrouter"}, {"label", "n4"}, {"populate_interfaces", true}},
       false},
      {"no label", Dict{{"node_definition", "vrouter"}}, false},
  };
  const std::size_t nodes_before = p_.lab_a->nodes().size();
  for (const auto& c : cases) {
    Dict data = c.data;
    if (c.key_error) {
      EXPECT_THROW(run(fd_->create_lab_node(s(), a, data, p_.writer->id())), oc::common::KeyError) << c.what;
    } else {
      EXPECT_THROW(run(fd_->create_lab_node(s(), a, data, p_.writer->id())), oc::common::TypeError) << c.what;
    }
    // Refused before anything was taken out of it.
    EXPECT_EQ(data, c.data) << c.what;
  }
  // The rights check comes before the data is looked at.
  Dict empty = Dict::object();
  EXPECT_THROW(run(fd_->create_lab_node(s(), a, empty, p_.reader->id())), sa::InvalidUserRole);
  // Pinning needs an administrator, null included.
  Dict pinned{{"node_definition", "vrouter"}, {"label", "n5"}, {"pinned_compute_id", nullptr}};
  EXPECT_THROW(run(fd_->create_lab_node(s(), a, pinned, p_.owner->id())), sa::InvalidUserRole);
  EXPECT_TRUE(pinned.contains("node_definition"));
  EXPECT_EQ(p_.lab_a->nodes().size(), nodes_before);
}

}  // namespace
