// One pass's buildRuleMap over 10, 100 and 1,000 tagged deployed nodes (two serial and two
// network devices each, so four rows a node), against a floor measured in the same run on the
// same file: the same joins without the `regexp` filter, read into the same rows. x_joins is
// the pass over the floor: compiled patterns are kept by text, so the filter costs a small
// factor; a compile per row would grow it by orders of magnitude.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <streambuf>

#include "orvek_core/db/db_handler.h"
#include "pkg/kit/uuid.h"
#include "pkg/portkeep/rules.h"

namespace {

namespace m = orvek_core::models;
using pkg::portkeep::Address;

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
};

struct World {
  std::filesystem::path dir;
  std::string path;
  pkg::common::Consoles devices;
  std::vector<Address> addresses;

  explicit World(int nodes) {
    dir = std::filesystem::temp_directory_path() / ("portkeep-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(nodes));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "controller.db").string();
    orvek_core::db::DbHandler h(path);
    auto s = h.db_session_cls()();
    auto owner = m::make<m::BuiltinUser>();
    owner->set_username("benchowner");
    auto compute = m::make<m::ComputeHost>();
    compute->set_hostname("compute1");
    auto lab = m::make<m::Lab>();
    lab->set_title("Bench");
    lab->set_owner(owner);
    s.add(lab);
    s.add(compute);
    for (int i = 0; i < nodes; ++i) {
      auto n = m::make<m::Node>();
      n->set_label("r" + std::to_string(i));
      n->set_node_definition("router");
      n->set_str_tags("core,serial:" + std::to_string(2000 + i) + ",serial:" + std::to_string(3000 + i) +
                      ":1,pat:" + std::to_string(4000 + i) + ":22");
      n->set_lab(lab);
      auto d = m::make<m::NodeDeployment>();
      d->set_compute(compute);
      n->set_deployment(d);
      for (int k = 0; k < 2; ++k) {
        auto sd = m::make<m::SerialDevice>();
        sd->set_device_number(k);
        const auto key = pkg::kit::Uuid::NewV4();
        sd->set_console_key(key.String());
        sd->set_node_deployment(d);
        devices.SerialConsoles[key] = {};
        auto intf = m::make<m::Interface>();
        intf->set_label("eth" + std::to_string(k));
        intf->set_slot(k);
        intf->set_lab(lab);
        intf->set_node(n);
        auto nd = m::make<m::NetworkDevice>();
        nd->set_node_deployment(d);
        nd->set_interface(intf);
        nd->set_device_name("tap" + std::to_string(k));
        nd->set_device_number(k);
        const std::string mac = fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", k, i / 256, i % 256);
        nd->set_mac_address(mac);
        // The first device's address is learnt, as on a running lab.
        if (k == 0) addresses.push_back({mac, {fmt::format("10.0.{}.{}", i / 250, 2 + i % 250)}, {}});
      }
      s.add(n);
    }
    s.commit();
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_BuildRuleMap(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  World w(nodes);
  auto db = pkg::portkeep::RulesDb::Open(w.path);
  if (!db.ok()) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  NullBuf null_buf;
  std::ostream null_out(&null_buf);
  pkg::portkeep::Logger log({.out = &null_out});
  pkg::portkeep::Config cfg;
  cfg.RunSerials = true;
  const pkg::portkeep::NatNetworks nat({{*pkg::portkeep::ParseIpv4("10.0.0.1"), 8}});

  // The floor: the rules query's joins without its filter, read into the same rows.
  const std::string_view q = pkg::portkeep::RulesQuery();
  const std::string joins = std::string(q.substr(0, q.find("WHERE"))) + std::string(q.substr(q.find("ORDER BY")));
  constexpr int kFloorRounds = 20;
  std::size_t floor_rows = 0;
  const auto f0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFloorRounds; ++i) {
    auto rows = db.value()->QueryRows(joins);
    floor_rows = rows.ok() ? rows->size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  const double floor_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count() / kFloorRounds;

  std::size_t rules = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = pkg::portkeep::BuildRuleMap(
        {.cfg = cfg, .log = log, .db = *db.value(), .devices = w.devices, .addresses = w.addresses, .nat = nat});
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rules = m.ok() ? m->size() : 0;
    benchmark::DoNotOptimize(m);
  }
  const double pass_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["nodes"] = nodes;
  state.counters["rows"] = static_cast<double>(floor_rows);
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["pass_ms"] = pass_ms;
  state.counters["joins_ms"] = floor_ms;
  state.counters["x_joins"] = floor_ms > 0 ? pass_ms / floor_ms : 0;
}

BENCHMARK(BM_BuildRuleMap)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
