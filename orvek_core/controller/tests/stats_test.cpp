// Compute statistics, system health and the dictionary forms of the statistics and controller
// diagnostics records.
#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/event_stream/event_tracking.h"

namespace orvek_core::controller {
namespace {

using orvek_drivers::SystemStats;

// Keys are collected in iteration order and not sorted, so comparing the result with a literal
// vector checks the order of the members as well as their presence.
std::vector<std::string> stats_keys_of(const Dict& d) {
  std::vector<std::string> out;
  for (auto it = d.begin(); it != d.end(); ++it) out.push_back(it.key());
  return out;
}

// A core driver whose disk statistics the test sets.
class StubDiskDriver : public core_driver::BaseDriverAccessor {
 public:
  using BaseDriverAccessor::BaseDriverAccessor;
  // Starts empty, which stands for a driver without disk statistics; a test may change it between
  // two calls on the same controller.
  std::optional<core_driver::DiskStats> disk;
  std::optional<core_driver::DiskStats> controller_disk_stats() const override { return disk; }
};

class StatsTest : public ControllerTest {
 protected:
  // A registered host played by a fake accessor (no row needed: nothing here reads the database).
  std::shared_ptr<FakeLldAccessor> add_accessor(CoreController& c, const std::string& id) {
    auto fake = std::make_shared<FakeLldAccessor>(io_.get_executor(), id);
    fake->hostname_value = id + ".example";
    // The fake goes straight into the registry, so the order of add_accessor calls is the registry
    // order that the tests below compare against.
    c._computes.push_back(fake);
    fakes_[id].push_back(fake);
    return fake;
  }
  // nd_ belongs to the base fixture, which is constructed before this member, so it already exists
  // when it is passed here.
  StubDiskDriver stub_driver_{{}, nd_};
};

// ---- get_compute_stats ----------------------------------------------------------------------

TEST_F(StatsTest, AggregateTable) {
  struct Host {
    std::int64_t cores;
    double percent;
    std::int64_t memory;  // free; used is twice and total three times as much
    std::int64_t disk;
    bool connected = true;
  };
  // Expected sums over the hosts. Only free memory and total disk are listed, because the other
  // sizes follow from the fixed 1:2:3 ratio.
  struct Case {
    const char* what;
    std::vector<Host> hosts;
    std::int64_t count;
    double percent;
    std::int64_t memory_free, disk_total;
  };
  // The load is the sum of cores times percent, divided by the sum of cores. In the second case (4
  // * 50 + 12 * 10) / 16 = 20, where a plain average would give 30. Free memory is 100 + 7 = 107
  // and total disk 3 * (1000 + 70) = 3210. With no cores the divisor would be 0, so the result
  // must stay 0.
  const std::vector<Case> cases = {
      {"no host: every member 0", {}, 0, 0, 0, 0},
      {"load weighted by cores", {{4, 50, 100, 1000}, {12, 10, 7, 70}}, 16, 20, 107, 3210},
      {"a host without cores adds no load", {{0, 80, 1, 1}, {2, 30, 1, 1}}, 2, 30, 2, 6},
      {"no cores at all: the load stays 0", {{0, 80, 5, 5}}, 0, 0, 5, 15},
      {"a disconnected, unsynced host still counts",
       {{4, 50, 10, 10}, {4, 10, 10, 10, false}}, 8, 30, 20, 60},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The cases reuse the same ids, starting at "host-z"; without clearing, the lists in fakes_
    // would still hold the fakes of earlier cases.
    fakes_.clear();
    auto& c = make();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < tc.hosts.size(); ++i) {
      const Host& h = tc.hosts[i];
      // Ids in falling order: the map must keep registry order, not sort.
      ids.push_back("host-" + std::string(1, static_cast<char>('z' - i)));
      // This local hides the fixture's fake() inside the loop body; the checks further down call
      // the method again.
      auto fake = add_accessor(c, ids.back());
      fake->connected = fake->synced = h.connected;
      // The first host alone is the controller, which the check against ids.front() relies on.
      fake->controller = i == 0;
      // Free, used and total get different multiples, so swapping two of them in the aggregation
      // would change a sum that is checked.
      fake->system_stats_value = SystemStats{.cpu = {h.cores, h.percent},
                                             .memory = {h.memory, 2 * h.memory, 3 * h.memory},
                                             .disk = {h.disk, 2 * h.disk, 3 * h.disk}};
    }
    const ComputeStats stats = c.get_compute_stats();
    EXPECT_EQ(stats.all.cpu.count, tc.count);
    // The percentage comes out of a floating-point division, so it is compared with a small
    // rounding tolerance.
    EXPECT_DOUBLE_EQ(stats.all.cpu.percent, tc.percent);
    EXPECT_EQ(stats.all.memory.free, tc.memory_free);
    EXPECT_EQ(stats.all.memory.used, 2 * tc.memory_free);
    EXPECT_EQ(stats.all.disk.total, tc.disk_total);
    std::vector<std::string> listed;
    for (const auto& [id, info] : stats.computes) {
      listed.push_back(id);
      EXPECT_EQ(info.hostname, id + ".example");
      EXPECT_EQ(info.is_controller, id == ids.front());
      // Per-host statistics must come through exactly as the host reported them; the weighting by
      // cores applies to the aggregate alone.
      EXPECT_EQ(info.stats, fake(id)->system_stats_value) << id;
    }
    EXPECT_EQ(listed, ids);
    // The default core driver of the fixture has no image store: no disk statistics.
    EXPECT_FALSE(stats.controller_disk_stats.has_value());
  }
}

TEST_F(StatsTest, ControllerDiskComesFromTheCoreDriver) {
  auto& c = make();
  // Both calls below use this one controller and driver, so the second result also shows that the
  // disk statistics are read anew for each request.
  c._core_driver = &stub_driver_;
  stub_driver_.disk = core_driver::DiskStats{.free = 1, .used = 2, .total = 3};
  const ComputeStats with = c.get_compute_stats();
  ASSERT_TRUE(with.controller_disk_stats.has_value());
  EXPECT_EQ(with.asdict()["controller"], (Dict{{"disk", Dict{{"free", 1}, {"used", 2}, {"total", 3}}}}));
  stub_driver_.disk.reset();
  // Missing statistics are written as an explicit null: the "disk" key stays, so readers find the
  // same shape in both cases.
  EXPECT_EQ(c.get_compute_stats().asdict()["controller"], (Dict{{"disk", nullptr}}));
}

// ---- get_system_health ----------------------------------------------------------------------

TEST_F(StatsTest, HealthValidityTable) {
  struct Case {
    std::vector<Dict> valid;  // per host, in registry order
    Dict overall;
  };
  // One false decides the result, whatever the other hosts say. Without a false, one true is
  // enough, so {null, true} gives true. If no host has an opinion, or there is no host, the result
  // is null and not true.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{nullptr, true}, true},
      {{true, false, true}, false},
      {{nullptr, nullptr}, nullptr},
      {{false, nullptr}, false},
      {{false, true}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Dict(tc.valid).dump());
    auto& c = make();
    Dict expected_hosts = Dict::object();
    for (std::size_t i = 0; i < tc.valid.size(); ++i) {
      // Ids fall from "host-9", so a report sorted by id would differ from the registry order as
      // soon as there are two hosts.
      const std::string id = "host-" + std::to_string(9 - i);
      // Whatever else the host says is passed on unchanged, in its order.
      Dict health = Dict{{"valid", tc.valid[i]}, {"libvirt", Dict{{"ok", i}}}, {"fabric", "up"}};
      add_accessor(c, id)->script().set_default("get_compute_health", health);
      expected_hosts[id] = health;
    }
    Dict report;
    run([&]() -> Awaitable<void> { report = co_await c.get_system_health(); });
    // The texts are compared, not the values, so the order of the hosts and of the members inside
    // each health record counts too.
    EXPECT_EQ(report.dump(), (Dict{{"valid", tc.overall}, {"computes", expected_hosts}}).dump());
  }
}

