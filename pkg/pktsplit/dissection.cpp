/*
 * Turns the dissector's XML into rows, packets and JSON with expat. Single packet texts go through
 * ParseTree into a small element tree, from which DecodePsmlRow takes columns by position and
 * DecodePacket takes protocols and nested fields. PsmlCutter finds packet texts in a live stream
 * without parsing them, while PsmlDocumentDecoder parses a whole document in pieces and keeps only
 * the current row. Both parsing paths stop at entity declarations and report the first error as
 * text. The JSON builders leave out empty values, and EncodeJson writes the final text.
 */
#include "pkg/pktsplit/dissection.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace pkg::pktsplit {

namespace {

// Deeper nesting than any dissection has; bounds the recursion of the field decoder.
constexpr int kMaxDepth = 200;

// Reads the position and code out of the parser, so it must be called before XML_ParserFree.
std::string ExpatError(XML_Parser p) {
  return fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p),
                     XML_ErrorString(XML_GetErrorCode(p)));
}

// A small element tree of one packet's text.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // character data directly inside the element
  std::vector<Node> children;
  // Returns a pointer into this node, or null when the attribute is absent; an attribute that is
  // present but empty gives a pointer to an empty string.
  const std::string* Attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return &v;
    return nullptr;
  }
};

// State shared by the expat callbacks of one ParseTree call. The stack holds the open elements
// from the root down, and error is set when a callback itself stops the parser.
struct TreeBuilder {
  Node root;
  bool have_root = false;
  std::vector<Node*> stack;
  std::string error;
  XML_Parser parser = nullptr;
};

void TreeStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<TreeBuilder*>(ud);
  // The stack holds the ancestors of the new element, so 200 levels are accepted and the 201st
  // stops the parse.
  if (static_cast<int>(b->stack.size()) >= kMaxDepth) {
    b->error = "XML nested too deeply";
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  Node* n;
  if (b->stack.empty()) {
    n = &b->root;
    b->have_root = true;
  } else {
    // Growing this vector may move earlier siblings, but those are already closed and off the
    // stack. The open ancestors live in other vectors, so the stacked pointers stay valid.
    b->stack.back()->children.emplace_back();
    n = &b->stack.back()->children.back();
  }
  n->name = name;
  // expat passes names and values alternately, ended by a null name.
  for (int i = 0; atts[i]; i += 2) n->attrs.emplace_back(atts[i], atts[i + 1]);
  b->stack.push_back(n);
}

void TreeEnd(void* ud, const XML_Char*) { static_cast<TreeBuilder*>(ud)->stack.pop_back(); }

void TreeText(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<TreeBuilder*>(ud);
  // expat may deliver one run of text in several calls, so the pieces are appended. Text after a
  // child element joins the same string as the text before it.
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

// Rejects declarations of entities: the texts come from a dissector's output, which has none,
// and internal entities are the way to blow a small text up.
void NoEntities(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                const XML_Char*, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(ud);
  b->error = "XML entity declarations are not accepted";
  XML_StopParser(b->parser, XML_FALSE);
}

std::optional<Node> ParseTree(std::string_view text, std::string& error) {
  // XML_Parse takes its length as an int; the check keeps the cast below from changing the value.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    error = "XML text too large";
    return std::nullopt;
  }
  TreeBuilder b;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) {
    error = "out of memory";
    return std::nullopt;
  }
  b.parser = p;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, TreeStart, TreeEnd);
  XML_SetCharacterDataHandler(p, TreeText);
  XML_SetEntityDeclHandler(p, NoEntities);
  const auto st = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (st != XML_STATUS_OK) {
    // After a callback stops the parser, expat itself only reports an abort, so the callback's own
    // text takes precedence.
    error = b.error.empty() ? ExpatError(p) : b.error;
    XML_ParserFree(p);
    return std::nullopt;
  }
  XML_ParserFree(p);
  return std::move(b.root);
}

// Maps a child's position, counted from 1, to its column; null for the eighth child and beyond
// tells callers to ignore the text.
std::string* RowField(PsmlRow& r, std::size_t position) {
  switch (position) {
    case 1: return &r.no;
    case 2: return &r.time;
    case 3: return &r.source;
    case 4: return &r.destination;
    case 5: return &r.protocol;
    case 6: return &r.length;
    case 7: return &r.info;
    default: return nullptr;
  }
}

// An absent, empty or blank attribute counts as 0 and succeeds. Otherwise the whole trimmed text
// must be a decimal integer that fits 64 bits.
bool ParseInt(const std::string* s, std::int64_t& out, std::string_view name, std::string& error) {
  out = 0;
  if (!s) return true;
  std::string_view v(*s);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
    v.remove_suffix(1);
  if (v.empty()) return true;
  std::string_view digits = v;
  // from_chars does not accept a leading plus, so it is removed first: "+4" gives 4. The check
  // below must then refuse "+-4", whose remainder would parse as -4.
  if (digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // "12x" stores 12 before the end check fails, so out is set back to 0. An out-of-range number
  // gets the same "invalid syntax" text.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (v.front() == '+' && digits.front() == '-')) {
    error = fmt::format("strconv.ParseInt: parsing \"{}\" of attribute {}: invalid syntax", v, name);
    out = 0;
    return false;
  }
  return true;
}

