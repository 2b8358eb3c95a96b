/*
 * Exercises node definitions from parsing to use: which dictionaries are refused, which properties
 * a node may override, how interface slots are filled, and how a node's parameters and
 * configuration files follow the definition. Each test starts from the dictionary built by
 * minimal(), changes some keys where needed and hands it to NodeDefinition::from_dict. Interface
 * tests report existing slots with check, request new ones with add and collect the result from
 * complete. Configuration tests sync one node several times, so each step depends on the state
 * left by the step before it.
 */
#include "orvek_core/node_definitions/node_definition.h"

#include <gtest/gtest.h>

#include "orvek_core/models/models.h"
#include "orvek_core/node_definitions/models.h"

namespace orvek_core::node_definitions {
namespace {

using common::InvalidInterfaceParameter;
using common::NodeDefinitionInvalid;
using common::ValueError;

// The id is pasted into the JSON text unescaped, so it must not contain a quote or a backslash.
// Other tests rely on the numbers here: four labels give slots 0 to 3, and min_count 1 is what an
// empty node is filled up to.
Dict minimal(std::string id = "r1") {
  return Dict::parse(R"({
    "id": ")" + id + R"(",
    "general": {"nature": "router"},
    "ui": {"label": "R", "label_prefix": "r", "icon": "router"},
    "device": {"interfaces": {"physical": ["e0", "e1", "e2", "e3"], "default_count": 2,
                              "min_count": 1}},
    "sim": {"driver": "router", "domain_driver": "kvm", "ram": 512, "cpus": 2},
    "configuration": {"provisioning": {"files": [
        {"name": "main.cfg", "content": "default main"},
        {"name": "extra.cfg", "content": "default extra"},
        {"name": "locked.cfg", "editable": false, "content": "fixed"}]}},
    "parameters": {"mode": "fast", "depth": 3}
  })");
}

struct InvalidCase {
  const char* name;
  std::string json_pointer;  // where to change the minimal definition
  Dict value;
  // The message must begin with this field followed by a colon; when empty, any message that is
  // not empty will do.
  std::string expected_field;
};

TEST(NodeDefinition, RefusalsNameTheField) {
  const std::vector<InvalidCase> cases = {
      {"read_only not a flag", "/general/read_only", "maybe", "general.read_only"},
      {"unknown nature", "/general/nature", "toaster", "general.nature"},
      {"id with a slash", "/id", "../x", "id"},
      {"ram below 1", "/sim/ram", 0, "sim.ram"},
      {"label not text", "/device/interfaces/physical/2", 5, "device.interfaces.physical.2"},
      {"unknown top key", "/colour", "red", ""},
      {"default count above capacity", "/device/interfaces/default_count", 9,
       "device.interfaces.default_count"},
      {"boot line empty", "/boot", Dict::parse(R"({"completed": [""]})"), "boot.completed.0"},
  };
  for (const auto& c : cases) {
    Dict d = minimal();
    // Writing through a JSON pointer creates a missing member, which is how /boot and /colour get
    // in, while /device/interfaces/physical/2 overwrites the third label.
    d[Dict::json_pointer(c.json_pointer)] = c.value;
    try {
      NodeDefinition::from_dict(d);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const NodeDefinitionInvalid& e) {
      if (!c.expected_field.empty()) {
        // rfind with position 0 matches only at the start of the message. The added colon keeps a
        // longer field name with the same beginning from passing.
        EXPECT_EQ(e.str().rfind(c.expected_field + ":", 0), 0u) << c.name << ": " << e.str();
      } else {
        EXPECT_FALSE(e.str().empty()) << c.name;
      }
    }
  }
}

TEST(NodeDefinition, VirtualIdsMustRunNoImageAndTakeNoParameters) {
  Dict d = minimal(std::string(UNMANAGED_SWITCH));
  EXPECT_THROW(NodeDefinition::from_dict(d), NodeDefinitionInvalid);  // domain driver kvm
  d["sim"]["domain_driver"] = "none";
  EXPECT_THROW(NodeDefinition::from_dict(d), NodeDefinitionInvalid);  // has parameters
  // With this key gone the dictionary is accepted, so the parameters alone caused the second
  // refusal.
  d.erase("parameters");
  auto nd = NodeDefinition::from_dict(d);
  EXPECT_TRUE(nd->is_virtual());
  EXPECT_TRUE(is_virtual_node(nd->id()));
  // A definition that runs no image refuses image definitions and every inheritable property.
  auto refused = nd->filter_node_inherited_properties(
      Dict::parse(R"({"ram": 1, "image_definition": "x", "label": "a"})"));
  // The label is not an inheritable property and passes; the names come back in the order they
  // were given.
  EXPECT_EQ(refused, (std::vector<std::string>{"ram", "image_definition"}));
}

TEST(NodeDefinition, ReadOnlyDefaultsToFalseAndSimDataAndInheritance) {
  Dict d = minimal();
  // Each group turns off one property and leaves the other unnamed, so the checks below also show
  // that an unnamed property counts as inheritable.
  d["inherited"] = Dict::parse(R"({"ui": {"ram": false}, "image": {"cpus": false}})");
  auto nd = NodeDefinition::from_dict(d);
  EXPECT_FALSE(nd->read_only());
  // The default is written into the stored data too, not just returned by the accessor.
  EXPECT_EQ(nd->data()["general"]["read_only"], false);
  auto sim = nd->get_driver_sim_data_simplified();
  EXPECT_EQ(sim.ram, 512);
  EXPECT_EQ(sim.cpus, 2);
  EXPECT_EQ(sim.boot_disk_size, std::nullopt);
  EXPECT_EQ(sim.get("cpus"), 2);
  EXPECT_FALSE(nd->inherited_fields().ui.at("ram"));
  EXPECT_TRUE(nd->inherited_fields().ui.at("cpus"));
  // The image group does not affect the node filter: cpus is off here, yet the call below refuses
  // only ram, which is off in the ui group.
  EXPECT_FALSE(nd->inherited_fields().image.at("cpus"));
  // A null value resets and is always allowed; ram set by the node is refused.
  EXPECT_EQ(nd->filter_node_inherited_properties(Dict::parse(R"({"ram": 4, "cpus": 1})")),
            std::vector<std::string>{"ram"});
  EXPECT_TRUE(nd->filter_node_inherited_properties(Dict::parse(R"({"ram": null})")).empty());
}

// ---- physical interface list -------------------------------------------------------------------

TEST(InterfaceList, CheckRefusesSlotsOutOfOrderAndForeignLabels) {
  auto nd = NodeDefinition::from_dict(minimal());
  struct Case {
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> existing;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{0, "e0"}, {1, "e1"}}, true},
      {{{1, "e1"}}, false},                 // gap before it
      {{{0, "e1"}}, false},                 // label of another slot
      {{{std::nullopt, "e0"}}, false},      // no slot
      {{{0, "e0"}, {0, "e0"}}, false},      // twice
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A list remembers the slots it has accepted, so each case needs a fresh one. The repeated
    // slot 0 is refused only because the first pair was taken.
    auto list = nd->physical_interface_list();
    bool ok = true;
    try {
      for (const auto& [slot, label] : cases[i].existing) list.check(slot, label);
    } catch (const InvalidInterfaceParameter&) {
      ok = false;
    }
    EXPECT_EQ(ok, cases[i].ok) << "case " << i;
  }
}