TEST_F(StatsTest, MalformedHealthIsAnErrorNamingTheHost) {
  // Four ways to be malformed: no "valid" member, a string, a number, and an array in place of the
  // object. The 1 shows that numbers are not taken as true; null, by contrast, is a legal value in
  // the table above.
  const std::vector<Dict> reports = {Dict{{"status", "ok"}}, Dict{{"valid", "yes"}},
                                     Dict{{"valid", 1}}, Dict::array({true})};
  for (const auto& bad : reports) {
    SCOPED_TRACE(bad.dump());
    auto& c = make();
    add_accessor(c, "host-good");
    add_accessor(c, "host-bad")->script().set_default("get_compute_health", bad);
    // Without this flag the test would also pass if no exception were thrown, since the check on
    // the message sits inside the handler.
    bool raised = false;
    run([&]() -> Awaitable<void> {
      try {
        co_await c.get_system_health();
      } catch (const common::LLDError& e) {
        raised = true;
        EXPECT_NE(std::string(e.what()).find("host-bad"), std::string::npos) << e.what();
      }
    });
    EXPECT_TRUE(raised);
  }
  // A host's own failure reaches the caller unchanged.
  auto& c = make();
  add_accessor(c, "host-down")->script().push_error("get_compute_health", common::RuntimeError("gone"));
  // The type matters here: unlike a malformed report, a failure raised by the host's own call must
  // not be turned into another error on the way out.
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c.get_system_health(); }), common::RuntimeError);
}

