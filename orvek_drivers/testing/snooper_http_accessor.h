#pragma once
// The fake accessor with its address-snooper members served by a real leasehound over its HTTP
// API, for system tests of what the controller does with learnt addresses:
//   list_snooped_connectors    GET    <base>/api/snooper/
//   get_layer3_addresses(dev)  GET    <base>/api/snooper/<dev>/address  (records keyed by "mac")
//   clear_layer3_addresses     DELETE <base>/api/snooper/<dev>/address/<mac> on every watched dev
// A reply other than 2xx (404 for a delete) is an LLDError naming the request; a transport
// failure is an LLDConnectionError. Everything else is the fake's.
#include <memory>
#include <string>

#include "orvek_drivers/testing/fake_lld_accessor.h"
#include "pkg/net/async_http_client.h"

namespace orvek_drivers::testing {

class SnooperHttpAccessor : public FakeLldAccessor {
 public:
  // `base_url`: "http://127.0.0.1:<port>".
  SnooperHttpAccessor(asio::any_io_executor executor, std::string id, std::string base_url);
  ~SnooperHttpAccessor() override;

  Awaitable<std::vector<std::string>> list_snooped_connectors() override;
  Awaitable<Dict> get_layer3_addresses(std::string bridge) override;
  Awaitable<void> clear_layer3_addresses(std::vector<std::string> mac_addresses) override;

 private:
  Awaitable<Dict> call(std::string method, std::string path, bool missing_ok);

  std::string base_;
  std::unique_ptr<pkg::net::AsyncHttpClient> http_;
};

}  // namespace orvek_drivers::testing
