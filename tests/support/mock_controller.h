#pragma once
// controllerd in mock mode (one simulated compute host, the shipped definitions) beside a real
// dispatcher that the simulated consoles connect to, both on free loopback ports.
//
//   auto mock = tests::support::StartMockController(CONTROLLERD_BIN, DISPATCHER_BIN, ORVEK_SHIPPED_DEFINITIONS);
//   ASSERT_TRUE(mock.ok()) << mock.error;
//   mock.service->Call(...);
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/service_fixture.h"

namespace tests::support {

struct MockController {
  std::unique_ptr<ServiceFixture> service;
  std::unique_ptr<DaemonProcess> dispatcher;
  std::uint16_t dispatcher_port = 0;  // its plain websocket and HTTP port on 127.0.0.1
  std::string error;  // why it did not start
  bool ok() const { return service && dispatcher; }
};

MockController StartMockController(const std::string& controllerd, const std::string& dispatcher,
                                   const std::string& definitions);

}  // namespace tests::support
