// Feeds arbitrary bodies through the first-line check and the streaming multipart reader, read
// in small pieces through the smallest buffer and in one piece through one twice its size, and aborts
// when the two disagree, when a part's content holds a delimiter line, or when the reader hands
// on more bytes than the body has.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/diskwright/multipart.h"

namespace {

using pkg::diskwright::MultipartPart;
using pkg::diskwright::MultipartReader;
using pkg::diskwright::ReadFn;

ReadFn Reader(const std::string& data, std::size_t step) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, step, pos](char* buf, std::size_t n) -> ssize_t {
    const std::size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return static_cast<ssize_t>(k);
  };
}

struct Outcome {
  std::vector<std::string> names, bodies;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

Outcome Parse(const std::string& body, const std::string& boundary, std::size_t step, std::size_t buffer) {
  Outcome out;
  MultipartReader r(Reader(body, step), boundary, buffer);
  MultipartPart p;
  std::size_t total = 0;
  while (r.NextPart(p, out.err)) {
    std::string content;
    if (!r.ReadBody(
            [&](std::string_view c) {
              content.append(c);
              return true;
            },
            out.err))
      break;
    total += content.size();
    if (total > body.size()) std::abort();
    out.names.push_back(p.file_name + "\0" + p.form_name);
    out.bodies.push_back(std::move(content));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 13;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string boundary = pkg::diskwright::FirstLineBoundary(Reader(body, step));
  if (boundary.size() > pkg::diskwright::kFirstLineCap) std::abort();
  if (boundary.empty()) return 0;
  const Outcome small = Parse(body, boundary, step, 0);
  const Outcome large = Parse(body, boundary, body.size() + 1, body.size() * 2);
  if (!(small == large)) std::abort();
  const std::string delim = "\n--" + boundary;
  for (const auto& c : small.bodies) {
    for (const char* tail : {"--", "\n", "\r\n"}) {
      if (c.find(delim + tail) != std::string::npos) std::abort();
    }
  }
  return 0;
}
