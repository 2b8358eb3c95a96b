// Node definitions, image definitions and the drop folder through the Frontdesk: the right each
// operation asks for, the managers and the definition files kept in step (also when a write
// fails), the checks of a new image definition's disk images (real image files made with
// qemu-img), and the drop folder.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/node_definitions/schemas.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"
#include "orvek_core/system_admin/user_roles.h"
#include "orvek_drivers/testing/simulated_compute_host.h"
#include "tests/support/folder_state.h"

namespace {

namespace fs = std::filesystem;
namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
namespace m = orvek_core::models;
namespace c = orvek_core::common;
using oc::Dict;
using tests::support::folder_state;
using sa::testing::run;

// The real rules, with every node definition check recorded; roles in `refused` are refused to
// everybody (a user who holds some definition rights and not others).
class DefinitionRecordingRoles : public sa::UserRoleManager {
 public:
  std::vector<std::string> calls;
  std::set<sa::NodeDefinitionRoles> refused;
  c::Awaitable<void> check_node_definition_role(oc::db::Session& s, std::optional<std::string> u,
                                                sa::NodeDefinitionRoles r) override {
    calls.push_back(std::string(sa::to_text(r)));
    if (refused.contains(r)) throw sa::InvalidUserRole("refused by the test");
    co_await UserRoleManager::check_node_definition_role(s, u, r);
  }
};

// The real core driver on the test's own folders, with the calls it gets in order; writes of
// node definitions fail while `fail_writes` is set, and a drop-folder disk image vanishes right
// after its inspection while `vanish_after_inspection` is (as when it is removed meanwhile).
class RecordingDriver : public oc::core_driver::BaseDriverAccessor {
 public:
  using BaseDriverAccessor::BaseDriverAccessor;
  std::vector<std::string> calls;
  bool fail_writes = false;
  bool vanish_after_inspection = false;
  // Whether the manager still held the definition when its file was removed.
  std::function<bool(const std::string&)> held;
  std::vector<bool> held_at_removal;

