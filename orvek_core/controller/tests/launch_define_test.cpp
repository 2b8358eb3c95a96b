// The definition of a queued node on its host: the disk size check against the image, the
// network devices each kind of node gets, the identifiers allocated for them, the connector
// mapping of external connectors and the change events a definition stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "orvek_core/common/settings.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/controller/utils.h"

namespace orvek_core::controller {
namespace {

// A core driver whose image answers are set by the test (the real one needs qemu-img and files).
class ScriptedImages : public core_driver::BaseDriverAccessor {
 public:
  // The base class gets empty paths, which is enough because the tests here reach image files
  // through get_image_info alone, and that is overridden.
  explicit ScriptedImages(node_definitions::NodeDefinitionManager& nd) : BaseDriverAccessor({}, nd) {}
  // One GiB, which fits the 16 GB boot disk of linux_server, so a test that does not care about
  // images passes the size check.
  Dict answer = Dict{{"format", "raw"}, {"virtual-size", std::int64_t{1} << 30}};
  // Names in the order they were asked for, with a mark on drop folder requests. An empty list
  // proves that a definition did not look at any image.
  std::vector<std::string> asked;
  common::Awaitable<Dict> get_image_info(std::string name, bool dropfolder) override {
    asked.push_back(name + (dropfolder ? " (drop folder)" : ""));
    // The member is copied into the result, so one scripted answer serves any number of calls.
    co_return answer;
  }
};

class LaunchDefineTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The settings are shared by the whole process. They are saved here and put back in TearDown,
    // so a test that switches simulated_udp does not affect the next one.
    saved_settings_ = common::settings();
  }
  void TearDown() override {
    common::set_settings(saved_settings_);
    ControllerTest::TearDown();
  }
  // A new database file and a controller over it with one host (the connector by default).
  CoreController& make_with_host(bool connector = true) {
    // The controller is dropped before the database it works on, and the database before its files
    // are removed. A reference to the previous controller is no longer valid after this.
    ctl_.reset();
    db_.reset();
    remove_files();
    fakes_.clear();
    db_ = std::make_unique<db::DbHandler>(path_.string());
    auto& c = make(true);
    // Replaces the image driver of the new controller. This has to be repeated for every
    // controller a test builds, as the setting does not outlive it.
    c._core_driver = &images_;
    auto s = c.db_session_cls()();
    host_ = add_host(s, "h1", connector);
    // init_computes takes no session, so the host row must be committed before the call for the
    // controller to find it.
    s.commit();
    c.init_computes();
    return c;
  }
  std::shared_ptr<models::Node> node_of(db::Session& s, models::Lab& lab, const std::string& definition,
                                        const std::string& label) {
    return ctl_->_create_node(s, lab, *nd_.get_definition(definition), Dict{{"label", label}});
  }
  // Defines a node directly, without the launch queue. The eligible hosts are fetched first
  // because the definition has to place the node on one of them. An exception of the definition
  // reaches the caller here, while the queue pass turns it into an error event.
  void define(db::Session& s, models::Node& node) {
    run([&]() -> Awaitable<void> {
      co_await ctl_->_fetch_eligible_computes(s);
      co_await ctl_->_define_node(s, node);
    });
  }
  // A node definition like the shipped server but run as a container, with one image.
  void add_container_definition(bool with_image = true) {
    // Works on an exported copy under a new id, so the shipped definition stays as it is. nd_
    // belongs to the fixture and not to the controller, so the added definition survives
    // make_with_host.
    Dict nd = nd_.export_definition_dict("linux_server");
    nd["id"] = "lxc_server";
    nd["general"]["read_only"] = false;
    nd["sim"]["domain_driver"] = "lxc";
    nd_.add_definition(nd);
    if (!with_image) return;
    nd_.image_definition_manager().add_definition(Dict{{"id", "lxc-server-1"},
                                                       {"node_definition_id", "lxc_server"},
                                                       {"label", "container server"},
                                                       {"disk_image_filename", "rootfs.img"}});
  }
  // "TYPE ELEMENT key" of each event stored since `from` (key: the first data key, if any).
  std::vector<std::string> events_since(const std::string& lab_id, std::size_t from) {
    std::vector<std::string> out;
    const auto& all = ctl_->_get_lab_event_tracker(lab_id).events();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i];
      std::string line = std::string(common::enum_name(e->event_type())) + " " +
                         std::string(common::enum_name(e->element_type()));
      // Events with no data, or with data that is empty or not an object, give the first two words
      // alone.
      if (e->data() && e->data()->is_object() && !e->data()->empty())
        line += " " + e->data()->begin().key();
      out.push_back(line);
    }
    return out;
  }
  std::size_t event_count(const std::string& lab_id) {
    return ctl_->_get_lab_event_tracker(lab_id).events().size();
  }

  // nd_ is a member of the base class and therefore already constructed when this initializer uses
  // it.
  ScriptedImages images_{nd_};
  std::shared_ptr<models::ComputeHost> host_;
  common::Settings saved_settings_;
};

// Works out the address independently of the controller. App id 258 gives the bytes 01 and 02;
// slot 5 gives (5 % 4) * 16 + 5 / 4 = 17, which is hex 11, so the result is aa:bb:cc:01:02:11. The
// buffer holds these 17 characters and the terminating zero.
std::string expected_jev_mac(std::int64_t app_id, std::int64_t slot) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "aa:bb:cc:%02x:%02x:%02x", static_cast<unsigned>(app_id / 256),
                static_cast<unsigned>(app_id % 256), static_cast<unsigned>((slot % 4) * 16 + slot / 4));
  return buf;
}

