#pragma once
// The names of other files that a qcow2 image makes its reader open: the backing file (with the
// format it is to be read in) and the external data file. Read from the image's leading bytes
// alone, never by opening what they name, so that a caller's image can be judged before any
// program follows it. The bytes are untrusted: every offset and length is checked against them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pkg::diskwright {

// Everything the names can lie in: the image's first cluster, and clusters are at most 2 MiB.
inline constexpr std::size_t kQcow2HeadBytes = std::size_t{2} << 20;

struct Qcow2Refs {
  bool is_qcow2 = false;       // the bytes start with the qcow2 magic
  std::uint64_t virtual_size = 0;  // the disk's size in bytes, as the header gives it
  std::string backing;         // backing file name as stored, up to its first NUL ("" for none)
  std::string backing_format;  // from the backing-format extension ("" when there is none)
  bool external_data = false;  // the header marks an external data file
  std::string data_file;       // that file's name from its extension ("" when there is none)
};

// Reads the references of an image from its leading bytes (the whole file when shorter than
// kQcow2HeadBytes). Bytes without the qcow2 magic give is_qcow2 false and no error. A qcow2 header
// that is cut short, names data beyond its first cluster or beyond the bytes given, or carries a
// name longer than a reader accepts gives an error text.
std::string ParseQcow2Refs(std::string_view head, Qcow2Refs& out);

}  // namespace pkg::diskwright