  c::Awaitable<void> write_node_definition(std::string id, std::string text) override {
    calls.push_back("write node " + id);
    if (fail_writes) throw c::RuntimeError("cannot write " + id + ": no space left on device");
    co_await BaseDriverAccessor::write_node_definition(id, std::move(text));
  }
  c::Awaitable<void> remove_node_definition(std::string id) override {
    calls.push_back("remove node " + id);
    if (held) held_at_removal.push_back(held(id));
    co_await BaseDriverAccessor::remove_node_definition(id);
  }
  c::Awaitable<void> write_image_definition(std::string id, bool new_definition) override {
    calls.push_back("write image " + id + (new_definition ? " new" : ""));
    if (fail_writes) throw c::RuntimeError("cannot write " + id + ": no space left on device");
    co_await BaseDriverAccessor::write_image_definition(id, new_definition);
  }
  c::Awaitable<void> remove_image_definition(std::string id) override {
    calls.push_back("remove image " + id);
    co_await BaseDriverAccessor::remove_image_definition(id);
  }
  c::Awaitable<Dict> get_image_info(std::string name, bool dropfolder) override {
    Dict info = co_await BaseDriverAccessor::get_image_info(name, dropfolder);
    if (vanish_after_inspection && dropfolder) fs::remove(options().dropfolder_dir / name);
    co_return info;
  }
};

// Runs a program; true when it exits 0.
bool run_program(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

class FrontdeskDefinitions : public frontdesk::testing::FrontdeskFixture<DefinitionRecordingRoles> {
 protected:
  void SetUp() override {
    saved_settings_ = c::settings();
    for (const char* sub : {"definitions/node_definitions", "definitions/image_definitions", "images", "drop"})
      fs::create_directories(root() / sub);
    // The shipped definitions, held and stored as the service holds them.
    fs::copy(ORVEK_SHIPPED_DEFINITIONS, root() / "definitions", fs::copy_options::recursive);
    nd_.load_folder(root() / "definitions");
    FrontdeskFixture::SetUp();
    driver_.held = [this](const std::string& id) { return nd_.contains(id) || nd_.image_definition_manager().contains(id); };
    cam_.core_driver = &driver_;
    // A writable node definition to change, with no image definitions.
    Dict mine = nd_.export_definition_dict("linux_server");
    mine["id"] = "my_server";
    mine["general"]["read_only"] = false;
    mine.erase("default_image_definition");
    run(fd_->create_node_definition(s(), mine, p_.admin->id()));
    roles_.calls.clear();
    driver_.calls.clear();
  }
  void TearDown() override {
    c::set_settings(saved_settings_);
    FrontdeskFixture::TearDown();
  }

  fs::path root() const { return fs::path(dir_.file("store")); }
  fs::path node_file(const std::string& id) const { return root() / "definitions/node_definitions" / (id + ".yaml"); }
  fs::path image_file(const std::string& id) const { return root() / "definitions/image_definitions" / (id + ".yaml"); }
  fs::path drop() const { return root() / "drop"; }
  std::map<std::string, std::string> definition_files() const { return folder_state(root() / "definitions"); }
  Dict node_definitions() const { return nd_.export_definition_list(); }
  Dict image_definitions() const { return nd_.image_definition_manager().export_list(); }

  // A node of lab a naming the definitions, placed on a host when `deployed`.
  void add_node(const std::string& nd, std::optional<std::string> image, bool deployed) {
    auto node = m::make<m::Node>();
    node->set_lab(p_.lab_a);
    node->set_label("uses " + nd);
    node->set_node_definition(nd);
    node->set_image_definition(std::move(image));
    s().add(node);
    if (!deployed) return;
    auto host = m::make<m::ComputeHost>();
    host->set_hostname("host-" + nd);
    host->set_server_address("192.0.2.10");
    s().add(host);
    auto d = m::make<m::NodeDeployment>();
    d->set_compute(host);
    node->set_deployment(d);
  }

  // A disk image in the drop folder: `format` made by qemu-img with `size`, or a raw file of
  // exactly `bytes` bytes.
  void qemu_image(const std::string& name, const std::string& format, const std::string& size) {
    ASSERT_TRUE(run_program("qemu-img create -q -f " + format + " " + (drop() / name).string() + " " + size))
        << name;
  }
  void raw_image(const std::string& name, std::uintmax_t bytes) {
    std::ofstream(drop() / name).close();
    fs::resize_file(drop() / name, bytes);
  }
  // A node definition like linux_server with `boot_disk_size` (none: unset).
  void node_definition_with_boot_size(const std::string& id, std::optional<std::int64_t> gb) {
    Dict def = nd_.export_definition_dict("linux_server");
    def["id"] = id;
    def.erase("default_image_definition");
    if (gb)
      def["sim"]["boot_disk_size"] = *gb;
    else
      def["sim"].erase("boot_disk_size");
    run(fd_->create_node_definition(s(), def, p_.admin->id()));
  }

  c::Settings saved_settings_;
  RecordingDriver driver_{{.definitions_dir = root() / "definitions", .images_dir = root() / "images",
                           .dropfolder_dir = drop()},
                          nd_};
};

TEST_F(FrontdeskDefinitions, EachOperationAsksItsRightFirst) {
  add_node("my_server", std::nullopt, false);
  s().commit();
  const auto admin = p_.admin->id();
  using R = sa::NodeDefinitionRoles;
  struct Case {
    const char* name;
    R role;
    std::function<void(std::optional<std::string>)> op;
  };
  const Case cases[] = {
      {"node schema", R::ACCESS, [&](auto u) { run(fd_->get_node_definition_schema(s(), u)); }},
      {"node export", R::ACCESS, [&](auto u) { run(fd_->export_node_definition(s(), "vrouter", true, u)); }},
      {"node list", R::ACCESS, [&](auto u) { run(fd_->export_node_definition_list(s(), u)); }},
      {"node create", R::CREATE, [&](auto u) {
         Dict d = nd_.export_definition_dict("my_server");
         d["id"] = "made_by_case";
         run(fd_->create_node_definition(s(), d, u));
       }},
      {"node update", R::MODIFY, [&](auto u) {
         run(fd_->update_node_definition(s(), "my_server", nd_.export_definition_dict("my_server"), u));
       }},
      {"node read-only", R::MODIFY, [&](auto u) { run(fd_->update_node_definition_read_only(s(), "my_server", false, u)); }},
      {"node removal", R::DELETE, [&](auto u) { run(fd_->remove_node_definition(s(), "my_server", u)); }},
      {"image schema", R::ACCESS, [&](auto u) { run(fd_->get_image_definition_schema(s(), u)); }},
      {"image export", R::ACCESS, [&](auto u) { run(fd_->export_image_definition(s(), "vrouter-1-0", true, u)); }},
      {"images of a node definition", R::ACCESS,
       [&](auto u) { run(fd_->export_image_definitions_for_nd_id(s(), "vrouter", u)); }},
      {"image list", R::ACCESS, [&](auto u) { run(fd_->export_image_definition_list(s(), u)); }},
      {"image create", R::CREATE, [&](auto u) {
         Dict d{{"id", "case-image"}, {"node_definition_id", "my_server"}, {"label", "case"}};
         run(fd_->create_image_definition(s(), d, u));
       }},
      {"image update", R::MODIFY, [&](auto u) {
         run(fd_->update_image_definition(s(), Dict{{"id", "case-image"}, {"node_definition_id", "my_server"},
                                                    {"label", "case 2"}}, u));
       }},
      {"image read-only", R::MODIFY, [&](auto u) { run(fd_->update_image_definition_read_only(s(), "case-image", false, u)); }},
      {"image removal", R::DELETE, [&](auto u) { run(fd_->remove_image_definition(s(), "case-image", u)); }},
      {"drop folder list", R::CREATE, [&](auto u) { run(fd_->image_definition_dropfolder_list(s(), u)); }},
      {"drop folder move", R::CREATE, [&](auto u) {
         raw_image("upload.raw", 512);
         run(fd_->move_uploaded_disk_image(s(), "upload.raw", std::nullopt, u));
       }},
      {"drop folder remove", R::DELETE, [&](auto u) {
         raw_image("leftover.raw", 512);
         run(fd_->image_definition_dropfolder_remove(s(), "leftover.raw", u));
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A user who is no administrator holds ACCESS only; a refusal reaches nothing.
    roles_.calls.clear();
    driver_.calls.clear();
    const Dict nodes = node_definitions(), images = image_definitions();
    const auto files = definition_files();
    if (cs.role == R::ACCESS) {
      EXPECT_NO_THROW(cs.op(p_.other->id()));
    } else {
      EXPECT_THROW(cs.op(p_.other->id()), sa::InvalidUserRole);
      EXPECT_TRUE(driver_.calls.empty());
      EXPECT_EQ(node_definitions(), nodes);
      EXPECT_EQ(image_definitions(), images);
      EXPECT_EQ(definition_files(), files);
    }
    EXPECT_EQ(roles_.calls, std::vector<std::string>{std::string(sa::to_text(cs.role))});
    // The administrator holds every right; the node definition is in use, so its removal is
    // refused past the check.
    roles_.calls.clear();
    if (std::string(cs.name) == "node removal")
      EXPECT_THROW(cs.op(admin), c::NodeDefinitionInUse);
    else
      EXPECT_NO_THROW(cs.op(admin));
    EXPECT_EQ(roles_.calls.front(), sa::to_text(cs.role));
  }
}

TEST_F(FrontdeskDefinitions, ListingNeedsCreateAndRemovalDelete) {
  raw_image("b.raw", 512);
  raw_image("a.img", 512);
  // ACCESS alone: no listing.
  EXPECT_THROW(run(fd_->image_definition_dropfolder_list(s(), p_.other->id())), sa::InvalidUserRole);
  // CREATE without DELETE: listing and moving, not removing.
  roles_.refused = {sa::NodeDefinitionRoles::DELETE};
  EXPECT_EQ(run(fd_->image_definition_dropfolder_list(s(), p_.admin->id())),
            (std::vector<std::string>{"a.img", "b.raw"}));
  EXPECT_THROW(run(fd_->image_definition_dropfolder_remove(s(), "b.raw", p_.admin->id())), sa::InvalidUserRole);
  EXPECT_TRUE(fs::exists(drop() / "b.raw"));
  // A null name takes the core driver's default folder: the file's name without extension.
  run(fd_->move_uploaded_disk_image(s(), "b.raw", std::nullopt, p_.admin->id()));
  EXPECT_TRUE(fs::exists(root() / "images/b/b.raw"));
  run(fd_->move_uploaded_disk_image(s(), "a.img", "server-1", p_.admin->id()));
  EXPECT_TRUE(fs::exists(root() / "images/server-1/a.img"));
  EXPECT_EQ(run(fd_->image_definition_dropfolder_list(s(), p_.admin->id())), std::vector<std::string>{});
  roles_.refused.clear();
  raw_image("c.raw", 1);
  run(fd_->image_definition_dropfolder_remove(s(), "c.raw", p_.admin->id()));
  EXPECT_FALSE(fs::exists(drop() / "c.raw"));
  // Names that are no plain names are refused and nothing moves.
  raw_image("d.raw", 1);
  for (const char* name : {"../d", "a/b", ".."}) {
    EXPECT_THROW(run(fd_->move_uploaded_disk_image(s(), "d.raw", std::string(name), p_.admin->id())), c::ValueError)
        << name;
  }
  EXPECT_THROW(run(fd_->move_uploaded_disk_image(s(), "../drop/d.raw", std::nullopt, p_.admin->id())), c::ValueError);
  EXPECT_THROW(run(fd_->image_definition_dropfolder_remove(s(), "../definitions/node_definitions/vrouter.yaml",
                                                           p_.admin->id())),
               c::ValueError);
  EXPECT_TRUE(fs::exists(drop() / "d.raw"));
  EXPECT_TRUE(fs::exists(node_file("vrouter")));
}

TEST_F(FrontdeskDefinitions, CreateIsNeverReadOnlyAndChangesTheCallersMap) {
  Dict data = nd_.export_definition_dict("my_server");
  data["id"] = "new_server";
  data["general"]["read_only"] = true;
  run(fd_->create_node_definition(s(), data, p_.admin->id()));
  EXPECT_EQ(data["general"]["read_only"], false);
  EXPECT_EQ(nd_.export_definition_dict("new_server")["general"]["read_only"], false);
  EXPECT_EQ(driver_.calls, std::vector<std::string>{"write node new_server"});
  // The file holds the manager's text, which a restart loads.
  std::ifstream in(node_file("new_server"));
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), nd_.export_definition_text("new_server"));

  // Images alike: the flag of the caller's map goes to false.
  Dict image{{"id", "new-image"}, {"node_definition_id", "new_server"}, {"label", "new"}, {"read_only", true}};
  run(fd_->create_image_definition(s(), image, p_.admin->id()));
  EXPECT_EQ(image["read_only"], false);
  EXPECT_EQ(nd_.image_definition_manager().export_definition_dict("new-image")["read_only"], false);
  EXPECT_TRUE(fs::exists(image_file("new-image")));

  // A map without a general section is refused before the manager sees it.
  Dict no_general = nd_.export_definition_dict("my_server");
  no_general["id"] = "no_general";
  no_general.erase("general");
  EXPECT_THROW(run(fd_->create_node_definition(s(), no_general, p_.admin->id())), c::TypeError);
  EXPECT_FALSE(nd_.contains("no_general"));
}

TEST_F(FrontdeskDefinitions, ReadOnlySwitch) {
  // Virtual definitions: refused for either value, nothing changed or written.
  for (const auto& id : oc::node_definitions::VIRTUAL_NODES()) {
    for (bool flag : {true, false}) {
      SCOPED_TRACE(id + (flag ? " true" : " false"));
      const Dict before = nd_.export_definition_dict(id);
      const auto files = definition_files();
      try {
        run(fd_->update_node_definition_read_only(s(), id, flag, p_.admin->id()));
        ADD_FAILURE() << "switched";
      } catch (const c::NodeDefinitionInvalid& e) {
        EXPECT_EQ(e.str(), "Node definition " + id + " can not be modified");
      }
      EXPECT_EQ(nd_.export_definition_dict(id), before);
      EXPECT_EQ(definition_files(), files);
    }
  }
  EXPECT_TRUE(driver_.calls.empty());
  // Any other: the reply is the dictionary handed to the manager, now held and written.
  for (bool flag : {true, false}) {
    Dict reply = run(fd_->update_node_definition_read_only(s(), "my_server", flag, p_.admin->id()));
    EXPECT_EQ(reply["general"]["read_only"], flag);
    EXPECT_EQ(reply, nd_.export_definition_dict("my_server"));
    Dict image = run(fd_->update_image_definition_read_only(s(), "vrouter-1-0", flag, p_.admin->id()));
    EXPECT_EQ(image["read_only"], flag);
    EXPECT_EQ(image, nd_.image_definition_manager().export_definition_dict("vrouter-1-0"));
  }
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"write node my_server", "write image vrouter-1-0",
                                                     "write node my_server", "write image vrouter-1-0"}));
}

