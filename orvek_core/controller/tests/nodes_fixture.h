#pragma once
// Shared by the node stop, wipe and creation tests: one worker host and one connector host
// played by the recording fake, nodes put into any state, and deployments shaped as a define
// leaves them (drawn MACs and UDP ports, a machine UUID, serial devices).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {

class NodesTest : public ControllerTest {
 protected:
  void TearDown() override {
    s_.reset();  // before the database handler goes
    ControllerTest::TearDown();
  }
  // A controller with a worker host "h1" and a connector host "conn", both registered.
  void make_hosts() {
    make(true);
    s_ = std::make_unique<db::Session>(ctl_->db_session_cls()());
    worker_ = add_host(*s_, "h1");
    connector_ = add_host(*s_, "conn", true);
    s_->commit();
    ctl_->init_computes();
  }
  db::Session& s() { return *s_; }
  // Reopens the file in a new controller (as a restart would) with a session of its own.
  void restart() {
    s_.reset();
    reopen(true);
    s_ = std::make_unique<db::Session>(ctl_->db_session_cls()());
  }
  std::shared_ptr<FakeLldAccessor> worker() { return fake(worker_->id()); }
  std::shared_ptr<FakeLldAccessor> connector() { return fake(connector_->id()); }

  // Places the node on `host` as a define does: a simulated deployment with the given domain
  // driver column, one device per physical interface holding the interface's own MAC or a
  // drawn one (and with `ports` a source and destination UDP port), a machine UUID and one
  // serial device with a console key.
  void define_like(models::Node& node, const std::shared_ptr<models::ComputeHost>& host,
                   const std::string& domain_driver = "KVM", bool ports = false) {
    deploy(node, host);
    auto* d = node.deployment();
    d->set_is_simulated(domain_driver != "NONE");
    d->set_libvirt_domain_driver(domain_driver);
    const std::string uuid = "uuid-" + node.id();
    node.set_libvirt_uuid(uuid);
    ctl_->_unique_id.add_libvirt_uuid(uuid);
    std::int64_t number = 0;
    for (const auto& iface : node.physical_interfaces()) {
      auto dev = models::make<models::NetworkDevice>();
      dev->set_node_deployment(d);
      dev->set_interface(iface.get());
      dev->set_device_name("tap" + std::to_string(number));
      dev->set_device_number(number++);
      if (domain_driver != "NONE")
        dev->set_mac_address(iface->mac_address() ? *iface->mac_address()
                                                  : ctl_->_unique_id.next_mac_address());
      if (ports) {
        dev->set_src_udp_port(ctl_->_unique_id.next_udp_port());
        dev->set_dst_udp_port(ctl_->_unique_id.next_udp_port());
      }
    }
    auto serial = models::make<models::SerialDevice>();
    serial->set_node_deployment(d);
    serial->set_device_number(0);
    serial->set_console_key(node.id());  // any UUID text serves as a console key
  }

  // Takes a node into `state` the way the controller would get there; `pending` leaves the
  // last step pending (QUEUED is always reached through a start request).
  void put_in_state(models::Node& node, NodeState state, bool pending = false) {
    auto& c = *ctl_;
    switch (state) {
      case NodeState::DEFINED_ON_CORE:
        if (pending) {
          c._force_node_transition(node, NodeState::STOPPED);
          c._begin_node_transition(node, NodeState::DEFINED_ON_CORE);
        }
        return;
      case NodeState::QUEUED:
        run([&]() -> Awaitable<void> {
          co_await c.start_node(s(), node.lab_id(), node.id(), std::nullopt);
        });
        return;
      case NodeState::STARTED:
        if (pending) {
          put_in_state(node, NodeState::QUEUED);
          c._begin_node_transition(node, NodeState::STARTED);
          return;
        }
        c._force_node_transition(node, NodeState::STARTED);
        return;
      case NodeState::STOPPED:
        if (pending) {
          c._force_node_transition(node, NodeState::STARTED);
          c._begin_node_transition(node, NodeState::STOPPED);
          return;
        }
        c._force_node_transition(node, NodeState::STOPPED);
        return;
      default:
        c._force_node_transition(node, state);
    }
  }

  // The node's CHANGE events whose data has `key`, as "data -> previous" texts.
  std::vector<std::string> changes_of(const models::Node& node, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : ctl_->_get_lab_event_tracker(node.lab_id()).events())
      if (e->event_type() == LabEventType::CHANGE && e->element_id() == node.id() && e->data() &&
          e->data()->contains(key))
        out.push_back(e->data()->dump() + " -> " + (e->previous() ? e->previous()->dump() : "none"));
    return out;
  }

  // Runs `op` as its own task, cancels it once `gate` holds a call, and tells whether it ended
  // with the cancellation.
  template <class Op>
  bool cancel_at(orvek_drivers::testing::Gate& gate, Op op) {
    bool cancelled = false;
    run([&]() -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::cancellation_signal signal;
      asio::co_spawn(ex, op(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       cancelled = e && common::is_cancellation(e);
                     }));
      co_await gate.wait_arrived(1);
      signal.emit(asio::cancellation_type::terminal);
      co_await common::testing::yield_loop(5);
    });
    return cancelled;
  }

  std::unique_ptr<db::Session> s_;
  std::shared_ptr<models::ComputeHost> worker_, connector_;
};

}  // namespace orvek_core::controller