// ---- disk size ----------------------------------------------------------------------------------

TEST_F(LaunchDefineTest, DiskSizeAgainstTheRealImageTool) {
  const fs::path root = fs::temp_directory_path() / ("orvek_disk_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "images/disk-test");
  // This is the actual driver and not the scripted one, so the test needs qemu-img on the machine.
  core_driver::BaseDriverAccessor driver({.definitions_dir = root / "defs", .images_dir = root / "images",
                                          .dropfolder_dir = root / "drop"},
                                         nd_);
  const std::int64_t gib = std::int64_t{1} << 30;
  // Sparse files: the size is what counts, no blocks are written.
  for (auto [file, size] : {std::pair{"exact.raw", 2 * gib}, std::pair{"over.raw", 2 * gib + 1}}) {
    std::ofstream(root / "images/disk-test" / file).close();
    fs::resize_file(root / "images/disk-test" / file, static_cast<std::uintmax_t>(size));
  }
  auto& c = make();
  c._core_driver = &driver;
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  auto& node = *lab->nodes()[0];
  struct Case {
    const char* file;
    std::optional<std::int64_t> boot_disk_size;
    std::optional<std::int64_t> result;  // none: refused
  };
  // A limit equal to the image size passes and a larger one is kept. With 0 or null there is no
  // limit to compare with, and the size is taken from the image, rounded up to whole gigabytes: 2
  // GiB plus one byte becomes 3.
  const Case cases[] = {
      {"exact.raw", 2, 2},  {"over.raw", 2, std::nullopt}, {"exact.raw", 0, 2},
      {"over.raw", 0, 3},   {"over.raw", std::nullopt, 3}, {"exact.raw", 3, 3},
  };
  for (const Case& k : cases) {
    auto image = node_definitions::ImageDefinition::from_dict(
        Dict{{"id", "disk-test"}, {"node_definition_id", "linux_server"}, {"label", "disk test"},
             {"disk_image_filename", k.file}});
    // The image definition is built on the spot and not registered; the parameters carry it to the
    // check. The boot disk size is set afterwards, so it replaces whatever the constructor put
    // there.
    models::NodeDefineParameters p(node, nd_.get_definition("linux_server"), image, true);
    p.boot_disk_size = k.boot_disk_size;
    const std::string what = std::string(k.file) + " " + std::to_string(k.boot_disk_size.value_or(-1));
    try {
      run([&]() -> Awaitable<void> { co_await c._validate_disk_size(p); });
      // Reaching this line means the size was accepted, so a case that expects a refusal fails
      // here. The handler below makes the opposite check.
      ASSERT_TRUE(k.result) << what;
      EXPECT_EQ(p.boot_disk_size, k.result) << what;
    } catch (const common::InvalidNodeProperties& e) {
      EXPECT_FALSE(k.result) << what;
      // qemu-img counts a raw image in whole 512-byte sectors.
      EXPECT_EQ(e.str(), "Disk image disk-test/over.raw virtual size is " + std::to_string(2 * gib + 512) +
                             " bytes, which is more than the boot_disk_size 2 GB set on the node, its "
                             "image definition or node definition");
    }
  }
  fs::remove_all(root);
}

// ---- inherited properties -----------------------------------------------------------------------

TEST(SimulatedDeploymentParameters, NodeThenImageThenNodeDefinition) {
  using Value = std::optional<std::int64_t>;
  // A value is sought on the node, then on the image, then in the node definition, and the first
  // one that is not null wins. The two flags take the node or the image out of that search; a
  // value of 0 counts as found.
  struct Case {
    const char* what;
    const char* name;
    bool ui;     // the node's value may count
    bool image;  // the image definition's value may count
    Value node_value, image_value, definition_value, want;
  };
  const Case cases[] = {
      {"flags unset: the node definition's, whatever the others hold", "ram", false, false, 2048, 4096, 512, 512},
      {"a node value of 0 is chosen, not passed over", "boot_disk_size", true, true, 0, 32, 16, 0},
      {"a null node value falls to the image", "cpus", true, true, std::nullopt, 4, 1, 4},
      {"nothing set anywhere: null", "data_volume", true, true, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"image flag unset: the node definition's, though the image sets one", "cpu_limit", true, false,
       std::nullopt, 50, 100, 100},
      {"ui flag unset: the image's, though the node sets one", "ram", false, true, 2048, 4096, 512, 4096},
      {"an image value of 0 is chosen", "data_volume", true, true, std::nullopt, 0, 8, 0},
  };
  // A name outside these five is silently ignored. A new inheritable property needs a branch here,
  // or the node lacks the 40 that the last loop of the test expects.
  auto set_on_node = [](models::Node& node, std::string_view name, Value v) {
    if (name == "ram") node.set_ram(v);
    if (name == "cpus") node.set_cpus(v);
    if (name == "cpu_limit") node.set_cpu_limit(v);
    if (name == "data_volume") node.set_data_volume(v);
    if (name == "boot_disk_size") node.set_boot_disk_size(v);
  };
  node_definitions::NodeDefinitionManager nd;
  nd.load_folder(ORVEK_SHIPPED_DEFINITIONS);
  for (const Case& k : cases) {
    // Exported anew for each case, since the lines below change it.
    Dict definition = nd.export_definition_dict("linux_server");
    definition["id"] = "inheriting_server";
    // Without a value the key is erased, not left alone, because the shipped definition may hold
    // one that would then be found.
    if (k.definition_value)
      definition["sim"][k.name] = *k.definition_value;
    else
      definition["sim"].erase(k.name);
    // Replaces the whole block, so flags are given for the tested property alone and the others
    // show the default behaviour.
    definition["inherited"] = Dict{{"ui", Dict{{k.name, k.ui}}}, {"image", Dict{{k.name, k.image}}}};
    Dict image{{"id", "inheriting-image"}, {"node_definition_id", "inheriting_server"}, {"label", "image"}};
    if (k.image_value) image[k.name] = *k.image_value;
    auto node = models::make<models::Node>();
    // Every other property holds a value on the node and the image that must not leak over.
    for (const auto& other : node_definitions::INHERITABLE_PROPERTIES()) {
      if (other == k.name) continue;
      // The node gets 40 and the image 60, so the result tells which of the two was used.
      set_on_node(*node, other, 40);
      image[other] = 60;
    }
    set_on_node(*node, k.name, k.node_value);
    auto node_definition = node_definitions::NodeDefinition::from_dict(definition);
    models::NodeDefineParameters p(*node, node_definition, node_definitions::ImageDefinition::from_dict(image), true);
    // What the parameters held before is replaced.
    for (const auto& name : node_definitions::INHERITABLE_PROPERTIES()) p.set(name, 12345);
    // In the case with nothing set anywhere, the 12345 must turn into null. A function that
    // skipped missing values would leave it standing.
    CoreController::parametrize_simulated_deployment(p);
    EXPECT_EQ(p.get(k.name), k.want) << k.what;
    // The other properties inherit by default: the node's 40.
    for (const auto& other : node_definitions::INHERITABLE_PROPERTIES())
      if (other != k.name) {
        EXPECT_EQ(p.get(other), 40) << k.what << ": " << other;
      }
  }
}

TEST_F(LaunchDefineTest, DiskSizeAnswersThatAreNoSizeAndSizesOutOfRange) {
  auto& c = make();
  c._core_driver = &images_;
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  // No image is chosen, so the default of linux_server is resolved: linux-server-12, the name in
  // the expected messages.
  auto image = nd_.get_resolved_image_definition(std::nullopt, "linux_server");
  struct Case {
    const char* name;
    Dict answer;
    std::optional<std::int64_t> boot_disk_size;
    std::string error;  // class name: text
  };
  const std::string no_size = "DefineNodeException: Disk image linux-server-12/linux-server-12.qcow2 has no virtual size";
  // Most answers with an unusable size are paired with a boot disk size of 0, so the size must be
  // valid even when there is no limit to compare it with. 1 << 63 is one more than the largest
  // signed 64-bit integer. A limit of 2^40 GB would be 2^70 bytes, which does not fit 64 bits
  // either.
  const Case cases[] = {
      {"size missing", Dict{{"format", "raw"}}, 2, no_size},
      {"size as text", Dict{{"virtual-size", "2G"}}, 2, no_size},
      {"size negative", Dict{{"virtual-size", -1}}, 0, no_size},
      {"size past the integer range", Dict{{"virtual-size", std::uint64_t{1} << 63}}, 0, no_size},
      {"size a fraction", Dict{{"virtual-size", 1.5}}, 0, no_size},
      {"not a dictionary", Dict::array(), 0, no_size},
      {"gigabytes that overflow a byte count", Dict{{"virtual-size", 1}}, std::int64_t{1} << 40,
       "InvalidNodeProperties: boot_disk_size 1099511627776 GB is out of range"},
      {"negative gigabytes", Dict{{"virtual-size", 1}}, -1,
       "InvalidNodeProperties: boot_disk_size -1 GB is out of range"},
  };
  for (const Case& k : cases) {
    images_.answer = k.answer;
    models::NodeDefineParameters p(*lab->nodes()[0], nd_.get_definition("linux_server"), image, true);
    p.boot_disk_size = k.boot_disk_size;
    std::string got;
    try {
      run([&]() -> Awaitable<void> { co_await c._validate_disk_size(p); });
    } catch (const common::Error& e) {
      got = std::string(e.name()) + ": " + e.str();
    }
    // Had nothing been thrown, got would be empty and differ from the expected text, as every case
    // names an error.
    EXPECT_EQ(got, k.error) << k.name;
  }
  // The image store is asked, never the drop folder.
  EXPECT_EQ(images_.asked.front(), "linux-server-12/linux-server-12.qcow2");
}

// ---- network devices and identifiers ------------------------------------------------------------

TEST_F(LaunchDefineTest, DevicesFollowTheKindOfNode) {
  add_container_definition();
  // The last three fields say whether the devices of this kind get a device name, a MAC address
  // and a pair of UDP ports.
  struct Case {
    const char* definition;
    bool simulated_udp;
    const char* driver;  // the deployment's column
    bool named;          // "lxc" + 11 characters of the interface id
    bool macs;
    bool udp_ports;
  };
  // The UDP setting matters for the KVM node alone: the container, the jev router and the switch
  // have it on and still get no ports. The switch gets devices too, but without addresses.
  const Case cases[] = {
      {"linux_server", false, "KVM", false, true, false},
      {"linux_server", true, "KVM", false, true, true},
      {"lxc_server", true, "LXC", true, true, false},
      {"jev_router", true, "JEV", false, true, false},
      {"unmanaged_switch", true, "NONE", false, false, false},
  };
  for (const Case& k : cases) {
    // Starts from the saved settings and not from the current ones, so a case does not inherit the
    // previous case's switch. The controller is built after the change.
    auto settings = saved_settings_;
    settings.simulated_udp = k.simulated_udp;
    common::set_settings(settings);
    auto& c = make_with_host();
    auto s = c.db_session_cls()();
    auto lab = c.create_lab(s, Dict{{"title", "t"}});
    auto node = node_of(s, *lab, k.definition, "n");
    s.commit();
    const std::string what = std::string(k.definition) + (k.simulated_udp ? " with UDP" : "");
    define(s, *node);
    // The node is read back through a reopened database, so the checks cover what was stored and
    // not just objects in the first session.
    auto s2 = reopen().db_session_cls()();
    auto row = lab_utils::get_node(s2, node->id());
    const models::NodeDeployment* d = row->deployment();
    ASSERT_NE(d, nullptr) << what;
    EXPECT_EQ(d->libvirt_domain_driver(), k.driver) << what;
    const auto& devices = d->network_devices();
    ASSERT_EQ(devices.size(), row->physical_interfaces().size()) << what;
    // Without this check an empty device list would let the loop below pass without testing
    // anything.
    ASSERT_FALSE(devices.empty()) << what;
    std::int64_t last_port = 0;
    for (const auto& dev : devices) {
      const std::string iface = dev->interface()->id();
      // Three letters and 11 characters make 14, within the 15 characters Linux allows for the
      // name of a network interface.
      EXPECT_EQ(dev->device_name(), k.named ? "lxc" + iface.substr(0, 11) : "") << what;
      if (k.named) {
        EXPECT_EQ(dev->device_name().size(), 14U) << what;
      }
      EXPECT_EQ(dev->device_number(), dev->interface()->slot().value_or(-1)) << what;
      EXPECT_EQ(dev->mac_address().has_value(), k.macs) << what;
      EXPECT_EQ(dev->src_udp_port().has_value(), k.udp_ports) << what;
      EXPECT_EQ(dev->dst_udp_port().has_value(), k.udp_ports) << what;
      if (k.udp_ports) {
        // Drawn in device order, source before destination.
        EXPECT_GT(*dev->src_udp_port(), last_port) << what;
        EXPECT_EQ(*dev->dst_udp_port(), *dev->src_udp_port() + 1) << what;
        last_port = *dev->dst_udp_port();
      }
    }
  }
}

TEST_F(LaunchDefineTest, JevNodesTakeOneAppIdAndDeriveTheirMacsFromIt) {
  auto& c = make_with_host();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto a = node_of(s, *lab, "jev_router", "a");
  auto b = node_of(s, *lab, "jev_router", "b");
  s.commit();
  // A stored address is ignored for a jev router.
  const std::string stored = "0a:1b:2c:00:00:07";
  c._create_interface(s, *lab, *a, Dict{{"label", "e0/0"}, {"slot", 0}})->set_mac_address(stored);
  // Counted after the nodes exist and before any definition, so the drop of 2 below is exactly one
  // app id per defined node, however many interfaces it has.
  const std::size_t free_before = c._unique_id.free_jev_app_id_count();
  define(s, *a);
  define(s, *b);
  EXPECT_EQ(c._unique_id.free_jev_app_id_count(), free_before - 2);
  // Two null ids would compare equal, so this also fails when neither node got one.
  ASSERT_NE(a->deployment()->jev_app_id(), b->deployment()->jev_app_id());
  for (const auto& node : {a, b}) {
    const std::int64_t app_id = node->deployment()->jev_app_id().value();
    for (const auto& dev : node->deployment()->network_devices()) {
      const auto slot = dev->interface()->slot().value();
      EXPECT_EQ(dev->mac_address(), expected_jev_mac(app_id, slot)) << node->label() << " slot " << slot;
      // Derived addresses are registered like drawn ones, which keeps them from being given to
      // another interface.
      EXPECT_TRUE(c._unique_id.has_mac_address(*dev->mac_address()));
    }
  }
  EXPECT_NE(a->deployment()->network_devices()[0]->mac_address(), stored);
}

// Empty text is no address: an edit or a creation with it stores none, and a define draws one
// for every such interface, rows stored with "" by older versions included.
TEST_F(LaunchDefineTest, EmptyMacTextMeansNoAddress) {
  auto& c = make_with_host();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "t"}});
  auto node = node_of(s, *lab, "linux_server", "n");
  auto patched = c._create_interface(s, *lab, *node, Dict{{"label", "eth0"}, {"slot", 0}, {"mac_address", "0a:1b:2c:00:00:07"}});
  Dict data{{"mac_address", ""}};
  // Clearing the address must also give it back to the pool of unique values, as the second check
  // shows; otherwise no other interface could take it.
  c.set_interface_data(*patched, data);
  EXPECT_EQ(patched->mac_address(), std::nullopt);
  EXPECT_FALSE(c._unique_id.has_mac_address("0a:1b:2c:00:00:07"));
  auto created = c._create_interface(s, *lab, *node, Dict{{"label", "eth1"}, {"slot", 1}, {"mac_address", ""}});
  EXPECT_EQ(created->mac_address(), std::nullopt);
  auto legacy = c._create_interface(s, *lab, *node, Dict{{"label", "eth2"}, {"slot", 2}});
  // Set directly on the row, because both the creation and the edit above turn empty text into
  // null and could not produce such a row.
  legacy->set_mac_address(std::string());
  s.commit();
  define(s, *node);
  std::set<std::string> drawn;
  for (const auto& dev : node->deployment()->network_devices()) {
    ASSERT_TRUE(dev->mac_address().has_value());
    EXPECT_TRUE(dev->mac_address()->starts_with("0a:1b:2c:")) << *dev->mac_address();
    drawn.insert(*dev->mac_address());
  }
  // The set merges equal addresses, so its size matches the number of interfaces only if no
  // address was drawn twice.
  EXPECT_EQ(drawn.size(), node->physical_interfaces().size());
}

