/*
 * Builds qcow2 headers in memory and checks what ParseQcow2Refs reads from them. Image holds the
 * field values and Bytes lays them out through PutBe, so a case states only what differs from a
 * plain version 3 image. The tests tell three results apart: an image with its references, other
 * bytes (no error, is_qcow2 false) and a broken image (an error text).
 */
#include "pkg/diskwright/qcow2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pkg::diskwright {
namespace {

// Writes the low n bytes of v at off, highest byte first: 112 in 4 bytes becomes 00 00 00 70. The
// string grows with NULs when too short and never shrinks, so the function can also patch a
// finished header.
void PutBe(std::string& b, std::size_t off, std::uint64_t v, std::size_t n) {
  if (b.size() < off + n) b.resize(off + n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[off + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}

// A header as the image program writes one: version 3, 64 KiB clusters, then the extensions
// given (type, data), then the backing name right after them.
struct Image {
  std::uint32_t version = 3, cluster_bits = 16;
  std::uint64_t incompatible = 0;
  std::uint64_t size = 64 << 20;
  std::vector<std::pair<std::uint32_t, std::string>> exts;
  std::string backing;

  // Keeps off at the next free position. Fields not written stay zero, so an image without a
  // backing name has offset 0 and length 0 for it.
  std::string Bytes() const {
    std::string b;
    PutBe(b, 0, 0x514649fb, 4);
    PutBe(b, 4, version, 4);
    PutBe(b, 20, cluster_bits, 4);
    PutBe(b, 24, size, 8);
    std::size_t off = 72;
    if (version == 3) {
      PutBe(b, 72, incompatible, 8);
      PutBe(b, 96, 4, 4);
      // The header length must equal the off set below, since the extensions start there.
      PutBe(b, 100, 112, 4);
      off = 112;
    }
    for (const auto& [type, data] : exts) {
      PutBe(b, off, type, 4);
      PutBe(b, off + 4, data.size(), 4);
      b.resize(off + 8, '\0');
      b += data;
      // The stored length is the bare data size, but the next extension starts on a multiple of 8:
      // "raw" has length 3 and takes 8 + 8 = 16 bytes.
      off += 8 + ((data.size() + 7) & ~std::size_t{7});
      b.resize(off, '\0');
    }
    PutBe(b, off, 0, 8);  // end of the extensions
    off += 8;
    if (!backing.empty()) {
      // The offset is known only once the extensions are laid out. With 48 bytes of kFeatures and
      // "raw", off goes 112, 168, 184, and after the end marker the name starts at 192.
      PutBe(b, 8, off, 8);
      PutBe(b, 16, backing.size(), 4);
      b.resize(off, '\0');
      b += backing;
    }
    return b;
  }
};

constexpr std::uint32_t kFormat = 0xe2792aca, kDataFile = 0x44415441, kFeatures = 0x6803f857;

TEST(DiskwrightQcow2, ReadsTheNamesAnImageMakesItsReaderOpen) {
  // The kFeatures entry stands before the format, so the parser has to step over it by its length.
  // The value 4 in incompatible sets external_data by itself; data_file comes from the kDataFile
  // extension and stays empty without it.
  const struct {
    std::string name;
    Image image;
    Qcow2Refs want;
  } cases[] = {
      {"no backing", {}, {.is_qcow2 = true, .virtual_size = 64 << 20}},
      {"backing with format",
       {.exts = {{kFeatures, std::string(48, 'f')}, {kFormat, "raw"}}, .backing = "/var/local/tavro2/images/base.raw"},
       {.is_qcow2 = true, .virtual_size = 64 << 20, .backing = "/var/local/tavro2/images/base.raw", .backing_format = "raw"}},
      {"version 2, relative name", {.version = 2, .size = 5ull << 40, .backing = "base.qcow2"},
       {.is_qcow2 = true, .virtual_size = 5ull << 40, .backing = "base.qcow2"}},
      // The reader stops at the first NUL: so does the check.
      {"name with a NUL", {.backing = std::string("/etc/shadow\0/var/local/tavro2/images/x", 38)},
       {.is_qcow2 = true, .virtual_size = 64 << 20, .backing = "/etc/shadow"}},
      {"external data file", {.incompatible = 4, .exts = {{kDataFile, "/dev/sda"}}},
       {.is_qcow2 = true, .virtual_size = 64 << 20, .external_data = true, .data_file = "/dev/sda"}},
      {"data file flag without a name", {.incompatible = 4},
       {.is_qcow2 = true, .virtual_size = 64 << 20, .external_data = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qcow2Refs got;
    ASSERT_EQ(ParseQcow2Refs(c.image.Bytes(), got), "");
    EXPECT_EQ(got.is_qcow2, c.want.is_qcow2);
    EXPECT_EQ(got.virtual_size, c.want.virtual_size);
    EXPECT_EQ(got.backing, c.want.backing);
    EXPECT_EQ(got.backing_format, c.want.backing_format);
    EXPECT_EQ(got.external_data, c.want.external_data);
    EXPECT_EQ(got.data_file, c.want.data_file);
  }
}

TEST(DiskwrightQcow2, OtherBytesAreNoImage) {
  for (const std::string& bytes : {std::string(), std::string("QFI"), std::string(512, '\0'), std::string("\x1f\x8b\x08")}) {
    Qcow2Refs got;
    // Planted to show that the parser clears the result even when the bytes are no image.
    got.backing = "stale";
    EXPECT_EQ(ParseQcow2Refs(bytes, got), "");
    EXPECT_FALSE(got.is_qcow2);
    EXPECT_EQ(got.backing, "");
  }
}

TEST(DiskwrightQcow2, BrokenHeadersAreErrorsNotGuesses) {
  // The format extension has its type at 112, its length at 116 and its data at 120; the end
  // marker is at 128 and the backing name at 136. The offsets patched below rely on this layout.
  const std::string good = Image{.exts = {{kFormat, "qcow2"}}, .backing = "/var/local/tavro2/images/b.qcow2"}.Bytes();
  auto with = [&](std::size_t off, std::uint64_t v, std::size_t n) {
    std::string b = good;
    PutBe(b, off, v, n);
    return b;
  };
  // 71 bytes is one short of the 72-byte version 2 header. The offset 70000 fails because 16
  // cluster bits make a first cluster of 65536 bytes.
  const struct {
    std::string name, bytes, want;
  } cases[] = {
      {"cut in the header", good.substr(0, 71), "cut short"},
      {"cut in the backing name", good.substr(0, good.size() - 3), "cut short"},
      {"version 4", with(4, 4, 4), "version 4"},
      {"cluster bits 8", with(20, 8, 4), "cluster bits"},
      {"cluster bits 22", with(20, 22, 4), "cluster bits"},
      {"name beyond the first cluster", with(8, 70000, 8), "beyond the first cluster"},
      {"name of 1024 bytes", with(16, 1024, 4), "too long"},
      {"header length below the header", with(100, 100, 4), "header length"},
      {"extension longer than the room left", with(116, 0xffffffff, 4), "too long"},
      {"format name of 16 bytes", Image{.exts = {{kFormat, std::string(16, 'q')}}}.Bytes(), "format name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qcow2Refs got;
    const std::string err = ParseQcow2Refs(c.bytes, got);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace pkg::diskwright
