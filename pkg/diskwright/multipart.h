#pragma once
// A streaming reader of a multipart MIME body (boundary lines as in RFC 2046), for bodies far
// larger than memory: part headers are read into a capped buffer, part content is handed on in
// chunks as it is found and never kept whole.
//
//   MultipartReader r(read_fn, boundary);
//   MultipartPart p;
//   while (r.NextPart(p, err)) {
//     r.ReadBody([&](std::string_view chunk) { return WriteAll(out, chunk); }, err);
//   }
//   // err empty: the closing boundary was reached
//
// The reader tolerates bare "\n" line ends as well as "\r\n".
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::diskwright {

// Reads up to n bytes into buf: the count, 0 at the end, or -1 with `errno` set.
using ReadFn = std::function<ssize_t(char* buf, std::size_t n)>;

inline constexpr std::size_t kMultipartHeaderCap = 8192;
inline constexpr std::size_t kFirstLineCap = 4096;

struct MultipartPart {
  std::string file_name;  // filename parameter of Content-Disposition ("" when absent)
  std::string form_name;  // name parameter, when the disposition is form-data
};

// The boundary named by a body's first line ("--" and the boundary), judged by at most its
// first 4096 bytes; empty when the line names none. A read failure also yields empty.
std::string FirstLineBoundary(const ReadFn& read);

class MultipartReader {
 public:
  MultipartReader(ReadFn read, std::string boundary, std::size_t buffer_size = 1 << 20);

  // Moves to the next part (skipping what is left of the current one) and reads its headers.
  // False at the closing boundary (err empty) or on a malformed body or read error (err set).
  bool NextPart(MultipartPart& part, std::string& err);
  // Hands the current part's content to sink in order; a false from sink stops with err
  // "write failed". True once the part's end was found.
  bool ReadBody(const std::function<bool(std::string_view)>& sink, std::string& err);

 private:
  bool Fill(std::string& err);  // more bytes into the buffer; false at the end or on error
  bool ReadHeaderLine(std::string& line, std::size_t& budget, std::string& err);
  // Looks for the next delimiter in the buffer from `from`; its offset (before any "\r") or npos.
  // Sets `need_more` when a candidate cannot be judged before more bytes arrive.
  std::size_t FindDelimiter(std::size_t from, bool& need_more, bool& final, std::size_t& after) const;

  ReadFn read_;
  std::string delim_;  // "\n--" + boundary
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool started_ = false;  // the first boundary line was passed
  bool in_body_ = false;  // a part's headers were read and its content not yet
  bool done_ = false;
};

}  // namespace pkg::diskwright
