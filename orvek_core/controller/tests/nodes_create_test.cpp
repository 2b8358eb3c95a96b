// Adding nodes with their default interfaces, fetching a booted node's running configuration,
// link convergence, and which nodes resource accounting leaves aside.
#include <gtest/gtest.h>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/tests/nodes_fixture.h"

namespace orvek_core::controller {
namespace {

// Adds a compact text form of a node's interfaces, so that one comparison covers label, type, slot
// and order.
class NodeCreateTest : public NodesTest {
 protected:
  // "label type slot" of each interface of the node, in order.
  static std::vector<std::string> interfaces_of(const models::Node& node) {
    // An interface without a slot shows "-", as in "Loopback0 loopback -".
    std::vector<std::string> out;
    for (const auto& i : node.interfaces())
      out.push_back(i->label() + " " + i->type() + " " +
                    (i->slot() ? std::to_string(*i->slot()) : std::string("-")));
    return out;
  }
};

// create_node checks first, builds the node with its interfaces and commits once itself.
// add_physical_node, tried near the end, leaves the commit to its caller.
TEST_F(NodeCreateTest, CreateNodeChecksTheLabelAndCommitsOnce) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "t"}});
  s().commit();
  const std::string lab_id = lab->id();
  EXPECT_THROW(c.create_node(s(), "no-such-lab", "vrouter", "r1"), common::LabNotFound);

  const std::size_t events_before = events(lab_id).size();
  auto router = c.create_node(s(), lab_id, "vrouter", "r1");
  EXPECT_FALSE(s().has_changes());
  EXPECT_EQ(interfaces_of(*router), std::vector<std::string>{"Loopback0 loopback -"});
  // The populate flag adds the definition's default physical interfaces, four for this one.
  // Without it r1 got only its loopback.
  auto populated = c.create_node(s(), lab_id, "vrouter", "r2", Dict{{"x", 40}}, true);
  EXPECT_EQ(populated->x(), 40);
  EXPECT_EQ(interfaces_of(*populated),
            (std::vector<std::string>{"Loopback0 loopback -", "eth0 physical 0", "eth1 physical 1",
                                      "eth2 physical 2", "eth3 physical 3"}));
  auto server = c.create_node(s(), lab_id, "linux_server", "s1");
  // This definition has no loopback, so an unpopulated node has no interfaces at all.
  EXPECT_TRUE(server->interfaces().empty());
  auto all = events(lab_id);
  // Skips the two events of r1 (node and loopback) and takes the six of r2: the node, its loopback
  // and four physical interfaces. The node must be announced before its interfaces.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before) + 2,
                                     all.begin() + static_cast<std::ptrdiff_t>(events_before) + 8),
            (std::vector<std::string>{"ADD NODE", "ADD INTERFACE", "ADD INTERFACE", "ADD INTERFACE",
                                      "ADD INTERFACE", "ADD INTERFACE"}));

  // A prepared list is used as it stands, whatever the populate flag says.
  auto list = nd_.get_definition("vrouter")->physical_interface_list();
  // Asking for slot 2 also brings in slots 0 and 1, which gives three physical interfaces. The
  // flag alone would have made four, so the result shows that the list wins.
  Dict request{{"slot", 2}};
  list.add(request);
  auto listed = c.create_node(s(), lab_id, "vrouter", "r3", Dict::object(), true, list);
  EXPECT_EQ(interfaces_of(*listed),
            (std::vector<std::string>{"Loopback0 loopback -", "eth0 physical 0", "eth1 physical 1",
                                      "eth2 physical 2"}));

  // Refusals before anything is made: a label in use, an empty label.
  const std::size_t nodes = lab->nodes().size();
  // The empty label is refused with the same error as one in use. The exception is caught by hand
  // to check the label it carries.
  for (const std::string label : {"r1", ""}) {
    try {
      c.create_node(s(), lab_id, "vrouter", label);
      ADD_FAILURE() << "label '" << label << "' accepted";
    } catch (const common::NodeLabelInUse& e) {
      EXPECT_EQ(e.label(), label);
    }
  }
  EXPECT_EQ(lab->nodes().size(), nodes);
  // The definition's refusal reaches the caller and nothing is committed.
  EXPECT_THROW(c.create_node(s(), lab_id, "vrouter", "r4", Dict{{"boot_disk_size", 10}}),
               common::CannotModifyNode);
  // Clears whatever the refused creation may have left in the session, so the next check starts
  // from stored data.
  s().rollback();
  EXPECT_THROW(c.create_node(s(), lab_id, "no_such_definition", "r5"), common::NodeDefinitionNotFound);
  s().rollback();

  // add_physical_node builds in the session and leaves the commit to its caller.
  auto built = c.add_physical_node(s(), *lab, "linux_server", "s2", true);
  EXPECT_EQ(interfaces_of(*built), std::vector<std::string>{"eth0 physical 0"});
  // Still open in the session, so the rollback below removes s2 again.
  EXPECT_TRUE(s().has_changes());
  s().rollback();

  // After the restart the lab is read back from storage, which shows what was really committed.
  restart();
  auto& s2 = s();
  auto stored = lab_utils::get_lab(s2, lab_id);
  std::vector<std::string> labels;
  for (const auto& n : stored->nodes()) labels.push_back(n->label() + ":" + std::to_string(n->interfaces().size()));
  // The number after each label counts interfaces. r4, r5 and s2 are absent because they were
  // refused or rolled back.
  EXPECT_EQ(labels, (std::vector<std::string>{"r1:1", "r2:5", "s1:0", "r3:4"}));
}