TEST_F(FrontdeskDefinitions, RemovalRefusesWhatNodesUse) {
  Dict image{{"id", "named-only"}, {"node_definition_id", "my_server"}, {"label", "named by an idle node"}};
  run(fd_->create_image_definition(s(), image, p_.admin->id()));
  // Undeployed nodes name my_server and its image definition; a deployed one runs vrouter's
  // default image definition.
  add_node("my_server", "named-only", false);
  add_node("vrouter", std::nullopt, true);
  s().commit();
  driver_.calls.clear();
  const auto files = definition_files();
  const Dict nodes = node_definitions(), images = image_definitions();
  try {
    run(fd_->remove_node_definition(s(), "my_server", p_.admin->id()));
    ADD_FAILURE() << "removed";
  } catch (const c::NodeDefinitionInUse& e) {
    EXPECT_EQ(e.definition_id(), "my_server");
  }
  try {
    run(fd_->remove_image_definition(s(), "vrouter-1-0", p_.admin->id()));
    ADD_FAILURE() << "removed";
  } catch (const c::ImageDefinitionInUse& e) {
    EXPECT_EQ(e.definition_id(), "vrouter-1-0");
  }
  EXPECT_EQ(definition_files(), files);
  EXPECT_EQ(node_definitions(), nodes);
  EXPECT_EQ(image_definitions(), images);
  EXPECT_TRUE(driver_.calls.empty());

  // Only deployments count for image definitions: the idle node's one goes, file first.
  run(fd_->remove_image_definition(s(), "named-only", p_.admin->id()));
  EXPECT_FALSE(nd_.image_definition_manager().contains("named-only"));
  EXPECT_FALSE(fs::exists(image_file("named-only")));
  // A definition no node names: its file goes first, while the manager still holds it.
  Dict spare = nd_.export_definition_dict("my_server");
  spare["id"] = "spare_server";
  run(fd_->create_node_definition(s(), spare, p_.admin->id()));
  driver_.calls.clear();
  driver_.held_at_removal.clear();
  run(fd_->remove_node_definition(s(), "spare_server", p_.admin->id()));
  EXPECT_EQ(driver_.calls, std::vector<std::string>{"remove node spare_server"});
  EXPECT_EQ(driver_.held_at_removal, std::vector<bool>{true});
  EXPECT_FALSE(nd_.contains("spare_server"));
  EXPECT_FALSE(fs::exists(node_file("spare_server")));
  // A node definition that still has image definitions stays in the manager, and so does its
  // file, or a restart would load its image definitions without it.
  EXPECT_THROW(run(fd_->remove_node_definition(s(), "vswitch", p_.admin->id())), c::NodeDefinitionInvalid);
  EXPECT_TRUE(nd_.contains("vswitch"));
  EXPECT_TRUE(fs::exists(node_file("vswitch")));
  // Unknown ids are their not-found errors.
  EXPECT_THROW(run(fd_->remove_node_definition(s(), "no_such", p_.admin->id())), c::NodeDefinitionNotFound);
  EXPECT_THROW(run(fd_->remove_image_definition(s(), "no-such", p_.admin->id())), c::ImageDefinitionNotFound);
}