// ---- dictionary forms -----------------------------------------------------------------------

TEST(StatsRecords, ComputeStatsForm) {
  ComputeStats empty;
  // A default record still has all its sections. The literal also fixes the member order and the
  // number format: the count is the integer 0, the percentage 0.0.
  EXPECT_EQ(empty.asdict().dump(),
            R"({"computes":{},"all":{"cpu":{"count":0,"percent":0.0},"memory":{"free":0,"used":0,"total":0},)"
            R"("disk":{"free":0,"used":0,"total":0}},"controller":{"disk":null}})");

  ComputeStats stats;
  // "id-b" is inserted before "id-a" so that insertion order and sorted order differ.
  stats.computes.insert_or_assign("id-b", ComputeInfo{"beta", true, SystemStats{.cpu = {4, 12.5}}});
  stats.computes.insert_or_assign("id-a", ComputeInfo{"alpha", false, SystemStats{}});
  stats.controller_disk_stats = core_driver::DiskStats{.free = 5, .used = 6, .total = 11};
  const Dict d = stats.asdict();
  EXPECT_EQ(stats_keys_of(d), (std::vector<std::string>{"computes", "all", "controller"}));
  EXPECT_EQ(stats_keys_of(d["computes"]), (std::vector<std::string>{"id-b", "id-a"}));
  const Dict& beta = d["computes"]["id-b"];
  EXPECT_EQ(stats_keys_of(beta), (std::vector<std::string>{"hostname", "is_controller", "stats"}));
  EXPECT_TRUE(beta["is_controller"].is_boolean());
  EXPECT_TRUE(beta["stats"]["cpu"]["count"].is_number_integer());
  // find() leads directly to the ComputeInfo, not to a key and value pair, hence ->stats without
  // ->second.
  EXPECT_EQ(beta["stats"], stats.computes.find("id-b")->stats.as_dict());
  EXPECT_EQ(d["controller"].dump(), R"({"disk":{"free":5,"used":6,"total":11}})");
  EXPECT_EQ(d, stats.asdict()) << "asdict changed the record";
}