// The checks run in a fixed order: the node must be in the given lab, then be booted, then have a
// definition that supports extraction. Only after that is the extractor called.
TEST_F(NodeCreateTest, ExtractingTheRunningConfiguration) {
  Dict handed;
  int extractions = 0;
  std::exception_ptr next_failure;
  // The extractor here counts its calls, keeps the data it is given and returns a text made from
  // the label.
  extraction_ = std::make_unique<config_extraction::ConfigExtractionManager>(
      config_extraction::ConfigExtractionOptions{
          .socktty_binary = "/bin/sh",
          .extractor = [&](const models::Node& node, const Dict& qatra) -> Awaitable<std::string> {
            ++extractions;
            handed = qatra;
            // The exchange empties next_failure as it is raised, so one setting fails one
            // extraction and the next works again.
            if (next_failure) std::rethrow_exception(std::exchange(next_failure, nullptr));
            co_return "hostname " + node.label() + "\n";
          }});
  make_hosts();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "t"}});
  auto other = c.create_lab(s(), Dict{{"title", "other"}});
  // The four nodes cover both questions: vrouter supports extraction and linux_server does not,
  // each once booted and once not.
  auto booting = c.create_node(s(), lab->id(), "vrouter", "booting");
  auto no_support = c.create_node(s(), lab->id(), "linux_server", "server");
  auto booted = c.create_node(s(), lab->id(), "vrouter", "edge");
  auto idle_server = c.create_node(s(), lab->id(), "linux_server", "idle");
  for (auto* n : {booting.get(), no_support.get(), booted.get(), idle_server.get()}) define_like(*n, worker_);
  put_in_state(*booting, NodeState::STARTED);
  put_in_state(*no_support, NodeState::BOOTED);
  put_in_state(*booted, NodeState::BOOTED);
  put_in_state(*idle_server, NodeState::STOPPED);
  s().commit();
  // Runs the coroutine to its end and passes its exceptions on, so the checks below can treat
  // extraction as a plain call.
  const auto extract = [&](const std::string& lab_id, const std::string& node_id) {
    std::string text;
    run([&]() -> Awaitable<void> { text = co_await c.extract_node_config(s(), lab_id, node_id); });
    return text;
  };

  EXPECT_THROW(extract(lab->id(), "no-such-node"), common::NodeNotFound);
  // The node exists, but in a different lab, and that counts as not found.
  EXPECT_THROW(extract(other->id(), booted->id()), common::NodeNotFound);
  // Not booted comes first, also for a definition that cannot extract at all.
  for (const auto& node : {booting, idle_server}) {
    LogCapture cap;
    try {
      extract(lab->id(), node->id());
      ADD_FAILURE() << node->label();
    } catch (const common::ConfigExtractionNotPossible& e) {
      EXPECT_EQ(e.label(), node->label());
    }
    EXPECT_EQ(cap.messages(LogLevel::kWarning),
              std::vector<std::string>{"Unable to extract configuration on node that isn't booted, " +
                                       lab->id() + "/" + node->id()});
  }
  // This node is booted, so it passes the state check and fails on its definition.
  try {
    extract(lab->id(), no_support->id());
    ADD_FAILURE() << "no extraction support";
  } catch (const common::ConfigExtractionNotSupported& e) {
    EXPECT_EQ(e.definition_id(), "linux_server");
  }
  // None of the refusals so far may have reached the extractor.
  EXPECT_EQ(extractions, 0);

  // The extractor's failure reaches the caller and stores nothing.
  next_failure = std::make_exception_ptr(common::LLDError("console busy"));
  EXPECT_THROW(extract(lab->id(), booted->id()), common::LLDError);
  EXPECT_TRUE(changes_of(*booted, "configuration").empty());

  const std::string text = extract(lab->id(), booted->id());
  EXPECT_EQ(text, "hostname edge\n");
  // The extractor gets the data computed from the node's image and its definition, not just the
  // node.
  EXPECT_EQ(handed, nd_.get_qatra_data(booted->image_definition(), *nd_.get_definition("vrouter")));
  EXPECT_EQ(configuration_files(*booted)[0]["content"], text);
  EXPECT_EQ(changes_of(*booted, "configuration").size(), 1U);
  // The new configuration is in the session but not committed. That is left to the caller.
  EXPECT_TRUE(s().has_changes());
  // The same text again still stores one change.
  extract(lab->id(), booted->id());
  EXPECT_EQ(changes_of(*booted, "configuration").size(), 2U);
}

