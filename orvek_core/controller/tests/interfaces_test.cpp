// Interfaces of a node: the physical configuration lock, MAC addresses, release of a defined
// node's identifiers, and one interface brought up or down on its host.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "orvek_core/controller/tests/links_fixture.h"

namespace orvek_core::controller {
namespace {

using InterfacesTest = LinksTest;

// Drives the controller's interface operations on the fixture's nodes and checks what each call
// leaves: the error raised, the stored fields and allocator entries, the events and the calls made
// to the host. Node and interface states are forced rather than reached step by step, so one lab
// can pass through a whole table of states. The cases of a table share the same node, interface
// and allocator, so a row starts from what the rows before it left. Failed calls are often
// compared as one "name: text" string, where an empty string means that nothing was thrown.
template <class F>
std::string interface_error(F body) {
  try {
    body();
  } catch (const common::Error& e) {
    // Only common::Error becomes text, for example "NodeNotFound: " followed by the id. An
    // exception of another type leaves the helper and fails the test.
    return std::string(e.name()) + ": " + e.what();
  }
  return "";
}

// The lock over six node states: only DEFINED_ON_CORE lets the physical configuration change.
TEST_F(InterfacesTest, PhysicalConfigurationLockByNodeState) {
  using N = NodeState;
  auto other = c().create_lab(s(), Dict{{"title", "other"}});
  // DEFINED_ON_CORE has to come first. Its unlocked pass creates the second interface that the
  // locked passes then find, and the slot numbers checked at the end of the loop fit only a node
  // that starts with slot 0 alone.
  for (N state : {N::DEFINED_ON_CORE, N::STOPPED, N::QUEUED, N::STARTED, N::BOOTED, N::DISCONNECTED}) {
    const std::string name(common::state_name(state));
    SCOPED_TRACE(name);
    c()._force_node_transition(*na_, state);
    const bool locked = state != N::DEFINED_ON_CORE;
    const std::string lock = "PhysicalConfigurationLocked: " + na_->id() + " " + lab_->id();
    // Both counts are taken after the forced transition, so an event caused by forcing the state
    // is not mistaken for one caused by a refused call.
    const std::size_t before = na_->interfaces().size(), events_before = event_count();
    std::shared_ptr<models::Interface> made;
    // When the lock refuses the call, the assignment never happens and made stays null. It is
    // therefore read only in the unlocked branch below.
    EXPECT_EQ(interface_error([&] { made = c().create_interface(s(), lab_->id(), na_->id()); }),
              locked ? lock : "");
    EXPECT_EQ(interface_error([&] { c().get_or_create_interface_up_to_slot(s(), lab_->id(), na_->id(), 2); }),
              locked ? lock : "");
    Dict data{{"mac_address", "0a:1b:2c:00:00:01"}};
    EXPECT_EQ(interface_error([&] { c().set_interface_data(*na_->interfaces()[0], data); }), locked ? lock : "");
    // The id is looked up after the two creating calls, because removal accepts only a node's last
    // interface. Unlocked, that is the new slot 2; locked, it is slot 1 from the first pass. The
    // copy stays usable once the interface is gone.
    const std::string last = na_->physical_interfaces().back()->id();
    EXPECT_EQ(interface_error([&] {
                run([&]() -> Awaitable<void> { co_await c().remove_interface(s(), lab_->id(), last); });
              }),
              locked ? lock : "");
    // The lock answers first, also for another lab's id; unlocked, another lab does not find it.
    EXPECT_EQ(interface_error([&] { c().create_interface(s(), other->id(), na_->id()); }),
              locked ? "PhysicalConfigurationLocked: " + na_->id() + " " + other->id()
                     : "NodeNotFound: " + na_->id());
    if (locked) {
      EXPECT_EQ(na_->interfaces().size(), before);
      EXPECT_EQ(event_count(), events_before);
    } else {
      // Created slot 1, up to slot 2 added slot 2, the last one (slot 2) removed.
      EXPECT_EQ(made->slot(), 1);
      // Slot 0 was there from the start, so the count is 1 + 1 + 1 - 1 = 2.
      EXPECT_EQ(na_->physical_interfaces().size(), 2U);
      EXPECT_EQ(na_->interfaces()[0]->mac_address(), "0a:1b:2c:00:00:01");
    }
  }
  // The loop ends with the node DISCONNECTED, which is locked. Without this reset the next two
  // calls would raise the lock error instead of showing how slots are handled.
  c()._force_node_transition(*na_, N::DEFINED_ON_CORE);
  EXPECT_THROW(c().get_or_create_interface_up_to_slot(s(), lab_->id(), na_->id(), -1), common::ValueError);
  // The reply covers slots 0 up to the requested one, not the whole node: it holds one interface
  // although slot 1 exists as well.
  auto got = c().get_or_create_interface_up_to_slot(s(), lab_->id(), na_->id(), 0);
  EXPECT_EQ(got.size(), 1U);
}

TEST_F(InterfacesTest, CreateInterfaceChecksTheMacBeforeTheFrame) {
  c()._force_node_transition(*na_, NodeState::DEFINED_ON_CORE);
  // The address is stored in lower case, and the allocator knows it in that form too. Later
  // duplicate checks depend on both sides using the same spelling.
  auto i = c().create_interface(s(), lab_->id(), na_->id(), Dict{{"mac_address", "0A:1B:2C:AA:00:01"}});
  EXPECT_EQ(i->mac_address(), "0a:1b:2c:aa:00:01");
  EXPECT_TRUE(c()._unique_id.has_mac_address("0a:1b:2c:aa:00:01"));
  const std::size_t before = na_->interfaces().size();
  EXPECT_THROW(c().create_interface(s(), lab_->id(), na_->id(), Dict{{"mac_address", "52:54:00:00:00:01"}}),
               common::MACInvalid);
  // An unchanged count shows that a refused address leaves no half-made interface on the node.
  EXPECT_EQ(na_->interfaces().size(), before);
}

TEST_F(InterfacesTest, MacAddressTable) {
  auto holder = c()._create_interface(s(), *lab_, *nb_, Dict{{"label", "eth1"}, {"slot", 1}, {"mac_address", "0a:1b:2c:00:00:99"}});
  // No interface stores this address; only the allocator knows it. The row that uses it shows that
  // the allocator's record alone is enough for a refusal.
  const std::string handed_out = c()._unique_id.next_mac_address();
  auto target = na_->interfaces()[0];
  // A discarded value and a null value mean different things: discarded leaves the key out of the
  // request, null sends the key and clears the address.
  struct Case {
    const char* name;
    Dict value;         // data["mac_address"]; absent when discarded
    std::string error;  // class name
    std::optional<std::string> stored;
    bool event;
  };
  // The stored column carries over from row to row: refused rows still show :10 from the first
  // row, and the last row still shows the cleared address. The second row sends an address the
  // allocator already holds for this same interface; that is no duplicate, and it still produces
  // an event.
  const Case cases[] = {
      {"upper case", "0A:1B:2C:00:00:10", "", "0a:1b:2c:00:00:10", true},
      {"same address again", "0a:1b:2c:00:00:10", "", "0a:1b:2c:00:00:10", true},
      {"outside the OUI", "52:54:00:00:00:10", "MACInvalid", "0a:1b:2c:00:00:10", false},
      {"short form", "0a:1b:2c:00:10", "MACInvalid", "0a:1b:2c:00:00:10", false},
      {"held by another interface", "0a:1b:2c:00:00:99", "MACInvalid", "0a:1b:2c:00:00:10", false},
      {"handed out by the allocator", handed_out, "MACInvalid", "0a:1b:2c:00:00:10", false},
      {"replaced", "0a:1b:2c:00:00:11", "", "0a:1b:2c:00:00:11", true},
      {"null clears", Dict(nullptr), "", std::nullopt, true},
      {"no key changes nothing", Dict(Dict::value_t::discarded), "", std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Dict data = Dict::object();
    if (!k.value.is_discarded()) data["mac_address"] = k.value;
    // A second key goes along with every request. In the last row it is the only key, and then
    // neither the address changes nor an event appears.
    data["label"] = "ignored";
    // Copied before the call, since the event must report the address as it was before the change.
    const auto previous = target->mac_address();
    const std::size_t skip = event_count();
    std::string error;
    try {
      c().set_interface_data(*target, data, lab_->id());
    } catch (const common::Error& e) {
      error = std::string(e.name());
    }
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(target->mac_address(), k.stored);
    const auto evs = events(lab_->id());
    // The list holds the lab's events from the beginning, so the ones that existed before this row
    // are subtracted.
    EXPECT_EQ(evs.size() - skip, k.event ? 1U : 0U);
    if (k.event) {
      const auto& e = c()._get_lab_event_tracker(lab_->id()).events().back();
      EXPECT_EQ((*e->data())["mac_address"], k.stored ? Dict(*k.stored) : Dict(nullptr));
      EXPECT_EQ((*e->previous())["mac_address"], previous ? Dict(*previous) : Dict(nullptr));
      if (k.stored) {
        // The caller's dictionary is rewritten with the stored form: the first row sends
        // "0A:1B:2C:00:00:10" and reads back "0a:1b:2c:00:00:10".
        EXPECT_EQ(data["mac_address"], *k.stored);
      }
    }
  }
  // Every address this interface gave up is free again; the other interface keeps its own.
  for (const char* mac : {"0a:1b:2c:00:00:10", "0a:1b:2c:00:00:11"})
    EXPECT_FALSE(c()._unique_id.has_mac_address(mac)) << mac;
  EXPECT_TRUE(c()._unique_id.has_mac_address("0a:1b:2c:00:00:99"));
  // A node kind without custom addresses.
  nb_->set_node_definition("unmanaged_switch");
  Dict data{{"mac_address", "0a:1b:2c:00:00:20"}};
  EXPECT_EQ(interface_error([&] { c().set_interface_data(*nb_->interfaces()[0], data); }),
            "CannotModifyInterface: Cannot set MAC address for interface of an unmanaged_switch node.");
  EXPECT_EQ(data["mac_address"], "0a:1b:2c:00:00:20");
  // Another lab's interface is not found there.
  auto other = c().create_lab(s(), Dict{{"title", "other"}});
  EXPECT_EQ(interface_error([&] { c().set_interface_data(*target, data, other->id()); }),
            "InterfaceNotFound: " + target->id());
}

TEST_F(InterfacesTest, ReleaseOrderAndJevDeployment) {
  place();
  auto device = na_->interfaces()[0]->deployment();
  // These three values are written straight to the record without being registered, so the release
  // finds none of them in the allocator.
  device->set_mac_address("0a:1b:2c:00:00:30");
  device->set_dst_udp_port(21000);
  device->set_src_udp_port(21001);
  // Nothing held: each release says so, in the order of release.
  {
    LogCapture cap;
    c()._remove_unique_interface_data(*device);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Unknown MAC address 0a:1b:2c:00:00:30, can't remove",
                                                         "Unknown UDP port 21000, can't remove",
                                                         "Unknown UDP port 21001, can't remove"}));
  }
  // An unknown identifier is logged and does not stop the release: all three fields are emptied
  // even though nothing could be given back.
  EXPECT_EQ(device->mac_address(), std::nullopt);
  EXPECT_EQ(device->dst_udp_port(), std::nullopt);
  EXPECT_EQ(device->src_udp_port(), std::nullopt);
  // Held: all three given back; a second release gives nothing.
  device->set_mac_address(c()._unique_id.next_mac_address());
  device->set_dst_udp_port(c()._unique_id.next_udp_port());
  device->set_src_udp_port(c()._unique_id.next_udp_port());
  c()._remove_unique_interface_data(*device);
  EXPECT_EQ(c()._unique_id.mac_address_count(), 0U);
  EXPECT_EQ(c()._unique_id.udp_port_count(), 0U);
  LogCapture quiet;
  // The first release emptied the fields, so this one has nothing to look up and logs nothing.
  // That makes releasing an interface twice harmless, unlike the deployment release further down.
  c()._remove_unique_interface_data(*device);
  EXPECT_TRUE(quiet.messages().empty());