// Fills f from the element and recurses into children named "field", no deeper than the tree's
// depth limit. On failure f is left partly filled, and DecodePacket drops the whole packet.
bool DecodeField(const Node& n, PdmlField& f, std::string& error) {
  if (const auto* v = n.Attr("name")) f.name = *v;
  if (const auto* v = n.Attr("showname")) f.showname = *v;
  if (const auto* v = n.Attr("show")) f.show = *v;
  if (!ParseInt(n.Attr("pos"), f.pos, "pos", error) || !ParseInt(n.Attr("size"), f.size, "size", error))
    return false;
  for (const auto& c : n.children) {
    if (c.name != "field") continue;
    f.fields.emplace_back();
    if (!DecodeField(c, f.fields.back(), error)) return false;
  }
  return true;
}

nlohmann::ordered_json FieldJson(const PdmlField& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!f.name.empty()) j["name"] = f.name;
  if (!f.showname.empty()) j["formated_name"] = f.showname;
  if (f.pos != 0) j["pos"] = f.pos;
  if (!f.show.empty()) j["show"] = f.show;
  if (f.size != 0) j["size"] = f.size;
  if (!f.fields.empty()) {
    // The reference stays good because no further key is added to j; ordered_json keeps its
    // members in a vector, where an insertion could move them.
    auto& arr = j["field"] = nlohmann::ordered_json::array();
    for (const auto& c : f.fields) arr.push_back(FieldJson(c));
  }
  return j;
}

}  // namespace

nlohmann::ordered_json RowJson(const PsmlRow& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const std::pair<const char*, const std::string*> fields[] = {
      {"no", &r.no},         {"time", &r.time},         {"source", &r.source}, {"destination", &r.destination},
      {"protocol", &r.protocol}, {"length", &r.length}, {"info", &r.info}};
  for (const auto& [k, v] : fields)
    if (!v->empty()) j[k] = *v;
  return j;
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII characters left as UTF-8. The replace handler turns invalid
  // bytes into U+FFFD, where the default handler would throw.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<PsmlRow> DecodePsmlRow(std::string_view text, std::string& error) {
  auto tree = ParseTree(text, error);
  if (!tree) return std::nullopt;
  PsmlRow row;
  std::size_t pos = 0;
  // Each child advances the position, whatever its tag, so an empty element still holds its
  // column. Only text directly inside the child is taken, and the root's own tag is not checked.
  for (const auto& c : tree->children)
    if (auto* f = RowField(row, ++pos)) *f = c.text;
  return row;
}

std::optional<std::string> PsmlDecodeToJSON(std::string_view text, std::string& error) {
  auto row = DecodePsmlRow(text, error);
  if (!row) return std::nullopt;
  return EncodeJson(RowJson(*row));
}

// Cuts at most one packet per call, so one Append may allow several calls to succeed. The result
// is a copy and outlives later changes to the buffer.
std::optional<std::string> PsmlCutter::Next() {
  static constexpr std::string_view kOpen = "<packet>", kClose = "</packet>";
  std::string_view view(buf_);
  const auto open = view.find(kOpen, start_);
  const auto close = view.find(kClose, start_);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    // Keep the buffer from creeping: drop the consumed prefix once it dominates.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  std::string packet;
  const auto end = close + kClose.size();
  // A "</packet>" before the "<packet>" gives a text that does not decode; it is still
  // consumed, so the stream moves on.
  if (open < end) packet.assign(view.substr(open, end - open));
  // In "<packet>a</packet>" plus two newlines, close is 9 and end is 18, so the next search starts
  // at 20. If the newlines have not arrived yet, min stops at the buffer's end and the next search
  // passes over them.
  start_ = std::min(end + 2, buf_.size());
  return packet;
}

// ----- streaming PSML document -----

struct PsmlDocumentDecoder::State {
  // State of the streaming parse. Depth 1 is the root, 2 a packet and 3 a column; field points
  // into row, so it is only meaningful while a column is open.
  XML_Parser parser = nullptr;
  RowFn on_row;
  int depth = 0;
  bool in_packet = false;
  std::size_t position = 0;
  std::string* field = nullptr;  // text target of the current child, if one of the seven
  PsmlRow row;
  std::string error;
};

namespace {

void DocStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<PsmlDocumentDecoder::State*>(ud);
  ++s->depth;
  // Only a "packet" directly under the root starts a row. Clearing the row here keeps columns of
  // the previous packet out of one that has fewer.
  if (s->depth == 2 && std::strcmp(name, "packet") == 0) {
    s->in_packet = true;
    s->position = 0;
    s->row = PsmlRow{};
  } else if (s->depth == 3 && s->in_packet) {
    // Becomes null past the seventh column, which makes DocText skip the text.
    s->field = RowField(s->row, ++s->position);
  }
}