TEST_F(LaunchDefineTest, AlreadySimulatedNodeIsLeftAlone) {
  auto& c = make_with_host();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  s.commit();
  auto& node = *lab->nodes()[0];
  // The state is forced without a definition, so the node counts as simulated but has no
  // deployment. That makes a definition that ran after all easy to notice.
  c._force_node_transition(node, NodeState::STARTED);
  ASSERT_TRUE(c._is_node_simulated(node.id()));
  const std::size_t before = event_count(lab->id());
  LogCapture cap;
  // The first message is logged before the state is looked at, so both appear. The remaining
  // checks show that the definition stops before it stores an event, asks for an image or calls
  // the host.
  define(s, node);
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Defining node " + node.id()));
  EXPECT_TRUE(cap.has(LogLevel::kDebug, "Not defining already defined node " + node.id()));
  EXPECT_EQ(node.deployment(), nullptr);
  EXPECT_EQ(event_count(lab->id()), before);
  EXPECT_TRUE(images_.asked.empty());
  EXPECT_TRUE(fake(host_->id())->script().calls().empty());
}

TEST_F(LaunchDefineTest, DefinitionStoresOnlyTheComputeChangeWhenNothingElseChanged) {
  auto& c = make_with_host();
  auto s = c.db_session_cls()();
  auto lab = build_lab(s, 1);
  s.commit();
  auto& node = *lab->nodes()[0];
  const std::size_t before = event_count(lab->id());
  define(s, node);
  // The interfaces and the configuration were complete already, so assigning the host is the one
  // change to report.
  EXPECT_EQ(events_since(lab->id(), before), (std::vector<std::string>{"CHANGE NODE compute_id"}));
  const auto& stored = c._get_lab_event_tracker(lab->id()).events().back();
  EXPECT_EQ((*stored->data())["compute_id"], host_->id());
  EXPECT_EQ(stored->previous(), (Dict{{"compute_id", nullptr}}));
  // Undefined first, then defined; everything was stored before the host was asked.
  std::vector<std::string> host_calls;
  // The host also receives calls that do not concern nodes, so the list is filtered by prefix
  // before it is compared.
  for (const auto& m : fake(host_->id())->script().methods())
    if (m.starts_with("node.")) host_calls.push_back(m);
  EXPECT_EQ(host_calls, (std::vector<std::string>{"node.undefine", "node.define"}));
  // The definition commits its own work; the helper above does not.
  EXPECT_FALSE(s.has_changes());
}

