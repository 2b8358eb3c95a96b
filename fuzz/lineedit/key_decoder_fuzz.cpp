// Feeds arbitrary terminal bytes through the key decoder. The first input byte picks the read
// sizes, so escape sequences and characters split across reads are explored; the keys must be
// the same as when the bytes come in one piece.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/kit/lineedit/key_decoder.h"

using pkg::kit::lineedit::Key;
using pkg::kit::lineedit::KeyDecoder;
using pkg::kit::lineedit::KeyKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t shape = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  KeyDecoder whole;
  std::vector<Key> expected;
  whole.Feed(in, expected);
  whole.Flush(expected);

  KeyDecoder split;
  std::vector<Key> got;
  std::size_t pos = 0;
  for (std::size_t reads = 0; pos < in.size(); ++reads) {
    const std::size_t n = 1 + (static_cast<std::size_t>(shape) * 7 + reads * 13) % 17;
    split.Feed(in.substr(pos, n), got);
    pos += n;
  }
  split.Flush(got);
  if (split.Pending()) std::abort();
  if (got != expected) std::abort();

  // Every key takes at least one byte; characters are Unicode scalar values.
  if (expected.size() > in.size()) std::abort();
  for (const Key& k : expected) {
    if (k.kind == KeyKind::kRune && (k.rune > 0x10FFFF || (k.rune >= 0xD800 && k.rune <= 0xDFFF))) std::abort();
    if (k.kind != KeyKind::kRune && k.kind != KeyKind::kAlt && k.rune != 0) std::abort();
  }
  return 0;
}