// A link has converged when no transition is pending, whatever state it is in: true when new,
// false between begin and complete, true again afterwards.
TEST_F(NodeCreateTest, LinkConvergence) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = build_lab(s(), 2);
  auto link = c._create_link(s(), *lab, *lab->nodes()[0]->physical_interfaces()[0],
                             *lab->nodes()[1]->physical_interfaces()[0]);
  EXPECT_TRUE(c.has_link_converged(link->id()));
  c._begin_link_transition(*link, LinkState::STARTED);
  EXPECT_FALSE(c.has_link_converged(link->id()));
  c._complete_link_transition(*link, LinkState::STARTED);
  EXPECT_TRUE(c.has_link_converged(link->id()));
  LogCapture cap;
  // An unknown link is an error, not "not converged", so a caller that polls cannot wait on it for
  // ever.
  EXPECT_THROW(c.has_link_converged("no-such-link"), common::LinkNotFound);
  EXPECT_TRUE(cap.has(LogLevel::kError, "Missing link state handler: no-such-link"));
}

TEST_F(NodeCreateTest, UnmanagedSwitchesAndExternalConnectorsAside) {
  make_hosts();
  auto& c = *ctl_;
  auto lab = c.create_lab(s(), Dict{{"title", "t"}});
  struct Row {
    const char* definition;
    bool by_default;
    bool with_external_connectors;
  };
  // An unmanaged switch is set aside either way. An external connector is set aside only while the
  // flag is false, and an ordinary node never is.
  const Row rows[] = {
      {"unmanaged_switch", true, true},
      {"external_connector", true, false},
      {"vrouter", false, false},
  };
  for (const Row& row : rows) {
    auto node = c._create_node(s(), *lab, *nd_.get_definition(row.definition),
                               Dict{{"label", std::string(row.definition)}});
    EXPECT_EQ(c._is_node_ums_ec(*node), row.by_default) << row.definition;
    // Passing false must give the same answer as leaving the flag out.
    EXPECT_EQ(c._is_node_ums_ec(*node, false), row.by_default) << row.definition;
    EXPECT_EQ(c._is_node_ums_ec(*node, true), row.with_external_connectors) << row.definition;
  }
}

