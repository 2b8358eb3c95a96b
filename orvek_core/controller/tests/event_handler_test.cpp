// The controller's event handler behind the real event router: what reaches the controller,
// what is passed on, what is only logged.
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using EventHandlerTest = ControllerTest;
// Logger name of the handler, used to tell its lines from those of the router and the controller.
constexpr std::string_view kHandlerLog = "orvek_core.controller.event_handler";

// The rows the tests refer to after setup's session is gone: node sits on h1 and the unmanaged
// switch ums on h2, so each host can send events for a node of its own or of the other.
struct Fixture {
  std::shared_ptr<models::ComputeHost> h1, h2;
  std::shared_ptr<models::Node> node, ums;
};

// Sends events through the real router and handler but replaces the controller's two handling
// functions with recorders. A test calls setup, emits inside deliver, and then reads handled_ for
// what reached the controller and sent_ for what was passed on.
class EventFlow : public ControllerTest {
 protected:
  Fixture setup() {
    auto& c = make(true);
    auto s = c.db_session_cls()();
    Fixture f;
    f.h1 = add_host(s, "compute-1");
    f.h2 = add_host(s, "compute-2");
    auto lab = build_lab(s, 1, 0);
    f.node = lab->nodes()[0];
    f.ums = c._create_node(s, *lab, *nd_.get_definition("unmanaged_switch"), Dict{{"label", "sw"}});
    deploy(*f.node, f.h1);
    deploy(*f.ums, f.h2);
    s.commit();
    // Creates the accessors for the stored hosts; their transmitters are where the tests emit node
    // events.
    c.init_computes();
    c.event_handler().set_node_event_handler(
        [this](db::Session&, models::Node& node, common::NodeEventTypes type) -> Awaitable<void> {
          // One text per call, so a single comparison checks the node, the event type and the
          // order.
          handled_.push_back("node " + node.id() + " " + std::string(common::enum_name(type)));
          co_return;
        });
    c.event_handler().set_boot_progress_handler(
        [this](db::Session& session, const std::string& node_id,
               common::BootProgressCompletedMethod method) {
          handled_.push_back("boot " + node_id + " " + std::string(common::enum_name(method)));
          // Work the handling leaves uncommitted is not kept: no commit of the handler's own.
          if (auto n = lab_utils::_get_element_by_id<models::Node>(session, node_id)) n->set_label("changed");
          // Thrown after the call was recorded and the label changed, so a failing run still shows
          // in handled_ and has work to lose.
          if (boot_failure_) throw common::RuntimeError("boot handling failed");
        });
    return f;
  }
  // Emits through the transmitters, then lets the router deliver everything.
  void deliver(const std::function<void()>& emit) {
    auto& c = *ctl_;
    run([&]() -> Awaitable<void> {
      c.event_router.start();
      emit();
      // Gives the router up to 100 turns of the loop to empty its queue. The limit lets a test
      // fail on its expectations instead of hanging when an event is never taken.
      for (int i = 0; i < 100 && c.event_router.queued() > 0; ++i)
        co_await common::testing::yield_loop(1);
      co_await c.event_router.stop();
    });
  }
  std::vector<std::string> handled_;
  bool boot_failure_ = false;
};

// An event counts only when its sender is the host the node is placed on. Of the five events
// below, the first and third pass; the others come from the wrong host or name no known node.
TEST_F(EventFlow, NodeEventsReachTheControllerOnlyFromTheNodesHost) {
  Fixture f = setup();
  auto& c = *ctl_;
  using T = common::NodeEventTypes;
  LogCapture cap;
  deliver([&] {
    auto& tx1 = fake(f.h1->id())->event_transmitter();
    auto& tx2 = fake(f.h2->id())->event_transmitter();
    tx1.emit(common::LldNodeEvent(f.h1->id(), T::STARTED, f.node->id()));
    tx2.emit(common::LldNodeEvent(f.h2->id(), T::STOPPED, f.node->id()));
    // A switch is reported under its short bridge name, not its node id. The handler must find the
    // node from it, and the recorder then sees the full id.
    tx2.emit(common::LldNodeEvent(f.h2->id(), T::DEFINED, orvek_drivers::short_bridge_id(f.ums->id())));
    tx1.emit(common::LldNodeEvent(f.h1->id(), T::UNDEFINED, "no-such-node"));
    tx1.emit(common::LldNodeEvent(f.h1->id(), T::UNDEFINED, std::string(orvek_drivers::UMS_PREFIX)));
  });
  EXPECT_EQ(handled_, (std::vector<std::string>{"node " + f.node->id() + " STARTED",
                                                "node " + f.ums->id() + " DEFINED"}));
  // The warning names both hosts, the one that sent the event and the one the node is on.
  EXPECT_TRUE(cap.has(kHandlerLog, LogLevel::kWarning,
                      "Ignoring NodeEvent STOPPED from " + f.h2->id() + " for node " +
                          f.node->id() + " on " + f.h1->id()));
  EXPECT_TRUE(cap.has(kHandlerLog, LogLevel::kWarning,
                      "Unable to propagate NodeEvent UNDEFINED for unknown node no-such-node"));
  // A bare prefix names no node, even when one node would match everything.
  EXPECT_TRUE(cap.has(kHandlerLog, LogLevel::kWarning,
                      "Unable to propagate NodeEvent UNDEFINED for unknown node " +
                          std::string(orvek_drivers::UMS_PREFIX)));
  EXPECT_TRUE(cap.has(kHandlerLog, LogLevel::kDebug, "Low-Level STARTED event from " + f.h1->id()));
  // Node events are the controller's: none is passed on.
  for (const auto& e : sent_) EXPECT_EQ(dynamic_cast<const common::LldNodeEvent*>(e.get()), nullptr);
  (void)c;
}