TEST_F(FrontdeskDefinitions, ImageARunningNodeWasDefinedWithStaysInUse) {
  // A simulated host, and a controller and Frontdesk that place nodes on it.
  auto host_row = m::make<m::ComputeHost>();
  host_row->set_hostname("compute-1");
  host_row->set_server_address("192.0.2.1");
  s().add(host_row);
  s().commit();
  fd_.reset();
  ctl_ = std::make_unique<oc::controller::CoreController>(
      io_.get_executor(), nd_, driver_, monitor_, *db_,
      [this](const m::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
        return std::make_shared<orvek_drivers::testing::SimulatedComputeHost>(io_.get_executor(), row.id());
      });
  ctl_->init_computes();
  make_frontdesk();
  auto go = [&](c::Awaitable<void> op) {
    io_.restart();
    auto f = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    io_.run();
    f.get();
  };
  const std::string admin = p_.admin->id();
  // my_server's one image is what a node naming none runs.
  qemu_image("first.qcow2", "qcow2", "64M");
  Dict first{{"id", "first-image"}, {"node_definition_id", "my_server"}, {"label", "first"},
             {"disk_image_filename", "first.qcow2"}};
  run(fd_->create_image_definition(s(), first, admin));
  auto lab = ctl_->create_lab(s(), Dict{{"title", "images"}});
  auto node = ctl_->_create_node(s(), *lab, *nd_.get_definition("my_server"), Dict{{"label", "server-1"}});
  s().commit();
  go([&]() -> c::Awaitable<void> {
    co_await ctl_->_fetch_eligible_computes(s());
    co_await ctl_->_define_node(s(), *node);
  }());
  ASSERT_NE(node->deployment(), nullptr);
  // A second image becomes my_server's default while the node runs the first.
  qemu_image("second.qcow2", "qcow2", "64M");
  Dict second{{"id", "second-image"}, {"node_definition_id", "my_server"}, {"label", "second"},
              {"disk_image_filename", "second.qcow2"}};
  run(fd_->create_image_definition(s(), second, admin));
  Dict server = nd_.export_definition_dict("my_server");
  server["default_image_definition"] = "second-image";
  run(fd_->update_node_definition(s(), "my_server", server, admin));
  ASSERT_EQ(nd_.get_resolved_image_definition(std::nullopt, "my_server")->id(), "second-image");
  const auto files = definition_files();
  try {
    run(fd_->remove_image_definition(s(), "first-image", admin));
    ADD_FAILURE() << "the running node's image definition was removed";
  } catch (const c::ImageDefinitionInUse& e) {
    EXPECT_EQ(e.definition_id(), "first-image");
  }
  EXPECT_TRUE(nd_.image_definition_manager().contains("first-image"));
  EXPECT_EQ(definition_files(), files);
}

