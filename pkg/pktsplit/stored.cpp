/*
 * Runs the dissector program over a saved capture and turns its standard output into a result
 * struct. Both entry points pass RunTool their arguments and a sink; RunTool reads the pipe to its
 * end, then waits for the exit status. Failures come back as text in the result.
 */
#include "pkg/pktsplit/stored.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "pkg/kit/child_process.h"
#include "pkg/pktsplit/dissection.h"

namespace pkg::pktsplit {

namespace {

// Output of one dissector run kept for a single packet; a packet's dissection is far smaller.
constexpr std::size_t kMaxPdmlOutput = 64 << 20;

// Runs the dissector, handing its standard output to `sink` chunk by chunk; the error text.
template <class Sink>
std::string RunTool(const ToolSettings& s, std::vector<std::string> args, Sink&& sink) {
  pkg::kit::ChildOptions o;
  o.program = s.program;
  o.args = std::move(args);
  o.pipe_stdin = false;
  o.uid = s.uid;
  o.gid = s.gid;
  o.env = s.env;
  std::string error;
  auto child = pkg::kit::ChildProcess::Start(o, error);
  if (!child) return error;
  std::vector<char> buf(131072);
  // Reading to the end comes before Wait, because a child blocked on a full pipe would not exit.
  for (;;) {
    ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  auto st = child->Wait();
  return st.ok() ? std::string() : st.Text();
}

}  // namespace

PacketListResult PacketList(const ToolSettings& s, const std::string& file) {
  PacketListResult o;
  std::size_t rows = 0;
  o.json = "[";
  PsmlDocumentDecoder dec([&](const PsmlRow& r) {
    if (rows++) o.json += ',';
    o.json += EncodeJson(RowJson(r));
  });
  o.run_error = RunTool(s, {"-T", "psml", "-r", file}, [&](std::string_view chunk) {
    // After a parse error, chunks are dropped but still read, so the exit status is learned too.
    if (o.parse_error.empty() && !dec.Feed(chunk)) o.parse_error = dec.error();
  });
  // Skipped after a failed run, so output cut short by it is not also reported as an unfinished
  // document.
  if (o.run_error.empty() && o.parse_error.empty() && !dec.Finish()) o.parse_error = dec.error();
  if (rows == 0) {
    o.json = "null";
  } else {
    o.json += ']';
  }
  return o;
}

PacketPdmlResult PacketPdml(const ToolSettings& s, const std::string& file, const std::string& number) {
  PacketPdmlResult o;
  o.run_error = RunTool(s, {"-T", "pdml", "-r", file, "frame.number==" + number}, [&](std::string_view chunk) {
    if (o.text.size() < kMaxPdmlOutput) o.text.append(chunk);
  });
  return o;
}

}  // namespace pkg::pktsplit