TEST(InterfaceList, AddChoosesSlotsAndCompleteFillsGapsAndMinimum) {
  auto nd = NodeDefinition::from_dict(minimal());
  {
    // Nothing existing, nothing asked: the minimum count.
    auto list = nd->physical_interface_list();
    auto made = list.complete();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], Dict::parse(R"({"slot": 0, "label": "e0", "type": "physical"})"));
    // The first call already brought the list up to the minimum, so a second has nothing to make.
    EXPECT_TRUE(list.complete().empty());
  }
  {
    auto list = nd->physical_interface_list();
    list.check(0, "e0");
    // Slot 0 is occupied by the check above, so a request without a slot gets the lowest free one,
    // 1.
    Dict no_slot = Dict::object();
    list.add(no_slot);
    EXPECT_EQ(no_slot["slot"], 1);  // written back into the caller's fields
    Dict mac = Dict::parse(R"({"slot": 3, "mac_address": "52:54:00:00:00:01"})");
    list.add(mac);
    EXPECT_TRUE(list.contains(0));
    EXPECT_TRUE(list.contains(3));
    // Asking for slot 3 does not fill the gap at once; slot 2 appears only when complete runs.
    EXPECT_FALSE(list.contains(2));
    auto made = list.complete();
    // Slot 0 came in through check as already existing, so it is not among the made ones, and
    // made[1] is slot 2 rather than slot 1.
    ASSERT_EQ(made.size(), 3u);  // slots 1, 2 (gap) and 3
    EXPECT_EQ(made[1]["slot"], 2);
    EXPECT_EQ(made[1]["label"], "e2");
    EXPECT_EQ(made[2]["mac_address"], "52:54:00:00:00:01");
  }
  const std::vector<std::pair<const char*, Dict>> refused = {
      {"slot beyond capacity", Dict::parse(R"({"slot": 4})")},
      {"negative slot", Dict::parse(R"({"slot": -1})")},
      {"taken slot", Dict::parse(R"({"slot": 0})")},
      {"wrong label", Dict::parse(R"({"slot": 1, "label": "e3"})")},
      {"unknown field", Dict::parse(R"({"slot": 1, "speed": 10})")},
      {"slot not a number", Dict::parse(R"({"slot": "1"})")},
  };
  for (const auto& [name, fields] : refused) {
    auto list = nd->physical_interface_list();
    // Occupying slot 0 gives the taken-slot case something to collide with and makes slot 1 the
    // next free one for the others.
    list.check(0, "e0");
    // add may write a slot into its argument, so it gets a copy of the constant table entry.
    Dict f = fields;
    EXPECT_THROW(list.add(f), InvalidInterfaceParameter) << name;
  }
  // A full node has no free slot.
  auto list = nd->physical_interface_list();
  // The slots must be reported in ascending order, since check refuses gaps; e0 to e3 use up all
  // four labels.
  for (int i = 0; i < 4; ++i) list.check(i, "e" + std::to_string(i));
  Dict f = Dict::object();
  EXPECT_THROW(list.add(f), InvalidInterfaceParameter);
}