TEST_F(FrontdeskDefinitions, ExportsAndLists) {
  const auto admin = p_.admin->id();
  Dict text = run(fd_->export_node_definition(s(), "vrouter", false, admin));
  ASSERT_TRUE(text.is_string());
  EXPECT_EQ(text.get<std::string>(), nd_.export_definition_text("vrouter"));
  Dict dict = run(fd_->export_node_definition(s(), "vrouter", true, admin));
  EXPECT_EQ(dict, nd_.export_definition_dict("vrouter"));
  EXPECT_TRUE(run(fd_->export_image_definition(s(), "vrouter-1-0", false, admin)).is_string());
  EXPECT_EQ(run(fd_->export_image_definition(s(), "vrouter-1-0", true, admin))["id"], "vrouter-1-0");
  // The lists pass no selection: the read-only shipped definitions are in them.
  Dict nodes = run(fd_->export_node_definition_list(s(), admin));
  EXPECT_EQ(nodes, nd_.export_definition_list());
  EXPECT_GT(nodes.size(), nd_.export_definition_list(false).size());
  Dict images = run(fd_->export_image_definition_list(s(), admin));
  EXPECT_EQ(images, nd_.image_definition_manager().export_list());
  EXPECT_GT(images.size(), nd_.image_definition_manager().export_list(false).size());
  // The images of a node definition come from the node definition manager, by node id.
  Dict of_router = run(fd_->export_image_definitions_for_nd_id(s(), "vrouter", admin));
  ASSERT_EQ(of_router.size(), 1u);
  EXPECT_EQ(of_router[0]["id"], "vrouter-1-0");
  EXPECT_THROW(run(fd_->export_image_definitions_for_nd_id(s(), "vrouter-1-0", admin)), c::NodeDefinitionNotFound);
  EXPECT_EQ(run(fd_->get_node_definition_schema(s(), admin)), oc::node_definitions::get_nd_schema());
  EXPECT_EQ(run(fd_->get_image_definition_schema(s(), admin)), oc::node_definitions::get_image_def_schema());
  EXPECT_THROW(run(fd_->export_node_definition(s(), "no_such", true, admin)), c::NodeDefinitionNotFound);
  EXPECT_THROW(run(fd_->export_image_definition(s(), "no-such", true, admin)), c::ImageDefinitionNotFound);
}

