// Request bodies of the fabric's API, handled by the same operations its routes call but without
// the HTTP server: one body is validated, offered as a new link and as the update of a filed link,
// and every answer is encoded as the routes encode it. However malformed the body, each answer is
// a 2xx or a 4xx, and the filed link is still there afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/kit/log.h"
#include "pkg/response/response.h"

namespace {

using pkg::fabric::Fabric;
using pkg::fabric::Reply;

// The link every update is aimed at, restored after each accepted update.
constexpr std::string_view kFiledBody =
    R"({"name":"filed","left":{"driver":"udp","config":{"lport":41000,"host":"127.0.0.1","rport":41001}},)"
    R"("right":{"driver":"udp","config":{"lport":41002,"host":"127.0.0.1","rport":41003}}})";

// The status the client gets: a reply whose body cannot be encoded turns into a 500.
int Answer(const Reply& r) {
  if (!r.body) return r.status;
  pkg::response::HttpResponse res;
  pkg::response::WriteJSONData(res, r.status, *r.body);
  return static_cast<int>(res.result_int());
}

void ExpectHandled(const char* route, const Reply& r) {
  const int status = Answer(r);
  if (status >= 200 && status < 500) return;
  std::fprintf(stderr, "%s answered %d (reply %d %s)\n", route, status, r.status,
               r.body ? r.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str() : "");
  __builtin_trap();
}

struct Harness {
  std::unique_ptr<Fabric> fabric;
  std::string filedId;
};

Harness& TheHarness() {
  static Harness h = [] {
    pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kFatal);
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    Harness out;
    out.fabric = Fabric::NewFabric(bi, nullptr, err);
    if (!out.fabric) __builtin_trap();
    Reply filed = pkg::fabric::CreateLink(*out.fabric, kFiledBody);
    if (filed.status != 201) {
      std::fprintf(stderr, "the filed link was refused: %d %s\n", filed.status,
                   filed.body ? filed.body->dump().c_str() : "");
      __builtin_trap();
    }
    out.filedId = (*filed.body)["id"].get<std::string>();
    return out;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = TheHarness();
  Fabric& f = *h.fabric;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // POST /api/links/validate
  ExpectHandled("validate", pkg::fabric::ValidateDocument(f, body));

  // POST /api/links: a link that is filed must read back and list, then it goes again.
  Reply created = pkg::fabric::CreateLink(f, body);
  ExpectHandled("create", created);
  if (created.status == 201) {
    const auto id = (*created.body)["id"].get<std::string>();
    ExpectHandled("read back", pkg::fabric::GetLink(f, id));
    ExpectHandled("list", pkg::fabric::ListLinks(f, true));
    if (pkg::fabric::DeleteLink(f, id).status != 204) __builtin_trap();
  }

  // PATCH /api/links/{id} on the filed link; an accepted update is undone for the next input.
  Reply updated = pkg::fabric::UpdateLink(f, h.filedId, body);
  ExpectHandled("update", updated);
  ExpectHandled("filed link", pkg::fabric::GetLink(f, h.filedId));
  if (updated.status == 200 && pkg::fabric::UpdateLink(f, h.filedId, kFiledBody).status != 200) {
    __builtin_trap();
  }
  if (f.snapshot().size() != 1) __builtin_trap();
  return 0;
}
