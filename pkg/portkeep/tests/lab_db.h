#pragma once
// A controller database written through the controller's own sessions: a lab on a compute host
// and nodes with the deployments, serial and network devices the rules query reads.
#include <memory>
#include <string>
#include <vector>

#include "orvek_core/db/db_handler.h"
#include "pkg/kit/uuid.h"
#include "pkg/portkeep/tests/test_support.h"

namespace pkg::portkeep::testing {

namespace m = orvek_core::models;

struct NodeSpec {
  std::string label;
  std::string tags;  // written to str_tags as given
  int serials = 0;   // serial devices 0..n-1, each with a console key
  std::vector<std::string> macs;  // one network device each
  bool screen = false;            // a screen key
  bool deployed = true;
};

struct LabNode {
  std::shared_ptr<m::Node> node;
  std::vector<std::string> console_keys;  // by device number
  std::string screen_key;
};

class LabDb {
 public:
  LabDb() : path_(dir_.file("controller.db")), handler_(std::make_unique<orvek_core::db::DbHandler>(path_)) {
    auto s = session();
    owner_ = m::make<m::BuiltinUser>();
    owner_->set_username("labowner");
    compute_ = m::make<m::ComputeHost>();
    compute_->set_hostname("compute1");
    compute_->set_server_address("192.0.2.1");
    lab_ = m::make<m::Lab>();
    lab_->set_title("Lab");
    lab_->set_owner(owner_);
    s.add(lab_);
    s.add(compute_);
    s.commit();
  }

  orvek_core::db::Session session() { return handler_->db_session_cls()(); }
  const std::string& path() const { return path_; }
  std::shared_ptr<m::Lab> lab() const { return lab_; }
  orvek_core::db::DbHandler& handler() { return *handler_; }

  // Adds the node in a session of its own, committed.
  LabNode Add(const NodeSpec& spec) {
    auto s = session();
    LabNode out;
    out.node = m::make<m::Node>();
    out.node->set_label(spec.label);
    out.node->set_node_definition("router");
    out.node->set_str_tags(spec.tags);
    out.node->set_lab(lab_);
    if (spec.deployed) {
      auto d = m::make<m::NodeDeployment>();
      d->set_compute(compute_);
      if (spec.screen) {
        out.screen_key = pkg::kit::NewUuidString();
        d->set_vnc_key(out.screen_key);
      }
      out.node->set_deployment(d);
      for (int i = 0; i < spec.serials; ++i) {
        auto sd = m::make<m::SerialDevice>();
        sd->set_device_number(i);
        out.console_keys.push_back(pkg::kit::NewUuidString());
        sd->set_console_key(out.console_keys.back());
        sd->set_node_deployment(d);
      }
      for (std::size_t i = 0; i < spec.macs.size(); ++i) {
        auto intf = m::make<m::Interface>();
        intf->set_label("eth" + std::to_string(i));
        intf->set_slot(static_cast<std::int64_t>(i));
        intf->set_lab(lab_);
        intf->set_node(out.node);
        auto nd = m::make<m::NetworkDevice>();
        nd->set_node_deployment(d);
        nd->set_interface(intf);
        nd->set_device_name("tap" + std::to_string(i));
        nd->set_device_number(static_cast<std::int64_t>(i));
        nd->set_mac_address(spec.macs[i]);
      }
    }
    s.add(out.node);
    s.commit();
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<orvek_core::db::DbHandler> handler_;
  std::shared_ptr<m::BuiltinUser> owner_;
  std::shared_ptr<m::ComputeHost> compute_;
  std::shared_ptr<m::Lab> lab_;
};

}  // namespace pkg::portkeep::testing