TEST_F(FrontdeskDefinitions, FailedWriteLeavesTheManagersAsBefore) {
  const auto admin = p_.admin->id();
  Dict image{{"id", "mine-1"}, {"node_definition_id", "my_server"}, {"label", "mine"}};
  run(fd_->create_image_definition(s(), image, admin));
  const Dict nodes = node_definitions(), images = image_definitions();
  const auto files = definition_files();
  driver_.fail_writes = true;
  Dict fresh = nd_.export_definition_dict("my_server");
  fresh["id"] = "unwritten";
  Dict changed = nd_.export_definition_dict("my_server");
  changed["ui"]["label"] = "Changed";
  Dict changed_image = nd_.image_definition_manager().export_definition_dict("mine-1");
  changed_image["label"] = "changed";
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"create", [&] { run(fd_->create_node_definition(s(), fresh, admin)); }},
      {"update", [&] { run(fd_->update_node_definition(s(), "my_server", changed, admin)); }},
      {"read-only switch", [&] { run(fd_->update_node_definition_read_only(s(), "my_server", true, admin)); }},
      {"image update", [&] { run(fd_->update_image_definition(s(), changed_image, admin)); }},
      {"image read-only switch", [&] { run(fd_->update_image_definition_read_only(s(), "mine-1", true, admin)); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    try {
      op();
      ADD_FAILURE() << "succeeded";
    } catch (const c::RuntimeError& e) {
      EXPECT_NE(e.str().find("no space left"), std::string::npos) << e.str();
    }
    EXPECT_EQ(node_definitions(), nodes);
    EXPECT_EQ(image_definitions(), images);
    EXPECT_EQ(definition_files(), files);
  }
  // Written again once the disk takes it.
  driver_.fail_writes = false;
  run(fd_->update_node_definition(s(), "my_server", changed, admin));
  EXPECT_EQ(nd_.export_definition_dict("my_server")["ui"]["label"], "Changed");
}

// ---- validation of a new image definition's disk images

class ImageValidation : public FrontdeskDefinitions {
 protected:
  void SetUp() override {
    FrontdeskDefinitions::SetUp();
    node_definition_with_boot_size("boot_one", 1);
    node_definition_with_boot_size("boot_zero", 0);
    node_definition_with_boot_size("boot_none", std::nullopt);
    restock();
    driver_.calls.clear();
  }
  // The disk images in the drop folder; an accepted definition takes its own away.
  void restock() {
    constexpr std::uintmax_t kGiB = 1073741824;
    auto missing = [&](const char* name) { return !fs::exists(drop() / name); };
    if (missing("exact.raw")) raw_image("exact.raw", kGiB);
    // qemu-img reports a raw image's size in whole sectors: this one is a sector over 1 GiB.
    if (missing("over.raw")) raw_image("over.raw", kGiB + 512);
    if (missing("small.qcow2")) qemu_image("small.qcow2", "qcow2", "64M");
    if (missing("over.qcow2")) qemu_image("over.qcow2", "qcow2", std::to_string(kGiB + 512));
    if (missing("other.vdi")) qemu_image("other.vdi", "vdi", "1M");
  }
  // Creates an image definition of `nd` with the given fields; "" when it was accepted, else the
  // error's text.
  std::string create(const std::string& id, const std::string& nd, const Dict& fields) {
    Dict data{{"id", id}, {"node_definition_id", nd}, {"label", id}};
    for (const auto& [k, v] : fields.items()) data[k] = v;
    try {
      run(fd_->create_image_definition(s(), data, p_.admin->id()));
      return "";
    } catch (const c::Error& e) {
      return std::string(e.name()) + ": " + e.str();
    }
  }
};

