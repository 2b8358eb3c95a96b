#pragma once
// Pieces of the in-process rollback tests: a telemetry manager that fails its next event when
// armed, and one request to the in-process service with a bearer token.
#include <chrono>
#include <cstdint>
#include <string>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/telemetry_manager.h"
#include "pkg/net/http_client.h"

namespace service::testing {

class FailingTelemetry : public orvek_core::system_admin::TelemetryManager {
 public:
  bool armed = false;
  void handle_telemetry_event(const orvek_core::common::BaseEvent& event) override {
    if (armed) {
      armed = false;
      throw orvek_core::common::RuntimeError("telemetry hand-off failed");
    }
    TelemetryManager::handle_telemetry_event(event);
  }
};

// A JSON request (the body is sent when not empty) to 127.0.0.1:`port`.
inline pkg::net::ClientResult call_with_token(std::uint16_t port, const std::string& token, const std::string& method,
                                              const std::string& path, const std::string& body = {}) {
  pkg::net::HttpClient client({.total_timeout = std::chrono::seconds(10)});
  return client.Do({.method = method,
                    .url = "http://127.0.0.1:" + std::to_string(port) + path,
                    .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                    .body = body,
                    .send_body = !body.empty()});
}

}  // namespace service::testing