void DocEnd(void* ud, const XML_Char*) {
  auto* s = static_cast<PsmlDocumentDecoder::State*>(ud);
  // The tests use the depth of the element being closed, so the decrement has to come last.
  if (s->depth == 3) s->field = nullptr;
  if (s->depth == 2 && s->in_packet) {
    s->in_packet = false;
    // Runs the caller's function inside XML_Parse, with a reference to a row that the next packet
    // overwrites; a caller that needs it longer must copy it.
    s->on_row(s->row);
  }
  --s->depth;
}

void DocText(void* ud, const XML_Char* t, int len) {
  auto* s = static_cast<PsmlDocumentDecoder::State*>(ud);
  // Text of elements nested inside a column is at depth 4 or more and is skipped, as in
  // DecodePsmlRow.
  if (s->depth == 3 && s->field) s->field->append(t, static_cast<std::size_t>(len));
}

void DocNoEntities(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                   const XML_Char*, const XML_Char*) {
  auto* s = static_cast<PsmlDocumentDecoder::State*>(ud);
  s->error = "XML entity declarations are not accepted";
  XML_StopParser(s->parser, XML_FALSE);
}

}  // namespace

PsmlDocumentDecoder::PsmlDocumentDecoder(RowFn on_row) : st_(std::make_unique<State>()) {
  st_->on_row = std::move(on_row);
  st_->parser = XML_ParserCreate("UTF-8");
  if (!st_->parser) {
    // Parse checks error_ first, so this also keeps Feed and Finish from using the null parser.
    error_ = "out of memory";
    return;
  }
  // expat keeps this raw pointer; State is allocated on its own, so its address holds for the
  // decoder's life.
  XML_SetUserData(st_->parser, st_.get());
  XML_SetElementHandler(st_->parser, DocStart, DocEnd);
  XML_SetCharacterDataHandler(st_->parser, DocText);
  XML_SetEntityDeclHandler(st_->parser, DocNoEntities);
}

PsmlDocumentDecoder::~PsmlDocumentDecoder() {
  if (st_->parser) XML_ParserFree(st_->parser);
}

// An error is sticky: the first text stays and later calls return false. An empty Feed succeeds
// without calling expat, while Finish makes one call with zero bytes to end the document, which
// reports one that was cut short.
bool PsmlDocumentDecoder::Parse(const char* data, std::size_t n, bool last) {
  if (!error_.empty()) return false;
  while (n > 0 || last) {
    // Pieces of at most 1 MiB keep the length within an int: 2.5 MiB goes in as two full pieces
    // and one of 524288 bytes. The final flag is set only on the piece that uses up the input.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    if (XML_Parse(st_->parser, data, chunk, last && static_cast<std::size_t>(chunk) == n) != XML_STATUS_OK) {
      error_ = st_->error.empty() ? ExpatError(st_->parser) : st_->error;
      return false;
    }
    data += chunk;
    n -= static_cast<std::size_t>(chunk);
    if (n == 0) break;
  }
  return true;
}

bool PsmlDocumentDecoder::Feed(std::string_view bytes) { return Parse(bytes.data(), bytes.size(), false); }
bool PsmlDocumentDecoder::Finish() { return Parse("", 0, true); }

// ----- PDML -----

nlohmann::ordered_json PacketJson(const PdmlPacket& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A packet without protocols becomes {} with no "proto" key. A protocol without content still
  // adds {} to the array, so the order and count of entries match the packet.
  if (p.protos.empty()) return j;
  auto& arr = j["proto"] = nlohmann::ordered_json::array();
  for (const auto& pr : p.protos) {
    nlohmann::ordered_json pj = nlohmann::ordered_json::object();
    if (!pr.name.empty()) pj["name"] = pr.name;
    if (!pr.showname.empty()) pj["formated_name"] = pr.showname;
    if (!pr.fields.empty()) {
      auto& fa = pj["field"] = nlohmann::ordered_json::array();
      for (const auto& f : pr.fields) fa.push_back(FieldJson(f));
    }
    arr.push_back(std::move(pj));
  }
  return j;
}

std::optional<PdmlPacket> DecodePacket(std::string_view text, std::string& error) {
  auto tree = ParseTree(text, error);
  if (!tree) return std::nullopt;
  PdmlPacket p;
  for (const auto& c : tree->children) {
    if (c.name != "proto") continue;
    PdmlProto pr;
    if (const auto* v = c.Attr("name")) pr.name = *v;
    if (const auto* v = c.Attr("showname")) pr.showname = *v;
    // Every child of a protocol becomes a field here, whatever its tag, while DecodeField below
    // this level accepts only "field" elements.
    for (const auto& f : c.children) {
      pr.fields.emplace_back();
      // One bad "pos" or "size" at any decoded level rejects the whole packet, with the attribute
      // named in error.
      if (!DecodeField(f, pr.fields.back(), error)) return std::nullopt;
    }
    p.protos.push_back(std::move(pr));
  }
  return p;
}

}  // namespace pkg::pktsplit
