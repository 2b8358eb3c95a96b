// The live summary path: dissector output cut into packets at arbitrary chunk boundaries, each
// packet decoded to its JSON row; and the same bytes as a whole document for the packet list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/pktsplit/dissection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so packets split at every kind of boundary.
  const std::size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  pkg::pktsplit::PsmlCutter cutter;
  for (std::size_t i = 0; i < in.size(); i += step) {
    cutter.Append(in.substr(i, step));
    while (auto packet = cutter.Next()) {
      std::string err;
      auto json = pkg::pktsplit::PsmlDecodeToJSON(*packet, err);
      if (!json && err.empty()) __builtin_trap();  // a failure always says why
    }
  }
  std::size_t rows = 0;
  pkg::pktsplit::PsmlDocumentDecoder doc([&](const pkg::pktsplit::PsmlRow& r) {
    ++rows;
    (void)pkg::pktsplit::EncodeJson(pkg::pktsplit::RowJson(r));
  });
  if (doc.Feed(in)) doc.Finish();
  return 0;
}
