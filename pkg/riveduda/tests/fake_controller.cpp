/*
 * Turns a Scene into canned HTTP routes for a controller and wraps transports to measure how many
 * requests overlap. Serve builds the JSON bodies once, while registering, so later changes to the
 * scene do not reach the server. Counting puts a transport in front of another and notes the load
 * in a shared InFlight, which the test can read while requests run or afterwards.
 */
#include "pkg/riveduda/tests/fake_controller.h"

#include <nlohmann/json.hpp>

namespace pkg::riveduda::testing {

using nlohmann::json;
using tests::support::FakeReply;

void Serve(tests::support::FakeHttpServer& srv, const Scene& s) {
  const auto d = s.delay;
  // The login has no delay, so the scene's delay slows the data requests alone.
  srv.On("POST", "/api/v0/authenticate", {.status = 200, .body = R"("tok-1")"});
  json ck = json::object(), vk = json::object();
  // Keys are numbered from zero: console_keys = 2 gives ckey-0 and ckey-1, and 0 gives an empty
  // object.
  for (int i = 0; i < s.console_keys; ++i) ck["ckey-" + std::to_string(i)] = {{"line", 0}};
  for (int i = 0; i < s.vnc_keys; ++i) vk["vkey-" + std::to_string(i)] = json::object();
  srv.On("GET", "/api/v0/keys/console", {.status = 200, .body = ck.dump(), .delay = d});
  srv.On("GET", "/api/v0/keys/vnc", {.status = 200, .body = vk.dump(), .delay = d});
  json defs = json::array();
  for (const auto& def : s.definitions)
    defs.push_back({{"id", def.id},
                    {"general", json::object()},
                    {"device", {{"interfaces", {{"serial_ports", def.serial_ports}, {"physical", json::array()}}}}},
                    {"sim", {{"ram", 512}, {"vnc", def.vnc}}}});
  srv.On("GET", "/api/v0/simplified_node_definitions", {.status = 200, .body = defs.dump(), .delay = d});
  json ids = json::array();
  for (const auto& lab : s.labs) {
    // The id is listed before the gone check, so a gone lab appears in the list while its record
    // answers 404 and its nodes get no routes.
    ids.push_back(lab.id);
    const std::string base = "/api/v0/labs/" + lab.id;
    if (lab.gone) {
      srv.On("GET", base, {.status = 404, .body = "lab not found", .headers = {{"Content-Type", "text/plain"}}, .delay = d});
      continue;
    }
    json rec = {{"id", lab.id},         {"state", lab.state},        {"created", "2026-01-01T00:00:00"},
                {"lab_title", lab.title}, {"lab_description", ""}, {"node_count", lab.nodes.size()},
                {"link_count", 0}};
    srv.On("GET", base, {.status = 200, .body = rec.dump(), .delay = d});
    json nids = json::array();
    for (const auto& n : lab.nodes) {
      nids.push_back(n.id);
      json nrec = {{"id", n.id}, {"label", n.label}, {"node_definition", n.definition},
                   {"x", 0},     {"y", 0},           {"state", n.state}};
      srv.On("GET", base + "/nodes/" + n.id, {.status = 200, .body = nrec.dump(), .delay = d});
    }
    srv.On("GET", base + "/nodes", {.status = 200, .body = nids.dump(), .delay = d});
  }
  srv.On("GET", "/api/v0/labs", {.status = 200, .body = ids.dump(), .delay = d});
}

namespace {
class CountingTransport final : public Transport {
 public:
  CountingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<InFlight> c)
      : inner_(std::move(inner)), c_(std::move(c)) {}
  TransportReply Do(const TransportRequest& req) override {
    const int now = ++c_->now;
    ++c_->total;
    int peak = c_->peak.load();
    // A failed exchange reloads peak. With now 4 and peak 2, if another thread stores 5 first,
    // peak becomes 5 and the loop ends without lowering it.
    while (now > peak && !c_->peak.compare_exchange_weak(peak, now)) {
    }
    TransportReply r = inner_->Do(req);
    --c_->now;
    return r;
  }

 private:
  std::unique_ptr<Transport> inner_;
  std::shared_ptr<InFlight> c_;
};
}  // namespace

// The counter is shared, so several transports can add to one total.
std::unique_ptr<Transport> Counting(std::unique_ptr<Transport> inner, std::shared_ptr<InFlight> counter) {
  return std::make_unique<CountingTransport>(std::move(inner), std::move(counter));
}

}  // namespace pkg::riveduda::testing