TEST(StatsRecords, ComputeDiagnosticsForm) {
  // Designated initializers must follow the declaration order of the members, so moving a member
  // in the struct means moving its line here.
  orvek_drivers::ComputeDiagnostics d{
      .low_level_driver = Dict{{"version", "1"}},
      .identifier = "host-1",
      .host_address = "192.0.2.1",
      .hostname = "server",
      .link_driver = "fabric",
      .kvm_vmx_enabled = true,
      .readiness = {false, "syncing"},
      .is_controller = true,
      .is_connector = false,
      .is_simulator = true,
      .lld_consistency = {{"n2", "n1"}, {"x"}},
      .nodes = Dict{{"n1", Dict{{"label", "router"}}}},
      .links = Dict::object(),
      .interfaces = Dict::object(),
      .fabric = Dict::array({Dict{{"id", "f1"}}}),
      .system_stats = SystemStats{.cpu = {2, 1.5}},
      .admission_state = models::ComputeState::READY};
  const Dict form = d.asdict();
  EXPECT_EQ(stats_keys_of(form),
            (std::vector<std::string>{"low_level_driver", "identifier", "host_address", "hostname",
                                      "link_driver", "kvm_vmx_enabled", "readiness",
                                      "is_controller", "is_connector", "is_simulator",
                                      "lld_consistency", "nodes", "links", "interfaces", "fabric",
                                      "system_stats", "admission_state"}));
  EXPECT_EQ(form["admission_state"], "READY");
  // The two unnamed readiness values get names in the dictionary: the flag becomes "can_sync" and
  // the text "reason".
  EXPECT_EQ(form["readiness"], (Dict{{"can_sync", false}, {"reason", "syncing"}}));
  // The missing nodes were given as n2, n1 and come out as n1, n2: this list is sorted, unlike the
  // host maps, which keep insertion order.
  EXPECT_EQ(form["lld_consistency"], (Dict{{"missing_nodes", {"n1", "n2"}}, {"orphaned_vms", {"x"}}}));
  EXPECT_EQ(form["system_stats"]["cpu"]["count"], 2);
  EXPECT_TRUE(form["kvm_vmx_enabled"].is_boolean());
}