TEST_F(LaunchDefineTest, DeployedNodeKeepsTheImageItWasDefinedWithInUse) {
  // A writable server definition whose one image is its default.
  Dict server = nd_.export_definition_dict("linux_server");
  server["id"] = "my_server";
  server["general"]["read_only"] = false;
  server["default_image_definition"] = "first-image";
  // The definition is added before the image it names as default, because the image in turn refers
  // to the definition by id.
  nd_.add_definition(server);
  auto image = [&](const std::string& id) {
    nd_.image_definition_manager().add_definition(Dict{
        {"id", id}, {"node_definition_id", "my_server"}, {"label", id}, {"disk_image_filename", id + ".img"}});
  };
  image("first-image");
  auto& c = make_with_host();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "images"}});
  auto node = node_of(s, *lab, "my_server", "server-1");
  s.commit();
  define(s, *node);
  ASSERT_NE(node->deployment(), nullptr);
  EXPECT_EQ(node->deployment()->image_definition(), "first-image");
  // A second image becomes the default while the node runs the first.
  image("second-image");
  server["default_image_definition"] = "second-image";
  nd_.update_definition(server);
  // Makes sure the default has really moved. Without that, the next checks would pass even if the
  // use were worked out from the current default.
  ASSERT_EQ(nd_.get_resolved_image_definition(std::nullopt, "my_server")->id(), "second-image");
  // The image in use is the one recorded on the deployment. A node that runs first-image keeps it
  // in use, and second-image is not in use just for being the default.
  const auto in_use = utils::summarize_definitions_in_use(s, nd_);
  EXPECT_TRUE(in_use.image_definitions.contains("first-image"));
  EXPECT_FALSE(in_use.image_definitions.contains("second-image"));
  // The record is stored with the deployment: a restart still counts it.
  auto& again = reopen();
  auto s2 = again.db_session_cls()();
  EXPECT_EQ(lab_utils::get_node(s2, node->id())->deployment()->image_definition(), "first-image");
  EXPECT_TRUE(utils::summarize_definitions_in_use(s2, nd_).image_definitions.contains("first-image"));
}