// Unlike node events, boot completions are handed over without looking up the node: the unknown id
// reaches the controller's function too, which has to cope with it.
TEST_F(EventFlow, BootCompletionsReachTheControllerInASessionOfTheirOwn) {
  Fixture f = setup();
  LogCapture cap;
  deliver([&] {
    ctl_->boot_progress_transmitter.emit(
        common::BootProgressCompletedEvent(f.node->id(), common::BootProgressCompletedMethod::CONSOLE));
    ctl_->boot_progress_transmitter.emit(
        common::BootProgressCompletedEvent("unknown-id", common::BootProgressCompletedMethod::TIMEOUT));
  });
  EXPECT_EQ(handled_, (std::vector<std::string>{"boot " + f.node->id() + " CONSOLE",
                                                "boot unknown-id TIMEOUT"}));
  // The change made in the handling was not committed and has left no trace on the row.
  EXPECT_EQ(f.node->label(), "n0");
  EXPECT_EQ(cap.messages(LogLevel::kError), std::vector<std::string>{});
}

TEST_F(EventFlow, OtherEventsArePassedOnAfterTheirLine) {
  Fixture f = setup();
  // Drops whatever the setup itself sent, so that the size below counts the pcap event alone.
  sent_.clear();
  LogCapture cap;
  // Emitted as a shared pointer so the test can compare addresses and tell the same record from an
  // equal copy.
  auto pcap = std::make_shared<const common::PcapEvent>(common::PcapEventTypes::START, "lab-1",
                                                        "link-1", "key-1");
  deliver([&] { fake(f.h1->id())->event_transmitter().emit(pcap); });
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sent_[0], pcap);  // the same record, unchanged
  std::vector<std::string> lines;
  for (const auto& r : cap.records())
    if (r.logger == kHandlerLog) lines.push_back(r.message);
  // One line and no more: an event that is passed on is logged once by the handler.
  EXPECT_EQ(lines, std::vector<std::string>{"Handling event: " + pcap->py_str()});
}

// The handler lets the exception through and the router logs it, so one failure gives one error
// record and not two.
TEST_F(EventFlow, AFailureOfTheControllersHandlingReachesTheRouterUnloggedByTheHandler) {
  Fixture f = setup();
  boot_failure_ = true;
  LogCapture cap;
  deliver([&] {
    ctl_->boot_progress_transmitter.emit(
        common::BootProgressCompletedEvent(f.node->id(), common::BootProgressCompletedMethod::CONSOLE));
  });
  EXPECT_EQ(handled_.size(), 1U);
  std::vector<std::string> handler_errors, router_errors;
  for (const auto& r : cap.records()) {
    // Lower levels hold the ordinary handling lines, which are not errors.
    if (r.level < LogLevel::kWarning) continue;
    (r.logger == kHandlerLog ? handler_errors : router_errors).push_back(r.exc_text);
  }
  EXPECT_TRUE(handler_errors.empty());
  EXPECT_EQ(router_errors, std::vector<std::string>{"RuntimeError: boot handling failed"});
  // A failure drops the uncommitted label as well.
  EXPECT_EQ(f.node->label(), "n0");
}

// The handler's outlet feeds the router, so a router that also delivered to that outlet would send
// events round in a circle. Both ways of closing the circle must be refused with an error.
TEST_F(EventHandlerTest, TheOutletCannotBeItsOwnRoutersDownstream) {
  auto& c = make();
  EXPECT_EQ(c.event_transmitter().source(), "core_controller");
  EXPECT_EQ(&c.event_transmitter(), &c.event_handler().event_transmitter);
  c.event_router.add_downstream(c.event_transmitter());
  // The loop is refused when an event is emitted; adding the downstream above does not throw.
  EXPECT_THROW(c.event_handler().emit(common::SystemEvent(common::SystemEventTypes{}, "x")),
               common::RuntimeError);
  // Undone so that the last check of this test can only see a downstream added by _init_compute.
  c.event_router.del_downstream(c.event_transmitter());
  // An accessor that would hand in the controller's own transmitter is refused too.
  c._lld_factory = [&](const models::ComputeHost& row) -> std::shared_ptr<orvek_drivers::BaseLldAccessor> {
    auto f = std::make_shared<FakeLldAccessor>(io_.get_executor(), row.id());
    f->event_transmitter() = c.event_transmitter();
    return f;
  };
  auto host = models::make<models::ComputeHost>();
  EXPECT_THROW(c._init_compute(*host), common::RuntimeError);
  // The refused accessor leaves nothing behind, neither in the registry nor among the router's
  // downstreams.
  EXPECT_TRUE(c.get_computes().empty());
  EXPECT_FALSE(c.event_router.has_downstream(c.event_transmitter()));
}

}  // namespace
}  // namespace orvek_core::controller