TEST(StatsRecords, ControllerDiagnosticsForm) {
  // The service flags have three states: null until someone sets them, then false or true. The
  // record filled in below covers the two set states.
  ControllerDiagnostics nothing;
  EXPECT_EQ(nothing.asdict().dump(),
            R"({"computes":{},"labs":{},"lab_events":{},"node_launch_queue":[],)"
            R"("services":{"dispatcher":null,"socktty":null}})");

  using event_stream::LabTrackedEvent;
  using event_stream::StoreEventArgs;
  // Builds a change event for one fixed node, so the events of a list differ just in sequence
  // number and data.
  auto tracked = [](std::uint64_t seq, std::optional<Dict> data = std::nullopt,
                    std::optional<Dict> anonymized = std::nullopt) {
    return std::make_shared<const LabTrackedEvent>(
        "lab-1", seq,
        StoreEventArgs{.event_type = LabEventType::CHANGE,
                       .element_type = LabEventElementType::NODE,
                       .element_id = "node-1",
                       .data = std::move(data),
                       .data_anonymized = std::move(anonymized)});
  };
  ControllerDiagnostics diag;
  LabDiagnostics lab;
  lab.created = "2026-01-02 03:04:05";
  lab.allocated = true;
  lab.interfaces.insert_or_assign("if-1", InterfaceDiagnostics{"eth0", 0, "STOPPED", "node-1"});
  diag.labs.insert_or_assign("lab-1", std::move(lab));
  // A default lab, inserted after "lab-1" though it sorts before it, to show that the labs keep
  // insertion order.
  diag.labs.insert_or_assign("lab-0", LabDiagnostics{});
  const common::EventPtr other = std::make_shared<const common::LldEvent>("host-1", common::LldEventTypes::REGISTERED);
  // The host event sits between two lab events, so leaving it out must close the gap: sequences 1
  // and 2 end up at indexes 0 and 1.
  diag.events.insert_or_assign(
      "lab-1", LabEventList{{tracked(1), other, tracked(2, Dict{{"label", "r1"}})}});
  // A list with nothing but a host event must come out as an empty array under its lab, just like
  // the list that was empty from the start; the lab's key is not dropped.
  diag.events.insert_or_assign("lab-0", LabEventList{{other}});
  diag.events.insert_or_assign("lab-2", LabEventList{});
  diag.node_launch_queue.push_back(Dict{{"id", "node-9"}});
  diag.dispatcher_present = false;
  diag.socktty_binary_present = true;

  const Dict d = diag.asdict();
  EXPECT_EQ(stats_keys_of(d), (std::vector<std::string>{"computes", "labs", "lab_events",
                                                        "node_launch_queue", "services"}));
  EXPECT_EQ(stats_keys_of(d["labs"]), (std::vector<std::string>{"lab-1", "lab-0"}));
  const Dict& lab1 = d["labs"]["lab-1"];
  EXPECT_TRUE(lab1["allocated"].is_boolean());
  EXPECT_TRUE(lab1["interfaces"]["if-1"]["slot"].is_number_integer());
  EXPECT_EQ(lab1["nodes"], Dict::object());
  EXPECT_EQ(lab1["links"], Dict::object());
  // The non-lab event is left out; the lab events keep their stored order.
  const Dict& events = d["lab_events"];
  EXPECT_EQ(stats_keys_of(events), (std::vector<std::string>{"lab-1", "lab-0", "lab-2"}));
  // Stops the test here on a wrong size, because the next lines index the elements without a
  // bounds check.
  ASSERT_EQ(events["lab-1"].size(), 2U);
  EXPECT_EQ(events["lab-1"][0]["sequence"], 1);
  // This event has no anonymised copy, so its own data is written.
  EXPECT_EQ(events["lab-1"][1]["data"], (Dict{{"label", "r1"}}));
  EXPECT_EQ(events["lab-0"], Dict::array());
  EXPECT_EQ(events["lab-2"], Dict::array());
  EXPECT_EQ(d["node_launch_queue"], Dict::array({Dict{{"id", "node-9"}}}));
  EXPECT_EQ(d["services"].dump(), R"({"dispatcher":false,"socktty":true})");
}

// A lab event that carries configuration texts is written with its anonymised copies in their
// place: configuration contents never leave the controller through the diagnostics.
TEST(StatsRecords, LabEventsCarryAnonymisedConfigurations) {
  const Dict clear = Dict{{"configuration", Dict::array({Dict{{"name", "c"}, {"content", "secret"}}})}};
  // The anonymised copy has another shape, with the configuration's name as the key, so it cannot
  // be mistaken for the clear one in the comparisons below.
  const Dict anonymized = Dict{{"configuration", Dict::array({Dict{{"c", "<altered length 6>"}}})}};
  auto event = std::make_shared<const event_stream::LabTrackedEvent>(
      "lab-1", 1,
      event_stream::StoreEventArgs{.event_type = LabEventType::CHANGE,
                                   .element_type = LabEventElementType::NODE,
                                   .element_id = "node-1",
                                   .data = clear,
                                   .previous = clear,
                                   .data_anonymized = anonymized,
                                   .previous_anonymized = anonymized});
  // at() throws if the event was left out of the array, and the element is copied because the
  // array is a temporary.
  const Dict written = LabEventList{{event}}.asdict().at(0);
  // Swapping in the anonymised values must not add, drop or reorder keys compared with the event's
  // own form.
  EXPECT_EQ(stats_keys_of(written), stats_keys_of(event->as_dict()));
  EXPECT_EQ(written["data"], anonymized);
  EXPECT_EQ(written["previous"], anonymized);
  // Searching the whole text also catches the clear content under a key that the two checks above
  // do not look at.
  EXPECT_EQ(written.dump().find("secret"), std::string::npos) << written.dump();
}

}  // namespace
}  // namespace orvek_core::controller
