// The first pass that puts N address translations in force (a listing of the translation chain,
// then three appends, for each rule) against the floor of the same 3N entries appended by bare
// runs of the command, one fork/exec each, in the same private namespace. The ratio shows what
// the listing before each add costs as N grows. Needs root.
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <streambuf>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/portkeep/firewall.h"
#include "pkg/portkeep/portkeep.h"
#include "tests/support/netns.h"

namespace {

using pkg::portkeep::Config;
using pkg::portkeep::Dnat;
using pkg::portkeep::Iptables;
using pkg::portkeep::Portkeep;
using pkg::portkeep::Protocol;
using pkg::portkeep::Rule;
using pkg::portkeep::RuleMap;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FirstPassOfDnatRules(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  tests::support::TestNetns ns("pkbench" + std::to_string(::getpid()));
  if (!ns.ok() || !ns.Exec("iptables -w -N LIBVIRT_FWI")) {
    state.SkipWithError("no namespace or no iptables");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  RuleMap desired;
  for (int i = 0; i < n; ++i) {
    Rule r{.dnat = {.proto = Protocol::kTCP, .fromPort = 2000 + i, .toPort = 22,
                    .ipv4Address = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1)},
           .port = 2000 + i};
    desired.emplace(r.port, r);
  }
  struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
  } null_buf;
  std::ostream null_out(&null_buf);
  const Config cfg;
  double pass_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    {
      Portkeep pk(cfg, "portkeep", pkg::portkeep::Logger({.out = &null_out}));
      if (!pk.initializeFirewall().ok()) {
        state.SkipWithError("chains not made");
        return;
      }
      const auto t0 = std::chrono::steady_clock::now();
      pk.applyRules(desired);
      pass_ms = msSince(t0);
      if (pk.rules().size() != desired.size()) state.SkipWithError("not every rule in force");
      (void)pk.removeChains();
    }
    auto ipt = Iptables::New({});
    ns.Exec("iptables -w -t nat -N FLOOR_PRE && iptables -w -N FLOOR_LVI && iptables -w -N FLOOR");
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& [port, r] : desired) {
      (void)ipt->Append("nat", "FLOOR_PRE", pkg::portkeep::preEntry(cfg, r.dnat));
      (void)ipt->Append("filter", "FLOOR_LVI", pkg::portkeep::filterEntry(cfg, r.dnat, true));
      (void)ipt->Append("filter", "FLOOR", pkg::portkeep::filterEntry(cfg, r.dnat, false));
    }
    floor_ms = msSince(t0);
    ns.Exec("iptables -w -t nat -F FLOOR_PRE && iptables -w -t nat -X FLOOR_PRE && iptables -w -F && iptables -w -X FLOOR_LVI && iptables -w -X FLOOR");
  }
  state.counters["rules"] = n;
  state.counters["pass_ms"] = pass_ms;
  state.counters["appends_ms"] = floor_ms;
  state.counters["x_appends"] = floor_ms > 0 ? pass_ms / floor_ms : 0;
}

BENCHMARK(BM_FirstPassOfDnatRules)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