  // A jev node's application id goes back once; the second release fails.
  na_->set_node_definition("jev_router");
  na_->set_libvirt_uuid("5f1e9c3a-0000-4000-8000-000000000001");
  c()._unique_id.add_libvirt_uuid(*na_->libvirt_uuid());
  const std::int64_t app = c()._unique_id.next_jev_app_id();
  na_->deployment()->set_jev_app_id(app);
  // Counted after the id was drawn, so giving it back must raise the number by exactly one.
  const auto free_before = c()._unique_id.free_jev_app_id_count();
  c()._remove_unique_deployment_data(*na_->deployment());
  // The node keeps its UUID field after the release; only the allocator's entry goes. The check
  // can therefore still read the UUID from the node.
  EXPECT_FALSE(c()._unique_id.has_libvirt_uuid(*na_->libvirt_uuid()));
  EXPECT_EQ(c()._unique_id.free_jev_app_id_count(), free_before + 1);
  EXPECT_THROW(c()._remove_unique_deployment_data(*na_->deployment()), common::UniqueIdException);
  // Not a jev node: only the machine UUID.
  nb_->set_libvirt_uuid("5f1e9c3a-0000-4000-8000-000000000002");
  c()._unique_id.add_libvirt_uuid(*nb_->libvirt_uuid());
  // This id is already free again. If the release handled it for this node too, it would raise or
  // change the free count, so the unchanged count shows that the node definition decides.
  nb_->deployment()->set_jev_app_id(app);
  c()._remove_unique_deployment_data(*nb_->deployment());
  EXPECT_FALSE(c()._unique_id.has_libvirt_uuid(*nb_->libvirt_uuid()));
  EXPECT_EQ(c()._unique_id.free_jev_app_id_count(), free_before + 1);
}

