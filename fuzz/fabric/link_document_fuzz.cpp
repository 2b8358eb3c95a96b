// The link document path a request body takes: size cut, schema check, then the reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/fabric/api.h"
#include "pkg/fabric/fabric.h"
#include "pkg/fabric/link_document.h"
#include "pkg/kit/log.h"

namespace {

pkg::fabric::Fabric& TheFabric() {
  static std::unique_ptr<pkg::fabric::Fabric> f = [] {
    pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kFatal);
    pkg::fabric::BindInfo bi;
    bi.LocalBindAddress = bi.RemoteBindAddress = "127.0.0.1";
    bi.LocalBindZone = bi.RemoteBindZone = "lo";
    pkg::fabric::Error err;
    return pkg::fabric::Fabric::NewFabric(bi, nullptr, err);
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = TheFabric();
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // Both the checked path of a creation and the reader on its own (as an unchecked document).
  auto checked = pkg::fabric::getValidatedData(f, body, true);
  auto outcome = f.validator().check(body);
  if (outcome.parseError) return 0;
  pkg::fabric::LinkDraft draft;
  draft.id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  (void)pkg::fabric::UnmarshalLink(outcome.document, draft, [&f](const pkg::fabric::PortDocument& d) {
    return f.getPortHandler(d, "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  });
  (void)checked;
  return 0;
}
