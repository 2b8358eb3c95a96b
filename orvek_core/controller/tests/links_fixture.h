#pragma once
// A lab of two running nodes joined by one link, the nodes on two fake compute hosts (or both on
// the first), each interface with its deployed network device.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/controller/tests/fixture.h"
#include "tests/support/fake_http_server.h"

namespace orvek_core::controller {

class LinksTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    auto& c = make(true);
    s_.emplace(c.db_session_cls()());
    h1_ = add_host(*s_, "compute-1");
    h2_ = add_host(*s_, "compute-2");
    s_->commit();
    c.init_computes();
    f1_ = fake(h1_->id());
    f2_ = fake(h2_->id());
    lab_ = build_lab(*s_, 2, 1);
    na_ = lab_->nodes()[0];
    nb_ = lab_->nodes()[1];
    link_ = c._create_link(*s_, *lab_, *na_->interfaces()[0], *nb_->interfaces()[0]);
    s_->commit();
    pktsplit_.OnCall("DELETE", "/api/internal/pcap/{key}", [this](const auto&) {
      return tests::support::FakeReply{.status = pktsplit_status_};
    });
    pktsplit_.Start();
    c._pktsplit_url = pktsplit_.url();
  }
  void TearDown() override {
    pktsplit_.Stop();
    s_.reset();
    ControllerTest::TearDown();
  }
  CoreController& c() { return *ctl_; }
  Session& s() { return *s_; }
  // Places the nodes (end B on the second host unless `one_host`), gives each interface its
  // network device and makes both nodes STARTED.
  void place(bool one_host = false) {
    for (auto& [node, host] : {std::pair{na_, h1_}, std::pair{nb_, one_host ? h1_ : h2_}}) {
      deploy(*node, host);
      models::Interface& interface = *node->interfaces()[0];
      if (interface.deployment()) {
        interface.deployment()->set_node_deployment(node->deployment());
      } else {
        auto device = models::make<models::NetworkDevice>();
        device->set_node_deployment(node->deployment());
        device->set_interface(&interface);
        device->set_device_name("veth" + std::to_string(node == na_ ? 0 : 1));
        s_->add(device);
      }
      c()._force_node_transition(*node, NodeState::STARTED);
    }
  }
  LinkComputes hosts(bool synced = true) { return c()._get_computes_for_link(*link_, synced); }
  // The operations with the host list looked up first, held in the coroutine's own frame.
  Awaitable<void> start(bool raise_exc = false) {
    const LinkComputes computes = hosts();
    co_await c()._start_link(s(), *link_, computes, raise_exc);
  }
  Awaitable<void> stop(bool raise_exc = false) {
    const LinkComputes computes = hosts();
    co_await c()._stop_link(*link_, computes, raise_exc);
  }
  Awaitable<void> wipe() {
    const LinkComputes computes = hosts();
    co_await c()._wipe_link(*link_, computes);
  }
  // The link's stored events after the first `skip`.
  std::vector<std::string> link_events(std::size_t skip) {
    auto all = events(lab_->id());
    std::vector<std::string> out;
    for (std::size_t i = skip; i < all.size(); ++i)
      if (all[i].find(" LINK") != std::string::npos) out.push_back(all[i]);
    return out;
  }
  std::size_t event_count() { return events(lab_->id()).size(); }
  std::optional<std::int64_t> port_of(const std::shared_ptr<models::Node>& node) {
    return node->interfaces()[0]->deployment()->dst_udp_port();
  }
  void clear_calls() {
    f1_->script().clear_calls();
    f2_->script().clear_calls();
  }
  // "START lab link key" / "STOP ..." for each PcapEvent sent, "COND {...}" for each condition.
  std::vector<std::string> link_events_sent() const {
    std::vector<std::string> out;
    for (const auto& e : sent_) {
      if (auto* p = dynamic_cast<const common::PcapEvent*>(e.get()))
        out.push_back(std::string(common::enum_name(p->event_type)) + " " + p->link_id);
      else if (auto* l = dynamic_cast<const common::LinkConditionEvent*>(e.get()))
        out.push_back("COND " + l->conditioning.dump());
      else if (auto* t = dynamic_cast<const TelemetryEvent*>(e.get()))
        out.push_back("TELEMETRY " + value(t->category));
    }
    return out;
  }

  // pktsplit on the IPv6 loopback; its answer to every DELETE.
  tests::support::FakeHttpServer pktsplit_{{.host = "::1"}};
  std::atomic<unsigned> pktsplit_status_{404};
  std::optional<Session> s_;
  std::shared_ptr<models::ComputeHost> h1_, h2_;
  std::shared_ptr<FakeLldAccessor> f1_, f2_;
  std::shared_ptr<models::Lab> lab_;
  std::shared_ptr<models::Node> na_, nb_;
  std::shared_ptr<models::Link> link_;
};

}  // namespace orvek_core::controller