TEST_F(InterfacesTest, RemoveInterfaceStoresLinkThenInterfaceAndCommitsBoth) {
  auto extra = c()._create_interface(s(), *lab_, *na_, Dict{{"label", "eth1"}, {"slot", 1}});
  s().commit();
  // With eth1 present, the first interface is no longer the last one, so its removal is refused.
  EXPECT_EQ(interface_error([&] {
              run([&]() -> Awaitable<void> {
                co_await c().remove_interface(s(), lab_->id(), na_->interfaces()[0]->id());
              });
            }),
            "CannotDeleteNonLastInterface: " + na_->interfaces()[0]->id());
  // Move the link onto the last interface, then remove that interface.
  link_->set_interface_a(extra.get());
  s().commit();
  // Copied now, because the removal below deletes both objects.
  const std::string link_id = link_->id(), iface_id = extra->id();
  const std::size_t skip = event_count();
  run([&]() -> Awaitable<void> { co_await c().remove_interface(s(), lab_->id(), iface_id); });
  auto evs = events(lab_->id());
  // The link goes first because it refers to the interface; the events must show the same order.
  EXPECT_EQ(std::vector<std::string>(evs.begin() + static_cast<long>(skip), evs.end()),
            (std::vector<std::string>{"REMOVE LINK", "REMOVE INTERFACE"}));
  // A second handler on the same database file sees only committed rows. The test does not commit
  // after the removal, so the missing rows show that remove_interface does so itself.
  db::DbHandler reopened(path_.string());
  auto fresh = reopened.db_session_cls()();
  EXPECT_EQ(fresh.get<models::Link>(link_id), nullptr);
  EXPECT_EQ(fresh.get<models::Interface>(iface_id), nullptr);
  EXPECT_NE(fresh.get<models::Interface>(na_->interfaces()[0]->id()), nullptr);
}

