/*
 * Maps three accessor members onto HTTP requests: they build a path, pass it to call(), and
 * reshape the JSON that comes back. call() turns the outcome into an exception, an empty Dict or a
 * parsed document. Clearing addresses depends on listing first, because the device names from the
 * list form the delete paths.
 */
#include "orvek_drivers/testing/snooper_http_accessor.h"

#include <chrono>

#include "orvek_core/common/exceptions.h"

namespace orvek_drivers::testing {

SnooperHttpAccessor::SnooperHttpAccessor(asio::any_io_executor executor, std::string id,
                                         std::string base_url)
    : FakeLldAccessor(std::move(executor), std::move(id)),
      base_(std::move(base_url) + "/api/snooper"),
      http_(std::make_unique<pkg::net::AsyncHttpClient>(
          pkg::net::ClientOptions{.total_timeout = std::chrono::seconds(10)})) {}

SnooperHttpAccessor::~SnooperHttpAccessor() = default;

Awaitable<Dict> SnooperHttpAccessor::call(std::string method, std::string path, bool missing_ok) {
  // method is copied, not moved, because the error texts below still use it.
  pkg::net::ClientRequest req{.method = method, .url = base_ + path};
  pkg::net::ClientResult r = co_await http_->Do(std::move(req));
  if (!r.ok()) throw orvek_core::common::LLDConnectionError(method + " " + path + ": " + r.error);
  const long status = r.response.status;
  // Has to come before the range check, which would throw for a 404.
  if (status == 404 && missing_ok) co_return Dict();
  if (status < 200 || status >= 300)
    throw orvek_core::common::LLDError(method + " " + path + " answered " + std::to_string(status));
  // An empty body is not valid JSON and would make parse throw.
  if (r.response.body.empty()) co_return Dict();
  co_return Dict::parse(r.response.body);
}

Awaitable<std::vector<std::string>> SnooperHttpAccessor::list_snooped_connectors() {
  Dict names = co_await call("GET", "/", false);
  co_return names.get<std::vector<std::string>>();
}

Awaitable<Dict> SnooperHttpAccessor::get_layer3_addresses(std::string bridge) {
  Dict records = co_await call("GET", "/" + bridge + "/address", false);
  Dict out = Dict::object();
  // If two records share a mac, the later one wins.
  for (const auto& rec : records) out[rec.at("mac").get<std::string>()] = rec;
  co_return out;
}

Awaitable<void> SnooperHttpAccessor::clear_layer3_addresses(std::vector<std::string> mac_addresses) {
  const std::vector<std::string> devices = co_await list_snooped_connectors();
  // Two devices and three addresses make six DELETEs, sent one after another; a failure stops the
  // loop with the earlier deletions done.
  for (const auto& dev : devices)
    for (const auto& mac : mac_addresses) co_await call("DELETE", "/" + dev + "/address/" + mac, true);
}

}  // namespace orvek_drivers::testing
