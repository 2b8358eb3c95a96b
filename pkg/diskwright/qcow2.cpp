/*
 * Reads from an image's leading bytes which other files it refers to, without opening anything.
 * ParseQcow2Refs checks the fixed header first, then takes the backing name, then walks the header
 * extensions for the backing format and the data file name. Each length is compared with the space
 * left before it is used, because Be and substr rely on offsets already checked.
 */
#include "pkg/diskwright/qcow2.h"

#include <algorithm>

#include <fmt/format.h>

namespace pkg::diskwright {

namespace {

constexpr std::uint32_t kMagic = 0x514649fb;  // "QFI\xfb"
constexpr std::uint32_t kExtEnd = 0;
constexpr std::uint32_t kExtBackingFormat = 0xe2792aca;
constexpr std::uint32_t kExtDataFile = 0x44415441;
constexpr std::uint64_t kIncompatDataFile = 1u << 2;
constexpr std::size_t kV2HeaderBytes = 72, kV3HeaderBytes = 104;
constexpr std::size_t kMaxBackingName = 1023;  // what the image program accepts
constexpr std::size_t kMaxFormatName = 15;

// Big-endian: bytes 00 00 00 03 give 3. There is no bounds check here, so the caller must make
// sure that off + n lies within b.
std::uint64_t Be(std::string_view b, std::size_t off, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

// A stored name ends at its first NUL, as it does for the program that reads it.
std::string UpToNul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

}  // namespace

std::string ParseQcow2Refs(std::string_view head, Qcow2Refs& out) {
  out = Qcow2Refs{};
  if (head.size() < 4 || Be(head, 0, 4) != kMagic) return {};
  // Set before the remaining checks, so an error return can leave `out` partly filled.
  out.is_qcow2 = true;
  if (head.size() < kV2HeaderBytes) return "qcow2 header cut short";
  const std::uint64_t version = Be(head, 4, 4);
  if (version != 2 && version != 3) return fmt::format("qcow2 version {} not supported", version);
  const std::uint64_t backing_offset = Be(head, 8, 8);
  const std::uint64_t backing_size = Be(head, 16, 4);
  const std::uint64_t cluster_bits = Be(head, 20, 4);
  out.virtual_size = Be(head, 24, 8);
  if (cluster_bits < 9 || cluster_bits > 21) return fmt::format("qcow2 cluster bits {} out of range", cluster_bits);
  // 16 cluster bits give 65536 bytes. The range check above keeps the shift well defined.
  const std::uint64_t cluster = std::uint64_t{1} << cluster_bits;
  // Everything below is read from the first cluster only, and only as far as the bytes reach.
  const std::uint64_t limit = std::min<std::uint64_t>(cluster, head.size());

  std::uint64_t ext_start = kV2HeaderBytes;
  if (version == 3) {
    if (head.size() < kV3HeaderBytes) return "qcow2 header cut short";
    if (Be(head, 72, 8) & kIncompatDataFile) out.external_data = true;
    ext_start = Be(head, 100, 4);
    if (ext_start < kV3HeaderBytes || ext_start > cluster) return fmt::format("qcow2 header length {} out of range", ext_start);
  }

  if (backing_offset != 0) {
    // This must come before the size test, where cluster - backing_offset would otherwise wrap
    // around.
    if (backing_offset > cluster) return "qcow2 backing file name lies beyond the first cluster";
    if (backing_size > kMaxBackingName || backing_size > cluster - backing_offset)
      return "qcow2 backing file name too long";
    if (backing_offset + backing_size > head.size()) return "qcow2 backing file name cut short";
    out.backing = UpToNul(head.substr(backing_offset, backing_size));
  }

  // Header extensions: from the end of the header up to the backing name, or the cluster's end.
  const std::uint64_t ext_end = std::min<std::uint64_t>(backing_offset != 0 ? backing_offset : cluster, cluster);
  std::uint64_t off = ext_start;
  while (off < ext_end) {
    // Two bounds apply: ext_end is where the extension area stops, limit is how far the given
    // bytes reach.
    if (ext_end - off < 8 || off + 8 > limit) return "qcow2 header extension cut short";
    const std::uint64_t type = Be(head, off, 4), len = Be(head, off + 4, 4);
    off += 8;
    if (len > ext_end - off) return "qcow2 header extension too long";
    if (type == kExtEnd) break;
    if (type == kExtBackingFormat || type == kExtDataFile) {
      // Only the extensions read here need their data present; others are skipped by length alone.
      if (off + len > limit) return "qcow2 header extension cut short";
      const std::string_view data = head.substr(off, len);
      if (type == kExtBackingFormat) {
        if (len > kMaxFormatName) return "qcow2 backing format name too long";
        out.backing_format = UpToNul(data);
      } else {
        out.data_file = UpToNul(data);
      }
    }
    // Data is padded to a multiple of 8, so a length of 5 advances by 8. The padding may carry off
    // past ext_end, which ends the loop.
    off += (len + 7) & ~std::uint64_t{7};
  }
  return {};
}

}  // namespace pkg::diskwright