TEST_F(InterfacesTest, StartAndStopInterfaceTable) {
  place(true);
  auto iface = na_->interfaces()[0];
  using I = InterfaceState;
  using N = NodeState;
  struct Case {
    const char* name;
    bool start;
    I state;
    N node;
    // "skip" returns with an info line, "refused" raises NodeNotRunning with a warning, and "host"
    // makes one host call and records one event.
    std::string outcome;  // "skip", "refused", "host"
  };
  // The interface's own state is judged before the node's: starting a started interface on a
  // stopped node is a skip, not a refusal. The node rule differs by direction: starting needs
  // STARTED or BOOTED, while stopping still reaches the host on a stopped node and is refused on a
  // disconnected one.
  const Case cases[] = {
      {"start a started interface", true, I::STARTED, N::STOPPED, "skip"},
      {"start on a stopped node", true, I::STOPPED, N::STOPPED, "refused"},
      {"start on a queued node", true, I::STOPPED, N::QUEUED, "refused"},
      {"start on an undefined node", true, I::DEFINED_ON_CORE, N::DEFINED_ON_CORE, "refused"},
      {"start on a disconnected node", true, I::STOPPED, N::DISCONNECTED, "refused"},
      {"start on a started node", true, I::STOPPED, N::STARTED, "host"},
      {"start on a booted node", true, I::STOPPED, N::BOOTED, "host"},
      {"stop a stopped interface", false, I::STOPPED, N::STARTED, "skip"},
      {"stop an undefined interface", false, I::DEFINED_ON_CORE, N::STARTED, "skip"},
      {"stop on a disconnected node", false, I::STARTED, N::DISCONNECTED, "refused"},
      {"stop on a stopped node", false, I::STARTED, N::STOPPED, "host"},
  };
  const std::string ids = na_->id() + "/" + iface->id();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A node's forced state carries its interfaces along: the interface's own state comes after.
    c()._force_node_transition(*na_, k.node);
    c()._force_interface_transition(*iface, k.state);
    // Calls and events are counted from here, after both states were forced, so the set-up does
    // not count towards the case.
    clear_calls();
    const std::size_t skip = event_count();
    LogCapture cap;
    std::string error;
    try {
      run([&]() -> Awaitable<void> {
        if (k.start)
          co_await c().start_interface(s(), iface->id(), lab_->id());
        else
          co_await c().stop_interface(s(), iface->id());
      });
    } catch (const common::NodeNotRunning& e) {
      error = e.what();
    }
    const std::string outcome = k.outcome;
    if (outcome == "skip") {
      const auto infos = cap.messages(LogLevel::kInfo);
      const std::string text =
          (k.start ? "Not starting already running interface " : "Not stopping already stopped interface ") + ids;
      // Other info lines may be present, so this one is searched for; the warning of a refusal has
      // to be the only one.
      EXPECT_NE(std::find(infos.begin(), infos.end(), text), infos.end()) << testing::PrintToString(cap.messages());
    }
    if (outcome == "refused") {
      const std::string text = (k.start ? "Not starting interface, node not running " : "Not stopping interface, node not running ") + ids;
      EXPECT_EQ(error, text);
      EXPECT_EQ(cap.messages(LogLevel::kWarning), std::vector<std::string>{text});
    }
    EXPECT_EQ(f1_->script().calls_of("node.set_interface_state").size(), outcome == "host" ? 1U : 0U);
    const auto evs = events(lab_->id());
    EXPECT_EQ(evs.size() - skip, outcome == "host" ? 1U : 0U);
    if (outcome == "host") {
      EXPECT_EQ(evs.back(), std::string("STATE_CHANGED INTERFACE ") + (k.start ? "STARTED" : "STOPPED"));
    }
  }
  // Host failure: transition failed, logged, the same failure raised.
  c()._force_node_transition(*na_, N::STARTED);
  c()._force_interface_transition(*iface, I::STOPPED);
  f1_->script().push_error("node.set_interface_state", common::LLDError("link down refused"));
  LogCapture cap;
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().start_interface(s(), iface->id()); }), common::LLDError);
  EXPECT_EQ(cap.messages(LogLevel::kError),
            std::vector<std::string>{"Unable to start interface " + iface->id() + ": (LLDError: link down refused)"});
  // The failed start falls back to the state before it, with nothing pending.
  EXPECT_EQ(c()._get_interface_state(iface->id()), I::STOPPED);
  EXPECT_FALSE(c()._is_interface_pending(iface->id()));
  // Cancelled while the host works: not left pending.
  auto& gate = f1_->script().gate("node.set_interface_state");
  bool cancelled = false;
  run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    // The start runs as a coroutine of its own, because this one must stay free to send the
    // cancellation while the other waits for the host.
    asio::co_spawn(ex, c().start_interface(s(), iface->id()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     cancelled = e && common::is_cancellation(e);
                   }));
    // Waiting until the call has arrived at the gate makes sure that the cancellation hits a start
    // already in progress, not one that has yet to begin.
    co_await gate.wait_arrived(1);
    EXPECT_TRUE(c()._is_interface_pending(iface->id()));
    signal.emit(asio::cancellation_type::terminal);
    // Gives the cancelled coroutine turns to unwind and run its completion handler, before signal
    // goes out of scope and the results are read.
    co_await common::testing::yield_loop(5);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(c()._is_interface_pending(iface->id()));
  gate.open();
  // Another lab's interface, and a host that is not synced.
  auto other = c().create_lab(s(), Dict{{"title", "other"}});
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().start_interface(s(), iface->id(), other->id()); }),
               common::InterfaceNotFound);
  f1_->synced = false;
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().start_interface(s(), iface->id()); }),
               common::ComputeNotSynced);
  // A start refused because the host is not synced must not leave the interface pending either.
  EXPECT_FALSE(c()._is_interface_pending(iface->id()));
}

}  // namespace
}  // namespace orvek_core::controller
