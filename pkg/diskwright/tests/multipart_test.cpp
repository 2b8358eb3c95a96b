/*
 * Runs multipart bodies held in memory through FirstLineBoundary and MultipartReader, with read
 * sizes small enough to cut delimiters and headers at awkward places. ParseAll drives the calls in
 * the order they need: find the boundary, then alternate NextPart and ReadBody until one returns
 * false. An empty err after the loop means the closing delimiter was reached, and a text there
 * means the body was malformed.
 */
#include "pkg/diskwright/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace pkg::diskwright {
namespace {

// Reads from memory at most `step` bytes per call, so chunk edges fall everywhere.
ReadFn MemoryReader(const std::string& data, std::size_t step) {
  auto pos = std::make_shared<std::size_t>(0);
  // The position sits behind a shared pointer, so copies of the returned function continue one
  // stream instead of each starting over.
  return [data, step, pos](char* buf, std::size_t n) -> ssize_t {
    // With 10 bytes and a step of 4 the calls return 4, 4, 2 and then 0, which is the end of
    // input.
    const std::size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return static_cast<ssize_t>(k);
  };
}

struct Parsed {
  std::vector<MultipartPart> parts;
  std::vector<std::string> bodies;
  std::string err;
};

Parsed ParseAll(const std::string& body, std::size_t step, std::size_t buffer = 1 << 20) {
  Parsed out;
  // Finding the boundary consumes input, so the parser gets a second reader that starts again at
  // byte 0 and sees the first delimiter itself.
  const std::string boundary = FirstLineBoundary(MemoryReader(body, step));
  MultipartReader r(MemoryReader(body, step), boundary, buffer);
  MultipartPart p;
  while (r.NextPart(p, out.err)) {
    std::string content;
    if (!r.ReadBody([&](std::string_view c) { content.append(c); return true; }, out.err)) break;
    // Part and body are stored together after the whole body was read, so both vectors stay the
    // same length and a part cut short is not recorded.
    out.parts.push_back(p);
    out.bodies.push_back(content);
  }
  return out;
}

TEST(DiskwrightMultipart, FirstLineNamesTheBoundary) {
  // In the last case the 4096 bytes examined include the two leading dashes, which leaves 4094
  // letters for the boundary.
  const std::pair<std::string, std::string> cases[] = {
      {"--abc\r\nrest", "abc"},
      {"--abc\nrest", "abc"},
      {"--\r\n", ""},
      {"-x\n", ""},
      {"plain image bytes\n", ""},
      {"", ""},
      {"--" + std::string(5000, 'b') + "\n", std::string(4094, 'b')},  // judged by 4096 bytes
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(FirstLineBoundary(MemoryReader(body, 7)), want) << body.substr(0, 20);
}

TEST(DiskwrightMultipart, PartsAndContentWhateverTheChunking) {
  // Each near miss starts a line with dashes but is not "--b" followed by just blanks or the
  // closing dashes, so it must stay in the content. The CRLF in front of a real delimiter belongs
  // to the delimiter: this content ends in "end\n".
  const std::string content = "line one\r\n--notb\r\n\r\n--b but not the boundary\r\n--bx\r\nend\n";
  const std::string body = "--b\r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"disk.qcow2\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           content +
                           "\r\n--b  \r\n"
                           "Content-Disposition: attachment; filename=\"two;x.img\"; name=ignored\r\n\r\n"
                           "second\r\n--b--\r\nepilogue";
  for (std::size_t step : {1u, 2u, 3u, 5u, 64u, 100000u}) {
    for (std::size_t buffer : {std::size_t{0}, std::size_t{1} << 20}) {  // 0: the smallest buffer
      const Parsed p = ParseAll(body, step, buffer);
      ASSERT_EQ(p.err, "") << step;
      ASSERT_EQ(p.parts.size(), 2u) << step;
      EXPECT_EQ(p.parts[0].file_name, "disk.qcow2");
      EXPECT_EQ(p.parts[0].form_name, "file");
      EXPECT_EQ(p.bodies[0], content) << "step " << step << " buffer " << buffer;
      EXPECT_EQ(p.parts[1].file_name, "two;x.img");
      EXPECT_EQ(p.parts[1].form_name, "");  // not form-data
      EXPECT_EQ(p.bodies[1], "second");
    }
  }
}

TEST(DiskwrightMultipart, BareLineEndsAndEmptyBodies) {
  const Parsed lf = ParseAll("--b\nContent-Disposition: form-data; name=a\n\nx\n--b--\n", 3);
  ASSERT_EQ(lf.err, "");
  ASSERT_EQ(lf.parts.size(), 1u);
  EXPECT_EQ(lf.parts[0].form_name, "a");
  EXPECT_EQ(lf.bodies[0], "x");

  // The first CRLF ends the delimiter line, the second ends an empty header block and the third
  // belongs to the closing delimiter, so no byte is left for the body.
  const Parsed empty_part = ParseAll("--b\r\n\r\n\r\n--b--", 4);
  EXPECT_EQ(empty_part.err, "");
  ASSERT_EQ(empty_part.parts.size(), 1u);
  EXPECT_EQ(empty_part.bodies[0], "");
}

TEST(DiskwrightMultipart, MalformedBodiesFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"--b\r\nContent-Disposition: form-data\r\n\r\ncontent with no end", "unexpected EOF"},
      {"--b\r\nContent-Disposition: form-data", "unexpected EOF"},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--", "malformed MIME header line"},
      {"--b\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--b--", "headers too large"},
      {"--b", "unexpected EOF"},
      {"--b--\r\n", "unexpected EOF"},  // names the boundary "b--", and no part follows
  };
  for (const auto& [body, want] : cases) {
    const Parsed p = ParseAll(body, 11);
    EXPECT_NE(p.err.find(want), std::string::npos) << body.substr(0, 40) << " -> " << p.err;
  }
}

TEST(DiskwrightMultipart, SinkFailureStopsTheBody) {
  const std::string body = "--b\r\n\r\n" + std::string(10000, 'z') + "\r\n--b--";
  MultipartReader r(MemoryReader(body, 100), "b");
  MultipartPart p;
  std::string err;
  ASSERT_TRUE(r.NextPart(p, err)) << err;
  // A sink that returns false ends the read with an error, although the body itself is well
  // formed.
  EXPECT_FALSE(r.ReadBody([](std::string_view) { return false; }, err));
  EXPECT_EQ(err, "write failed");
}

}  // namespace
}  // namespace pkg::diskwright
