/*
 * Gives database tests a throwaway directory, a ready-made graph of lab rows and a way to check
 * the file independently of the session. A test takes a path from TempDir, opens a handler on it,
 * fills a session with build_small_lab and commits. It can then count rows with file_count, which
 * uses its own connection and so sees only committed data. The TempDir has to outlive whatever has
 * the file open, so it is declared first.
 */
#pragma once
// A database file in a fresh temporary directory, and a small lab to work on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "orvek_core/db/db_handler.h"

namespace orvek_core::db::testing {

namespace m = orvek_core::models;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // that ends with them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvek-db-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A lab of two nodes joined by one link, the first node deployed on a compute host in a pool
// with one serial and two network devices, plus the lab's extras.
struct SmallLab {
  std::shared_ptr<m::BuiltinUser> owner;
  std::shared_ptr<m::Group> group;
  std::shared_ptr<m::ResourcePool> pool;
  std::shared_ptr<m::ComputeHost> compute;
  std::shared_ptr<m::ExternalConnector> connector;
  std::shared_ptr<m::Lab> lab;
  // Only n1 gets a deployment. The link joins i1a to i2a, which leaves i1b as an interface without
  // a link.
  std::shared_ptr<m::Node> n1, n2;
  std::shared_ptr<m::Interface> i1a, i1b, i2a;
  std::shared_ptr<m::Link> link;
  std::shared_ptr<m::NodeDeployment> deployment;
  std::shared_ptr<m::SerialDevice> serial;
  std::shared_ptr<m::NetworkDevice> dev_a, dev_b;
  std::shared_ptr<m::Annotation> annotation;
  std::shared_ptr<m::SmartAnnotation> smart;
  std::shared_ptr<m::ExternalConnectorMapping> mapping;
  std::shared_ptr<m::LabGroupAssociation> assoc;
  std::shared_ptr<m::NodeConfiguration> config;
};

// The node must already have its lab, because the interface takes its lab from there. Slot 0 gives
// the label "eth0".
inline std::shared_ptr<m::Interface> make_interface(const std::shared_ptr<m::Node>& node, std::int64_t slot) {
  auto i = m::make<m::Interface>();
  i->set_label("eth" + std::to_string(slot));
  i->set_slot(slot);
  i->set_lab(node->lab());
  i->set_node(node);
  return i;
}

// Builds the lab and adds it to `s` (not committed).
inline SmallLab build_small_lab(Session& s, const std::string& suffix = "") {
  SmallLab l;
  // The suffix goes into names and keys, so a second lab built with another suffix does not repeat
  // them: "1" gives "pool1", "alice1" and "Lab1".
  l.pool = m::make<m::ResourcePool>();
  l.pool->set_label("pool" + suffix);
  l.pool->set_bridges(std::vector<std::string>{"bridge0"});
  l.owner = m::make<m::BuiltinUser>();
  l.owner->set_username("alice" + suffix);
  l.owner->set_admin(true);
  l.owner->set_resource_pool(l.pool);
  l.group = m::make<m::Group>();
  l.group->set_name("team" + suffix);
  // The membership row is not kept in SmallLab; it is reached through the group and the user it
  // joins.
  auto member = m::make<m::GroupMember>();
  member->set_group(l.group);
  member->set_user(l.owner);
  l.compute = m::make<m::ComputeHost>();
  l.compute->set_hostname("host1" + suffix);
  l.compute->set_server_address("192.0.2.1");
  l.compute->set_is_connector(true);
  l.compute->set_admission_state(m::ComputeState::READY);
  l.connector = m::make<m::ExternalConnector>();
  l.connector->set_device_name("bridge0" + suffix);
  l.connector->set_tags({"NAT"});

  l.lab = m::make<m::Lab>();
  l.lab->set_title("Lab" + suffix);
  l.lab->set_notes("some notes");
  l.lab->set_created(1700000000.5);
  l.lab->set_owner(l.owner);
  s.add(l.lab);  // everything reachable from the lab joins it from here on

  l.assoc = m::make<m::LabGroupAssociation>();
  l.assoc->set_group(l.group);
  l.assoc->set_write(true);
  l.assoc->set_lab(l.lab);

  l.n1 = m::make<m::Node>();
  l.n1->set_label("r1");
  l.n1->set_x(100);
  l.n1->set_y(-50);
  l.n1->set_node_definition("router");
  // The portkeep test expects these tags back as one text, "core,serial:2001,pat:2222:22", so a
  // change here must be made there too.
  l.n1->set_tags({"core", "serial:2001", "pat:2222:22"});
  l.n1->set_parameters(m::Json{{"smbios.mode", "simple"}});
  l.n1->set_lab(l.lab);
  l.n2 = m::make<m::Node>();
  l.n2->set_label("ext");
  l.n2->set_node_definition("external_connector");
  // The same text is used as the connector's tag and as the key of the mapping below, so the three
  // should change together.
  l.n2->set_configuration("NAT");
  l.n2->set_lab(l.lab);
  l.config = m::make<m::NodeConfiguration>();
  l.config->set_name("ios_config.txt");
  l.config->set_content("hostname r1");
  l.config->set_node(l.n1);

  l.i1a = make_interface(l.n1, 0);
  l.i1b = make_interface(l.n1, 1);
  l.i2a = make_interface(l.n2, 0);
  l.link = m::make<m::Link>();
  l.link->set_lab(l.lab);
  l.link->set_interface_a(l.i1a);
  l.link->set_interface_b(l.i2a);
  // Including the link's id gives each built link a capture key of its own, whatever the suffix.
  l.link->set_link_capture_key("cap-" + l.link->id());
  l.link->set_conditioning(m::Json{{"delay", 10}});

  l.deployment = m::make<m::NodeDeployment>();
  l.deployment->set_compute(l.compute);
  l.deployment->set_resource_pool(l.pool);
  l.deployment->set_cpus(2);
  // The portkeep test builds with suffix "1" and expects "vnc-1" here and "con-1" for the console
  // key.
  l.deployment->set_vnc_key("vnc-" + suffix);
  l.n1->set_deployment(l.deployment);
  l.serial = m::make<m::SerialDevice>();
  l.serial->set_device_number(0);
  l.serial->set_console_key("con-" + suffix);
  l.serial->set_node_deployment(l.deployment);
  l.dev_a = m::make<m::NetworkDevice>();
  l.dev_a->set_node_deployment(l.deployment);
  l.dev_a->set_interface(l.i1a);
  l.dev_a->set_device_name("tap0");
  // Only dev_a gets a MAC address. The portkeep test relies on this to see one row with an address
  // and one with NULL for the same node.
  l.dev_a->set_mac_address("52:54:00:00:00:01");
  l.dev_a->set_src_udp_port(7000);
  l.dev_b = m::make<m::NetworkDevice>();
  l.dev_b->set_node_deployment(l.deployment);
  l.dev_b->set_interface(l.i1b);
  l.dev_b->set_device_name("tap1");
  l.dev_b->set_device_number(1);

  l.annotation = m::make<m::Annotation>();
  l.annotation->set_type("text");
  l.annotation->set_text_content("hello");
  l.annotation->set_lab(l.lab);
  l.smart = m::make<m::SmartAnnotation>();
  // Matches the "core" tag on n1.
  l.smart->set_tag("core");
  l.smart->set_lab(l.lab);
  l.mapping = m::make<m::ExternalConnectorMapping>();
  l.mapping->set_key("NAT");
  l.mapping->set_connector(l.connector);
  l.mapping->set_lab(l.lab);
  return l;
}

// Rows of a table in the file, counted with plain SQL.
inline std::int64_t file_count(const std::string& path, const std::string& table) {
  Connection c(path, SQLITE_OPEN_READONLY);
  // A table name cannot be a bound parameter, so it is joined into the SQL as a quoted identifier.
  // Pass a plain name without double quotes.
  Statement st = c.prepare("SELECT count(*) FROM \"" + table + "\"");
  // count(*) without grouping yields exactly one row, even for an empty table, so the result of
  // step is not needed. A missing table already throws in prepare.
  st.step();
  return st.column_int(0);
}

}  // namespace orvek_core::db::testing
