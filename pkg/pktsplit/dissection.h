#pragma once
// The dissector's XML output as this service reads it: summary rows (PSML), the cutting of a
// live PSML stream into packets, and the full dissection of one packet (PDML).
//
// Everything here parses text another program produced from hostile lab traffic: bad input
// gives an error text, never a crash, and the streaming decoder holds one packet at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pkg::pktsplit {

// One summary row: the first seven child elements of a <packet>, by position, whatever their
// tag; their text content.
struct PsmlRow {
  std::string no, time, source, destination, protocol, length, info;
};
// {"no": ..., ...}: every key left out when its value is empty.
nlohmann::ordered_json RowJson(const PsmlRow& row);
// Compact JSON text as the web front expects it: "<", ">", "&", U+2028 and U+2029 written as
// \u escapes, invalid UTF-8 as U+FFFD. No line end.
std::string EncodeJson(const nlohmann::ordered_json& value);

// Decodes the text of one packet element. nullopt with `error` when it is not well-formed.
std::optional<PsmlRow> DecodePsmlRow(std::string_view packet_text, std::string& error);
// The JSON text of the row, or nullopt with `error`.
std::optional<std::string> PsmlDecodeToJSON(std::string_view packet_text, std::string& error);

// Cuts a live PSML stream into packet texts by plain text search: from the first "<packet>"
// to the first "</packet>" after it. What follows a cut packet, up to two bytes already
// present (the blank line the dissector writes), is dropped with it.
class PsmlCutter {
 public:
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet text, or nullopt until more bytes arrive.
  std::optional<std::string> Next();
  std::size_t buffered() const { return buf_.size() - start_; }
  std::string_view rest() const { return std::string_view(buf_).substr(start_); }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // consumed prefix, compacted now and then
};

// Streams a whole PSML document and hands each packet's row to `on_row` as it ends, so memory
// stays within one packet. Children of the root other than "packet" are ignored.
class PsmlDocumentDecoder {
 public:
  using RowFn = std::function<void(const PsmlRow&)>;
  explicit PsmlDocumentDecoder(RowFn on_row);
  ~PsmlDocumentDecoder();
  PsmlDocumentDecoder(const PsmlDocumentDecoder&) = delete;
  PsmlDocumentDecoder& operator=(const PsmlDocumentDecoder&) = delete;
  // False with error() set at the first fault; later calls do nothing.
  bool Feed(std::string_view bytes);
  bool Finish();
  const std::string& error() const { return error_; }

  struct State;

 private:
  bool Parse(const char* data, std::size_t n, bool last);
  std::unique_ptr<State> st_;
  std::string error_;
};

// Full dissection of one packet.
struct PdmlField {
  std::string name, showname, show;
  std::int64_t pos = 0, size = 0;
  std::vector<PdmlField> fields;  // child elements named "field"
};
struct PdmlProto {
  std::string name, showname;
  std::vector<PdmlField> fields;  // every child element, whatever its tag
};
struct PdmlPacket {
  std::vector<PdmlProto> protos;  // the "proto" children
};
// Empty and zero values are left out; the shown name's key is "formated_name".
nlohmann::ordered_json PacketJson(const PdmlPacket& p);
// Decodes the text of one PDML packet element; nullopt with `error` when it is not
// well-formed or a "pos"/"size" attribute is not an integer.
std::optional<PdmlPacket> DecodePacket(std::string_view packet_text, std::string& error);

}  // namespace pkg::pktsplit