// ---- failures of a definition, as the queue pass reports them ----------------------------------

TEST_F(LaunchDefineTest, DefinitionFailuresAreReportedAndLeaveNothingBehind) {
  add_container_definition(false);  // a node definition without image definition
  const std::string uuid = "5d1c34a2-51a5-4d0e-9a3d-0c6b3b5f1a01";
  const std::string mac = "0a:1b:2c:00:00:42";
  // An empty setup is skipped. The event text joins the error and the message of the one
  // NodeErrorEvent a case must produce.
  struct Case {
    const char* name;
    const char* definition;
    Dict image_answer;
    std::function<void(CoreController&, db::Session&, models::Lab&, models::Node&)> setup;
    std::string event;  // "error: message"
    bool uuid_held = false;  // the machine UUID is still registered afterwards
  };
  const std::int64_t big = std::int64_t{100} << 30;
  const Case cases[] = {
      {"no image definition", "lxc_server", images_.answer, {},
       "Failed to validate and define: No image definition found for node definition lxc_server"},
      {"image larger than the boot disk", "linux_server", Dict{{"virtual-size", big}}, {},
       "Failed to validate and define: Disk image linux-server-12/linux-server-12.qcow2 virtual size is " +
           std::to_string(big) +
           " bytes, which is more than the boot_disk_size 16 GB set on the node, its image definition or "
           "node definition"},
      {"image without size", "linux_server", Dict{{"format", "raw"}}, {},
       "Failed to validate and define: Disk image linux-server-12/linux-server-12.qcow2 has no virtual size"},
      {"machine UUID of another node", "linux_server", images_.answer,
       [&](CoreController& c, db::Session&, models::Lab&, models::Node& node) {
         // Registers the UUID as if another node held it. The failing node does not own it, so the
         // revert must leave it registered, which is what the last field of this case states.
         c._unique_id.add_libvirt_uuid(uuid);
         node.set_libvirt_uuid(uuid);
       },
       "Failed to define: Unexpected error Machine UUID " + uuid + " is already in use on another node",
       true},
      {"MAC address of another interface", "linux_server", images_.answer,
       [&](CoreController& c, db::Session& s, models::Lab& lab, models::Node& node) {
         // The other node's interface gets the address through the controller, which registers it.
         // The node under test gets the same one directly on its row, so the clash stays unnoticed
         // until the definition.
         auto other = node_of(s, lab, "linux_server", "other");
         Dict data{{"mac_address", mac}};
         c.set_interface_data(*c._create_interface(s, lab, *other, Dict{{"label", "eth0"}, {"slot", 0}}), data);
         node.set_libvirt_uuid(uuid);  // registered, then given back by the revert
         c._create_interface(s, lab, node, Dict{{"label", "eth0"}, {"slot", 0}})->set_mac_address(mac);
       },
       "Failed to validate and define: Duplicate MAC address " + mac},
  };
  for (const Case& k : cases) {
    auto& c = make_with_host();
    images_.answer = k.image_answer;
    auto s = c.db_session_cls()();
    auto lab = c.create_lab(s, Dict{{"title", "t"}});
    auto node = node_of(s, *lab, k.definition, "n");
    if (k.setup) k.setup(c, s, *lab, *node);
    s.commit();
    // start_node puts the node in the queue and the queue pass defines it. The events are cleared
    // in between, so what is collected below comes from the pass alone.
    run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), node->id(), "u1"); });
    sent_.clear();
    run([&]() -> Awaitable<void> { co_await c._launch_queued_nodes(s); });
    std::vector<std::string> errors;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get())) errors.push_back(n->error + ": " + n->message);
    EXPECT_EQ(errors, std::vector<std::string>{k.event}) << k.name;
    // A failed node goes back to its initial state and leaves the queue, so the next pass does not
    // try it again by itself. Nothing may stay pending in the session either, where a later commit
    // would store it.
    EXPECT_EQ(c.get_node_state(node->id()), "DEFINED_ON_CORE") << k.name;
    EXPECT_FALSE(c._launch_queue.contains(node->id())) << k.name;
    EXPECT_FALSE(s.has_changes()) << k.name;
    EXPECT_EQ(c._unique_id.has_libvirt_uuid(uuid), k.uuid_held) << k.name;
    // Nothing of the failed definition reached the host (a revert may undefine) or the file.
    for (const auto& m : fake(host_->id())->script().methods()) {
      EXPECT_NE(m, "node.define") << k.name;
      EXPECT_NE(m, "node.start") << k.name;
    }
    // The reopened controller is left in ctl_, and after the last case the code behind the loop
    // carries on with it.
    auto s2 = reopen().db_session_cls()();
    EXPECT_EQ(lab_utils::get_node(s2, node->id())->deployment(), nullptr) << k.name;
  }
  // The node that failed on its MAC gave its machine UUID back: with an address of its own it
  // is defined and started on the next request.
  auto& c = *ctl_;
  EXPECT_TRUE(c._unique_id.has_mac_address(mac));  // still the other interface's
  auto s = c.db_session_cls()();
  std::shared_ptr<models::Node> node;
  // The id went out of scope with the loop, and the database of the last case also holds the node
  // named "other", so the node is found by its label.
  for (const auto& n : s.all<models::Node>())
    if (n->label() == "n") node = n;
  ASSERT_TRUE(node);
  EXPECT_FALSE(c._unique_id.has_libvirt_uuid(uuid));
  // Without an address of its own the interface gets a new one drawn by the definition, which
  // removes the clash.
  node->physical_interfaces()[0]->set_mac_address(std::nullopt);
  s.commit();
  // The reopened controller has neither the scripted driver nor its hosts set up, so both steps of
  // make_with_host are repeated.
  c._core_driver = &images_;
  images_.answer = Dict{{"virtual-size", 1}};
  c.init_computes();
  run([&]() -> Awaitable<void> {
    co_await c.start_node(s, node->lab_id(), node->id(), "u1");
    co_await c._launch_queued_nodes(s);
  });
  EXPECT_EQ(c.get_node_state(node->id()), "STARTED");
  // Registered again, this time by a definition that succeeded.
  EXPECT_TRUE(c._unique_id.has_libvirt_uuid(uuid));
}