// A new node's tags pass what an edit of its tags passes: the text rules, the normalisation
// against the lab and the host port checks. A refusal comes before anything is made.
TEST_F(NodeCreateTest, CreateNodeChecksTheTagsAsAnEditWould) {
  make_hosts();
  auto& c = *ctl_;
  common::Settings settings = common::default_settings();
  common::set_settings(settings);  // host ports 2000..7999
  auto lab = c.create_lab(s(), Dict{{"title", "t"}});
  // The rows below lean on this node: it fixes the spelling "Core" and holds host port 2001
  // through its serial tag.
  c.create_node(s(), lab->id(), "linux_server", "edge", Dict{{"tags", {"Core", "serial:2001"}}});
  const std::string lab_id = lab->id();
  using Tags = std::vector<std::string>;
  struct Case {
    const char* name;
    Dict tags;
    std::string error;  // "" for success
    Tags stored;
  };
  // Some rows sit just past a limit: 65 characters against 64, port 8000 against 7999. When two
  // tags of one node ask for the same port, the later one is named as the offender.
  const Case cases[] = {
      {"separator replaced", {"a,b", "x"}, "", {"a_b", "x"}},
      {"another node's form taken", {"CORE"}, "", {"Core"}},
      {"no tags at all", nullptr, "", {}},
      {"free port in the range", {"vnc:5901"}, "", {"vnc:5901"}},
      {"case duplicates", {"blue", "Blue"}, "TagDuplicate: ('blue', 'Blue')", {}},
      {"empty tag", {"x", ""}, "ValueError: A tag may not be empty", {}},
      {"control character", {"a\tb"}, "ValueError: Tag may not hold control characters", {}},
      {"65 characters", {std::string(65, 't')}, "ValueError: Tag is longer than 64 characters", {}},
      {"not a list", "core",
       "ValueError: Invalid value for node attribute tags: expected a list of texts", {}},
      {"not texts", {1, 2}, "ValueError: Invalid value for node attribute tags: expected a list of texts",
       {}},
      {"port outside the range", {"vnc:8000"},
       "ValueError: Tag vnc:8000 asks for host port 8000 outside the range 2000-7999", {}},
      {"port another node holds", {"pat:tcp:2001:22"},
       "ValueError: Tag pat:tcp:2001:22 asks for host port 2001, which another node already holds",
       {}},
      {"one port asked twice", {"vnc:5902", "serial:5902"},
       "ValueError: Tag serial:5902 asks for host port 5902, which tag vnc:5902 of the node already "
       "asks for",
       {}},
  };
  int n = 0;
  // Nodes accepted in earlier rows stay in the lab with their tags and ports. Port 5901 is taken
  // after its row, which is why the clash within one node uses 5902.
  for (const Case& k : cases) {
    const std::string label = "server" + std::to_string(n++);
    const std::size_t nodes = lab->nodes().size();
    const std::size_t annotations = lab->smart_annotations().size();
    const std::size_t stored_events = events(lab_id).size();
    std::string error;
    std::shared_ptr<models::Node> node;
    try {
      node = c.create_node(s(), lab_id, "linux_server", label, Dict{{"tags", k.tags}});
    } catch (const common::Error& e) {
      // Type and text in one string, so a row can pin down both and an empty string can mean
      // success.
      error = std::string(e.name()) + ": " + e.str();
    }
    EXPECT_EQ(error, k.error) << k.name;
    // A refusal must leave no node, annotation, event or open change behind. No rollback is needed
    // before the next row.
    if (!error.empty()) {
      EXPECT_EQ(lab->nodes().size(), nodes) << k.name;
      EXPECT_EQ(lab->smart_annotations().size(), annotations) << k.name;
      EXPECT_EQ(events(lab_id).size(), stored_events) << k.name;
      EXPECT_FALSE(s().has_changes()) << k.name;
      continue;
    }
    // ASSERT, since the node is dereferenced next.
    ASSERT_TRUE(node) << k.name;
    EXPECT_EQ(node->tags(), k.stored) << k.name;
    // The lab's annotations follow the stored forms, not the request's.
    for (const auto& tag : k.stored) {
      bool annotated = false;
      for (const auto& sa : lab->smart_annotations()) annotated = annotated || sa->tag() == tag;
      EXPECT_TRUE(annotated) << k.name << ": " << tag;
    }
  }
  // Only the request's own spelling would have needed these.
  for (const auto& sa : lab->smart_annotations()) {
    // "a,b" was stored as "a_b" and "CORE" as the existing "Core", so neither request spelling may
    // have an annotation.
    EXPECT_NE(sa->tag(), "a,b");
    EXPECT_NE(sa->tag(), "CORE");
  }
}

}  // namespace
}  // namespace orvek_core::controller
