#pragma once
// A controller scene served by FakeHttpServer: key lists, node definitions, labs and nodes.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/riveduda/transport.h"
#include "tests/support/fake_http_server.h"

namespace pkg::riveduda::testing {

struct FakeNode {
  std::string id;
  std::string label;
  std::string definition;
  std::string state = "BOOTED";
};

struct FakeLab {
  std::string id;
  std::string title;
  std::string state = "STARTED";
  std::vector<FakeNode> nodes;
  bool gone = false;  // listed, but its record answers 404
};

struct FakeDefinition {
  std::string id;
  int serial_ports = 0;
  bool vnc = false;
};

struct Scene {
  std::vector<FakeDefinition> definitions = {{"router", 2, true}, {"switch", 1, false},
                                             {"server", 4, true}, {"desk", 0, false}};
  std::vector<FakeLab> labs;
  int console_keys = 1;
  int vnc_keys = 1;
  std::chrono::milliseconds delay{0};
};

// Adds the scene's routes (and a login that hands out "tok-1") to srv; call before Start.
void Serve(tests::support::FakeHttpServer& srv, const Scene& scene);

// Wraps a transport and records how many requests were in flight at most.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> total{0};
};
std::unique_ptr<Transport> Counting(std::unique_ptr<Transport> inner, std::shared_ptr<InFlight> counter);

}  // namespace pkg::riveduda::testing