// ---- external connectors ------------------------------------------------------------------------

TEST_F(LaunchDefineTest, ExternalConnectorKeysAreMappedBeforeTheDefinition) {
  struct Case {
    const char* name;
    const char* key;            // the node's configuration
    const char* mapped_device;  // a mapping of the key to this device exists beforehand; null: none
    bool device_present;
    std::vector<std::string> events;  // since the definition began
    std::string error;
  };
  const std::string not_found = "External connector key NAT is mapped to device bridge0 which was not "
                                "found during last connector sync";
  const Case cases[] = {
      // The node's interfaces are completed first (step 3 of the definition).
      {"mapped key, device present", "NAT", "bridge0", true, {"ADD INTERFACE id", "CHANGE NODE compute_id"}, ""},
      {"the device name given as key", "bridge0", "bridge0", true,
       {"ADD INTERFACE id", "CHANGE NODE configuration", "CHANGE NODE compute_id"}, ""},
      {"mapped key, device gone", "NAT", "bridge0", false, {"ADD INTERFACE id"}, not_found},
      // The check fails before the mapping's event: the mapping stays in the session only.
      {"new key", "NAT", nullptr, true, {"ADD INTERFACE id"}, "Unmapped external connector key NAT"},
  };
  for (const Case& k : cases) {
    auto& c = make_with_host();
    auto s = c.db_session_cls()();
    auto uplink = models::make<models::ExternalConnector>();
    uplink->set_device_name("bridge0");
    s.add(uplink);
    auto lab = c.create_lab(s, Dict{{"title", "t"}});
    const auto& made_mappings = lab->connector_mappings();
    // Taking a mapping out of the lab changes the list being walked, so the loop runs over a copy.
    // The mappings that came with the new lab are removed to leave the one each case asks for.
    for (const auto& m : std::vector(made_mappings.begin(), made_mappings.end())) m->set_lab(nullptr);
    if (k.mapped_device) {
      auto m = models::make<models::ExternalConnectorMapping>();
      m->set_key("NAT");
      m->set_connector(uplink.get());
      m->set_lab(lab.get());
    }
    auto ec = node_of(s, *lab, "external_connector", "ec");
    // The key as a user left it, not yet resolved against the lab's mappings.
    ec->set_configuration(std::string(k.key));
    // The key is written to the configuration file as well, if there is one, so both places hold
    // the same unresolved text.
    if (auto* file = ec->configuration_file()) file->set_content(std::string(k.key));
    s.commit();
    // Stands in for the result of a connector sync: whether the device was found, and its label.
    c.set_ext_conn_states({{"bridge0", {k.device_present, "uplink"}}});
    // Taken after the setup, so the events of creating the lab and the node are left out.
    const std::size_t before = event_count(lab->id());
    std::string error;
    try {
      define(s, *ec);
    } catch (const common::InvalidExternalConnectorConfig& e) {
      error = e.str();
    }
    EXPECT_EQ(error, k.error) << k.name;
    // With bridge0 as the key, the definition finds the mapping by its device and rewrites the
    // configuration to that mapping's key, NAT. This is the extra configuration event of the
    // second case.
    EXPECT_EQ(events_since(lab->id(), before), k.events) << k.name;
    std::vector<std::string> mappings;
    for (const auto& m : lab->connector_mappings())
      mappings.push_back(m->key() + "->" + m->device_name().value_or("(none)"));
    // An unknown key gets a mapping without a device during the definition, and only then is the
    // node refused. It shows as NAT->(none).
    EXPECT_EQ(mappings, std::vector<std::string>{k.mapped_device ? "NAT->bridge0" : "NAT->(none)"}) << k.name;
    if (!k.error.empty()) {
      EXPECT_EQ(ec->deployment(), nullptr) << k.name;
      // Drops the mapping that the failed definition left pending. The checks further down hold
      // for a successful definition alone.
      s.rollback();
      continue;
    }
    // Whichever form the user gave, the node ends up with the mapping's key and not the device
    // name.
    EXPECT_EQ(ec->configuration(), "NAT") << k.name;
    ASSERT_NE(ec->deployment(), nullptr) << k.name;
    EXPECT_FALSE(ec->deployment()->is_simulated()) << k.name;
    EXPECT_EQ(ec->deployment()->libvirt_domain_driver(), "NONE") << k.name;
    for (const auto& dev : ec->deployment()->network_devices()) EXPECT_EQ(dev->mac_address(), std::nullopt);
    EXPECT_TRUE(images_.asked.empty()) << k.name;  // no image, no disk size check
  }
}