TEST_F(ImageValidation, DiskImagesAndBootSizes) {
  const std::string too_big_1 =
      "ImageDefinitionInvalid: Disk image 'over.raw' virtual size is 1073742336 bytes, which is more than the "
      "boot_disk_size 1 GB set on this image definition or the linked node definition";
  const std::string vdi =
      "ImageDefinitionInvalid: Disk image 'other.vdi' format 'vdi' is not supported, or not an actual image "
      "file. Supported formats are: qcow2, raw";
  struct Case {
    const char* id;
    const char* nd;
    Dict fields;
    std::string error;
  };
  const Case cases[] = {
      {"exact", "boot_one", Dict{{"disk_image_filename", "exact.raw"}}, ""},
      {"one-byte-over", "boot_one", Dict{{"disk_image_filename", "over.raw"}}, too_big_1},
      // The image definition's own size wins over the node definition's.
      {"own-size", "boot_none", Dict{{"disk_image_filename", "over.raw"}, {"boot_disk_size", 1}}, too_big_1},
      {"own-two", "boot_one", Dict{{"disk_image_filename", "over.raw"}, {"boot_disk_size", 2}}, ""},
      // 0 on the image definition: no size test, the node definition's 1 is not consulted.
      {"own-zero", "boot_one", Dict{{"disk_image_filename", "over.qcow2"}, {"boot_disk_size", 0}}, ""},
      // No size anywhere, or 0 on the node definition: no size test.
      {"nd-none", "boot_none", Dict{{"disk_image_filename", "over.raw"}}, ""},
      {"nd-zero", "boot_zero", Dict{{"disk_image_filename", "over.raw"}}, ""},
      // The size test is the boot disk's alone.
      {"second-big", "boot_one", Dict{{"disk_image_filename", "small.qcow2"}, {"disk_image_filename_2", "over.raw"}}, ""},
      {"third-big", "boot_one", Dict{{"disk_image_filename_3", "over.qcow2"}}, ""},
      // A format outside the supported ones fails in any field.
      {"vdi-0", "boot_none", Dict{{"disk_image_filename", "other.vdi"}}, vdi},
      {"vdi-1", "boot_none", Dict{{"disk_image_filename", "small.qcow2"}, {"disk_image_filename_2", "other.vdi"}}, vdi},
      {"vdi-2", "boot_none", Dict{{"disk_image_filename_3", "other.vdi"}}, vdi},
      // The first fault ends the walk.
      {"first-fault", "boot_one", Dict{{"disk_image_filename", "over.raw"}, {"disk_image_filename_2", "other.vdi"}},
       too_big_1},
      // A disk image in neither place, and an unknown node definition.
      {"missing", "boot_one", Dict{{"disk_image_filename", "absent.qcow2"}},
       "ReferencePlatformImageNotFound: absent.qcow2"},
      {"no-nd", "no_such_definition", Dict{}, "NodeDefinitionNotFound: no_such_definition"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.id);
    restock();
    driver_.calls.clear();
    c::LogCapture logs;
    const auto files = definition_files();
    EXPECT_EQ(create(cs.id, cs.nd, cs.fields), cs.error);
    if (cs.error.empty()) {
      EXPECT_TRUE(nd_.image_definition_manager().contains(cs.id));
      EXPECT_TRUE(fs::exists(image_file(cs.id)));
      EXPECT_TRUE(logs.messages(c::LogLevel::kError).empty());
      continue;
    }
    // Nothing registered, nothing written, one ERROR line naming the id and the text.
    EXPECT_FALSE(nd_.image_definition_manager().contains(cs.id));
    EXPECT_EQ(definition_files(), files);
    if (std::string(cs.nd) == "no_such_definition") continue;  // the manager refuses it first
    EXPECT_TRUE(driver_.calls.empty());
    const std::string text = cs.error.substr(cs.error.find(": ") + 2);
    EXPECT_EQ(logs.messages(c::LogLevel::kError),
              std::vector<std::string>{"Failed to validate image definition " + std::string(cs.id) + ": " + text});
  }
  // The files that passed went into the image folders of their definitions.
  EXPECT_TRUE(fs::exists(root() / "images/exact/exact.raw"));
  EXPECT_TRUE(fs::exists(root() / "images/second-big/small.qcow2"));
}

TEST_F(ImageValidation, NoDiskImagesNoInspection) {
  const auto runs = driver_.image_info_runs();
  EXPECT_EQ(create("empty", "boot_one",
                   Dict{{"disk_image_filename", nullptr}, {"disk_image_filename_2", nullptr},
                        {"disk_image_filename_3", nullptr}}),
            "");
  EXPECT_EQ(driver_.image_info_runs(), runs);
  EXPECT_EQ(driver_.calls, std::vector<std::string>{"write image empty new"});
}

TEST_F(ImageValidation, FormatsListedInTheirOwnOrder) {
  c::Settings s = c::settings();
  s.supported_image_formats = {"raw", "vmdk", "qcow2"};
  c::set_settings(s);
  EXPECT_EQ(create("listed", "boot_none", Dict{{"disk_image_filename", "other.vdi"}}),
            "ImageDefinitionInvalid: Disk image 'other.vdi' format 'vdi' is not supported, or not an actual image "
            "file. Supported formats are: raw, vmdk, qcow2");
  // With fewer bytes to the GB the same image is larger than the boot disk.
  s.bytes_in_gb = 1000000000;
  c::set_settings(s);
  EXPECT_EQ(create("decimal", "boot_one", Dict{{"disk_image_filename", "exact.raw"}}),
            "ImageDefinitionInvalid: Disk image 'exact.raw' virtual size is 1073741824 bytes, which is more than "
            "the boot_disk_size 1 GB set on this image definition or the linked node definition");
}

