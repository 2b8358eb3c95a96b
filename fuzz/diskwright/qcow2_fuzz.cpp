// Feeds arbitrary leading bytes of an image through the qcow2 reference reader and aborts when
// what it reports could not have come from the bytes: names longer than a reader accepts, names
// holding a NUL, references without the magic, or an answer that changes when more bytes follow
// (an answer given is read from the bytes given alone).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/diskwright/qcow2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pkg::diskwright::Qcow2Refs;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  Qcow2Refs refs;
  const std::string err = pkg::diskwright::ParseQcow2Refs(head, refs);
  if (!refs.is_qcow2 && (!err.empty() || !refs.backing.empty() || !refs.data_file.empty() || refs.external_data))
    std::abort();
  if (refs.backing.size() > 1023 || refs.backing_format.size() > 15) std::abort();
  for (const std::string* s : {&refs.backing, &refs.backing_format, &refs.data_file}) {
    if (s->find('\0') != std::string::npos) std::abort();
  }
  {
    std::string longer(head);
    longer.resize(size + 4096, '\x55');
    Qcow2Refs again;
    const std::string err2 = pkg::diskwright::ParseQcow2Refs(longer, again);
    if (err.empty() && (!err2.empty() || again.backing != refs.backing || again.data_file != refs.data_file ||
                        again.backing_format != refs.backing_format))
      std::abort();
  }
  return 0;
}