// A connector whose key maps to no bridge, or to a bridge the connector host lacks, is the lab
// owner's to mend: the start is refused with a launch event, logged as that refusal (not as an
// unexpected fault), and the node keeps the reason in its record and the lab's events until it
// is started again.
TEST_F(LaunchDefineTest, ConnectorRefusalsReachTheUserAsTheNodesStateReason) {
  struct Case {
    const char* name;
    bool mapped;
    std::string reason;
  };
  const Case cases[] = {
      {"unmapped key", false, "Failed to validate and define: Unmapped external connector key NAT"},
      {"bridge missing on the host", true,
       "Failed to validate and define: External connector key NAT is mapped to device bridge0 which was not "
       "found during last connector sync"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = make_with_host();
    auto s = c.db_session_cls()();
    auto uplink = models::make<models::ExternalConnector>();
    uplink->set_device_name("bridge0");
    s.add(uplink);
    auto lab = c.create_lab(s, Dict{{"title", "t"}});
    // Copied for the same reason as in the test above: set_lab(nullptr) alters the lab's own list.
    for (const auto& m : std::vector(lab->connector_mappings().begin(), lab->connector_mappings().end()))
      m->set_lab(nullptr);
    if (k.mapped) {
      auto m = models::make<models::ExternalConnectorMapping>();
      m->set_key("NAT");
      m->set_connector(uplink.get());
      m->set_lab(lab.get());
    }
    auto ec = node_of(s, *lab, "external_connector", "ec");
    ec->set_configuration(std::string("NAT"));
    if (auto* file = ec->configuration_file()) file->set_content(std::string("NAT"));
    s.commit();
    // The device is absent in both cases. Without a mapping this does not matter, as the key is
    // refused before any device is looked up.
    c.set_ext_conn_states({{"bridge0", {false, "uplink"}}});
    LogCapture cap;
    run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), ec->id(), "u1"); });
    sent_.clear();
    // Counted after the node was queued, so the events compared below start with the queue pass.
    const std::size_t before = event_count(lab->id());
    run([&]() -> Awaitable<void> { co_await c._launch_queued_nodes(s); });

    std::vector<std::string> errors;
    for (const auto& e : sent_)
      if (auto* n = dynamic_cast<const NodeErrorEvent*>(e.get())) errors.push_back(n->error + ": " + n->message);
    EXPECT_EQ(errors, std::vector<std::string>{k.reason});
    // Cuts the text after the first colon and space, leaving for example "Unmapped external
    // connector key NAT". The log line needs the parts separately because it puts the node and lab
    // ids between them.
    const std::string refusal = k.reason.substr(k.reason.find(": ") + 2);
    EXPECT_TRUE(cap.has(LogLevel::kError, "Failed to validate and define: (" + ec->id() + ":" + lab->id() +
                                              "): " + refusal));
    for (const auto& line : cap.messages()) EXPECT_EQ(line.find("Unexpected error"), std::string::npos) << line;
    EXPECT_EQ(c.get_node_state(ec->id()), "DEFINED_ON_CORE");
    EXPECT_FALSE(c._launch_queue.contains(ec->id()));
    // The default makes a missing reason compare as unequal instead of throwing.
    EXPECT_EQ(c.get_node_as_dict(*ec, false).value("state_reason", Dict()), Dict(k.reason));
    // The node's reason and state events since `from`, in their order.
    auto node_events = [&](std::size_t from) {
      const auto& stored = c._get_lab_event_tracker(lab->id()).events();
      std::vector<std::string> out;
      for (std::size_t i = from; i < stored.size(); ++i) {
        const auto& e = stored[i];
        // Events of other elements are skipped, as are those without data, since the lines below
        // dereference it.
        if (e->element_id() != ec->id() || !e->data()) continue;
        const Dict& data = *e->data();
        // The value is dumped as JSON, so a text appears in quotes and a cleared reason appears as
        // null.
        if (e->event_type() == LabEventType::CHANGE && data.contains("state_reason"))
          out.push_back("reason " + data["state_reason"].dump());
        if (e->event_type() == LabEventType::STATE_CHANGED)
          out.push_back("state " + data["state"].get<std::string>());
      }
      return out;
    };
    // The reason comes before the state it explains.
    EXPECT_EQ(node_events(before),
              (std::vector<std::string>{"reason " + Dict(k.reason).dump(), "state DEFINED_ON_CORE"}));

    // Started again, the node has no reason any more until the start fails again.
    const std::size_t again = event_count(lab->id());
    run([&]() -> Awaitable<void> { co_await c.start_node(s, lab->id(), ec->id(), "u1"); });
    // The dictionary drops the key altogether, while the event carries an explicit null so that a
    // listener can tell the reason was cleared.
    EXPECT_FALSE(c.get_node_as_dict(*ec, false).contains("state_reason"));
    EXPECT_EQ(node_events(again), (std::vector<std::string>{"reason null", "state QUEUED"}));
  }
}

}  // namespace
}  // namespace orvek_core::controller