TEST_F(ImageValidation, ExactByteBoundary) {
  // over.raw is 1073742336 bytes: a gigabyte of exactly that many bytes holds it, one byte less
  // does not.
  c::Settings s = c::settings();
  s.bytes_in_gb = 1073742336 - 1;
  c::set_settings(s);
  EXPECT_EQ(create("one-short", "boot_one", Dict{{"disk_image_filename", "over.raw"}}),
            "ImageDefinitionInvalid: Disk image 'over.raw' virtual size is 1073742336 bytes, which is more than "
            "the boot_disk_size 1 GB set on this image definition or the linked node definition");
  s.bytes_in_gb = 1073742336;
  c::set_settings(s);
  EXPECT_EQ(create("just-fits", "boot_one", Dict{{"disk_image_filename", "over.raw"}}), "");
}

TEST_F(ImageValidation, ImageAlreadyInItsFolderIsInspectedThere) {
  // Moved into place first (the upload's own folder), then named by a new definition.
  run(fd_->move_uploaded_disk_image(s(), "over.raw", "placed", p_.admin->id()));
  EXPECT_EQ(create("placed-one", "boot_one", Dict{{"disk_subfolder", "placed"}, {"disk_image_filename", "over.raw"}}),
            "ImageDefinitionInvalid: Disk image 'over.raw' virtual size is 1073742336 bytes, which is more than the "
            "boot_disk_size 1 GB set on this image definition or the linked node definition");
  EXPECT_EQ(create("placed-two", "boot_one",
                   Dict{{"disk_subfolder", "placed"}, {"disk_image_filename", "over.raw"}, {"boot_disk_size", 2}}),
            "");
  EXPECT_TRUE(fs::exists(root() / "images/placed/over.raw"));
}

TEST_F(ImageValidation, TheCopyInspectedIsTheCopyKept) {
  // A disk image too large for 1 GB sits in the image folder; a small upload of the same name
  // waits in the drop folder. The persist keeps the image-folder copy, so that is the one
  // inspected: the definition is refused and the upload stays where it was.
  fs::create_directories(root() / "images/twin");
  fs::copy_file(drop() / "over.qcow2", root() / "images/twin/disk.qcow2");
  fs::copy_file(drop() / "small.qcow2", drop() / "disk.qcow2");
  const auto files = definition_files();
  EXPECT_EQ(create("twin-one", "boot_one", Dict{{"disk_subfolder", "twin"}, {"disk_image_filename", "disk.qcow2"}}),
            "ImageDefinitionInvalid: Disk image 'disk.qcow2' virtual size is 1073742336 bytes, which is more than "
            "the boot_disk_size 1 GB set on this image definition or the linked node definition");
  EXPECT_FALSE(nd_.image_definition_manager().contains("twin-one"));
  EXPECT_EQ(definition_files(), files);
  EXPECT_TRUE(fs::exists(drop() / "disk.qcow2"));
  // Large enough for the kept copy: accepted, and the kept copy is still the large one.
  EXPECT_EQ(create("twin-two", "boot_one",
                   Dict{{"disk_subfolder", "twin"}, {"disk_image_filename", "disk.qcow2"}, {"boot_disk_size", 2}}),
            "");
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes(root() / "images/twin/disk.qcow2"), bytes(drop() / "over.qcow2"));
  // Only a disk image that is not in place yet is taken from the drop folder.
  EXPECT_EQ(create("fresh", "boot_one", Dict{{"disk_subfolder", "fresh"}, {"disk_image_filename", "small.qcow2"}}),
            "");
  EXPECT_TRUE(fs::exists(root() / "images/fresh/small.qcow2"));
  EXPECT_FALSE(fs::exists(drop() / "small.qcow2"));
}

TEST_F(ImageValidation, FailedPersistRollsBack) {
  // The disk image passes its inspection and is gone when the write looks for it.
  driver_.vanish_after_inspection = true;
  c::LogCapture logs;
  driver_.calls.clear();
  const auto files = definition_files();
  EXPECT_EQ(create("vanished", "boot_one", Dict{{"disk_image_filename", "small.qcow2"}}),
            "ReferencePlatformImageNotFound: small.qcow2");
  EXPECT_FALSE(nd_.image_definition_manager().contains("vanished"));
  EXPECT_EQ(definition_files(), files);
  // The rollback asked for the file's removal (there was none) and still dropped the entry.
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"write image vanished new", "remove image vanished"}));
  EXPECT_EQ(logs.messages(c::LogLevel::kError),
            std::vector<std::string>{"Failed to persist image definition vanished: small.qcow2"});
}

}  // namespace