TEST(InterfaceList, CustomMacRefusedWhereTheDefinitionForbidsIt) {
  Dict d = minimal();
  d["device"]["interfaces"]["allow_custom_mac"] = false;
  auto list = NodeDefinition::from_dict(d)->physical_interface_list();
  // The same address is accepted in the test above, where allow_custom_mac is not given, so the
  // flag is what refuses it here.
  Dict f = Dict::parse(R"({"mac_address": "52:54:00:00:00:01"})");
  EXPECT_THROW(list.add(f), InvalidInterfaceParameter);
}

// ---- parameters and configuration ---------------------------------------------------------------

TEST(NodeDefinition, SyncParametersKeepsDeclaredValuesAndDropsTheRest) {
  auto nd = NodeDefinition::from_dict(minimal());
  auto node = models::make<models::Node>();
  // depth is declared and keeps 9 over the default 3, stale is undeclared and goes, and the absent
  // mode is filled in as "fast".
  node->set_parameters(Dict::parse(R"({"depth": 9, "stale": true})"));
  nd->sync_parameters(*node);
  EXPECT_EQ(node->parameters(), Dict::parse(R"({"mode": "fast", "depth": 9})"));
}

// Maps each file name to its content and altered flag. The map sorts by name, so file order has to
// be checked on configs() itself, and a file without content looks the same as an empty one.
std::map<std::string, std::pair<std::string, bool>> files_of(const models::Node& node) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (const auto& c : node.configs()) out[c->name()] = {c->content().value_or(""), c->altered()};
  return out;
}

