#pragma once
// Dissector runs over a stored capture file: the packet list and one packet's dissection.
// Blocking; the service runs them on a small pool of their own.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pkg::pktsplit {

struct ToolSettings {
  std::string program = "/usr/bin/tshark";
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<std::string> env;  // empty: ours
};

struct PacketListResult {
  std::string run_error;    // the run failed: start error or exit status
  std::string parse_error;  // its output is not a summary document
  std::string json;         // JSON array of the rows, "null" without rows
};
// Streams the dissector's summary output through the decoder into the JSON array, so the
// dissector's output is never held whole.
PacketListResult PacketList(const ToolSettings& s, const std::string& file);

struct PacketPdmlResult {
  std::string run_error;
  std::string text;  // the dissector's output (cut at a bound far above one packet)
};
PacketPdmlResult PacketPdml(const ToolSettings& s, const std::string& file, const std::string& number);

}  // namespace pkg::pktsplit
