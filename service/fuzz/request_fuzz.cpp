// Peer-fed inputs of the request pipeline: JSON bodies (bounded parse, schema check and the
// fault text), path ids and peer address texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/api/api_error.h"
#include "service/api/peer_check.h"
#include "service/api/pipeline.h"
#include "service/api/schemas.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)service::api::is_uuid_text(in);
  (void)service::api::PeerCheck::is_loopback(in);
  try {
    auto doc = service::api::parse_bounded(in);
    const auto& schemas = service::api::SchemaRegistry::builtin();
    for (const auto& name : schemas.names()) {
      auto fault = schemas.check(name, doc);
      if (fault && (fault->empty() || fault->front() != '/')) __builtin_trap();
    }
    auto ordered = service::api::parse_bounded_ordered(in);
    if (ordered.size() != doc.size()) __builtin_trap();
  } catch (const service::api::HttpError& e) {
    if (e.status() != 400) __builtin_trap();
  }
  return 0;
}