TEST(NodeDefinition, SyncConfigurationAppliesEachFormOfValue) {
  auto nd = NodeDefinition::from_dict(minimal());
  // Overrides the default of extra.cfg only; main.cfg and locked.cfg keep the definition's text.
  const Dict image_conf = Dict::parse(R"([{"name": "extra.cfg", "content": "image extra"}])");
  auto node = models::make<models::Node>();

  // Nothing given: every file from the defaults, the image's over the definition's.
  nd->sync_configuration(*node, nullptr, image_conf);
  auto f = files_of(*node);
  ASSERT_EQ(node->configs().size(), 3u);
  EXPECT_EQ(node->configs()[0]->name(), "main.cfg");  // definition order, main first
  EXPECT_EQ(f["main.cfg"], std::make_pair(std::string("default main"), false));
  EXPECT_EQ(f["extra.cfg"], std::make_pair(std::string("image extra"), false));

  // A text sets the main file; an empty dictionary changes nothing.
  nd->sync_configuration(*node, "hostname a", image_conf);
  nd->sync_configuration(*node, Dict::object(), image_conf);
  // The text survives the empty dictionary that followed it, and the file now counts as altered.
  EXPECT_EQ(files_of(*node)["main.cfg"], std::make_pair(std::string("hostname a"), true));

  // One file by name.
  nd->sync_configuration(*node, Dict::parse(R"({"name": "extra.cfg", "content": "x"})"), image_conf);
  EXPECT_EQ(files_of(*node)["extra.cfg"].first, "x");
  EXPECT_EQ(files_of(*node)["main.cfg"].first, "hostname a");

  // A list replaces the whole configuration: unlisted files return to their defaults.
  nd->sync_configuration(*node, Dict::parse(R"([{"name": "main.cfg", "content": "m2"}])"),
                         image_conf);
  f = files_of(*node);
  EXPECT_EQ(f["main.cfg"], std::make_pair(std::string("m2"), true));
  // The "x" set by name is gone, and the file falls back to the image's text, not the
  // definition's, with its altered flag cleared.
  EXPECT_EQ(f["extra.cfg"], std::make_pair(std::string("image extra"), false));
  EXPECT_EQ(node->configs().size(), 3u);

  // Refusals change nothing.
  const std::vector<Dict> refused = {
      Dict::parse(R"({"name": "nope.cfg", "content": "x"})"),
      Dict::parse(R"({"name": "locked.cfg", "content": "x"})"),
      Dict::parse(R"([{"name": "main.cfg", "content": "ok"}, {"name": "main.cfg"}])"),
      Dict(5),
  };
  for (const auto& value : refused) {
    EXPECT_THROW(nd->sync_configuration(*node, value, image_conf), ValueError) << value.dump();
    // The list case opens with a valid entry for main.cfg before repeating the name. Still reading
    // "m2" shows that the whole value is checked before any of it is applied.
    EXPECT_EQ(files_of(*node)["main.cfg"].first, "m2") << value.dump();
  }
}

TEST(NodeDefinition, ExternalConnectorConfigurationIsItsKey) {
  Dict d = minimal(std::string(EXTERNAL_CONNECTOR));
  d["general"]["nature"] = "external_connector";
  // Replacing the whole block also drops ram and cpus, which minimal() sets.
  d["sim"] = Dict::parse(R"({"driver": "external_connector", "domain_driver": "none"})");
  d.erase("parameters");
  d["configuration"] =
      Dict::parse(R"({"provisioning": {"files": [{"name": "default", "content": "NAT"}]}})");
  auto nd = NodeDefinition::from_dict(d);
  auto node = models::make<models::Node>();
  nd->sync_configuration(*node, Dict::object());
  EXPECT_EQ(node->configuration(), "NAT");  // the definition's default key
  // Stops the test here if there is no file, since the next line dereferences the pointer.
  ASSERT_NE(node->configuration_file(), nullptr);
  EXPECT_EQ(node->configuration_file()->content(), "NAT");
  nd->sync_configuration(*node, "bridge0");
  EXPECT_EQ(node->configuration(), "bridge0");
  // The key is held both as the node's configuration and as the file's content, and a sync must
  // change the two together.
  EXPECT_EQ(node->configuration_file()->content(), "bridge0");
  nd->sync_configuration(*node, Dict::object());  // nothing new: the key stays
  EXPECT_EQ(node->configuration(), "bridge0");
  // Setting a new key rewrote the one file instead of adding a second.
  EXPECT_EQ(node->configs().size(), 1u);
}

}  // namespace
}  // namespace orvek_core::node_definitions
