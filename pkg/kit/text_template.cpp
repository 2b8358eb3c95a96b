/*
 * Turns template text into a tree of nodes once and then renders that tree against JSON data as
 * often as asked. Parse checks the size and runs the Parser, which cuts the text at double braces,
 * nests the parts of each condition and refuses unknown actions. Render walks the nodes
 * recursively and appends to one string. The syntax is kept with the tree, because it decides at
 * rendering whether a missing field is an error or null.
 */
#include "pkg/kit/text_template.h"

#include <algorithm>

#include <fmt/format.h>

namespace pkg::kit {

// One piece of a template. A condition keeps its field name in text and its two branches as child
// lists; a variable insert uses path and filters instead of text.
struct TextTemplate::Node {
  enum class Kind { kText, kField, kVariable, kIf } kind = Kind::kText;
  std::string text;  // literal text, or the field name
  // The line where the piece starts, kept so that rendering errors can name it.
  int line = 1;
  std::vector<Node> then_part, else_part;
  std::vector<std::string> path, filters;  // a variable insert
};

namespace {

using Node = TextTemplate::Node;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A field reference ".Name": a dot and a name of letters, digits and underscores.
bool IsField(std::string_view s) {
  // At least one character must follow the dot, so "." alone is not a field.
  if (s.size() < 2 || s[0] != '.') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A variable path "name.key.key": names of letters, digits and underscores, not starting with a
// digit.
bool SplitPath(std::string_view s, std::vector<std::string>& out) {
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // An empty part comes from "", a leading or trailing dot, or "a..b". On failure, parts already
    // split stay in out.
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        })) {
      return false;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Makes one pass over the text. It holds views and a reference to the caller's arguments, so it
// must not outlive them; the nodes copy what they need.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const TemplateSyntax& syntax)
      : name_(name), text_(text), syntax_(syntax) {}

  std::vector<Node> Run() {
    std::vector<Node> top;
    // Open `if`s: the list being filled and whether it is the else part.
    struct Open {
      // Points into a vector, which is sound because new nodes go only into the innermost open
      // part. The list that holds an open condition cannot grow until that condition is popped.
      Node* node;
      bool in_else;
    };
    std::vector<Open> open;
    auto target = [&]() -> std::vector<Node>& {
      if (open.empty()) return top;
      return open.back().in_else ? open.back().node->else_part : open.back().node->then_part;
    };
    // Carries the " -}}" of one action over to the literal text after it.
    bool trim_next = false;
    std::size_t pos = 0;
    while (pos <= text_.size()) {
      const std::size_t start = text_.find("{{", pos);
      std::string_view lit = text_.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
      if (trim_next) {
        while (!lit.empty() && IsSpace(lit.front())) lit.remove_prefix(1);
      }
      const int lit_line = line_;
      // Counts over the untrimmed text, so line ends that trimming drops still count. The
      // literal's own line was saved just before.
      CountLines(text_.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos));
      if (start == std::string_view::npos) {
        AddText(target(), lit, lit_line);
        break;
      }
      std::size_t body = start + 2;
      // The hyphen needs white space after it; otherwise it stays in the action, as in "{{-3}}".
      const bool trim_left = body + 1 < text_.size() && text_[body] == '-' && IsSpace(text_[body + 1]);
      if (trim_left) {
        body += 2;
        while (!lit.empty() && IsSpace(lit.back())) lit.remove_suffix(1);
      }
      AddText(target(), lit, lit_line);
      std::size_t after = 0;
      bool trim_right = false;
      const std::string_view action = Action(body, after, trim_right);
      // Done after Action has saved the starting line, so errors in an action that spans lines
      // name its first line.
      CountLines(text_.substr(start, after - start));
      pos = after;
      trim_next = trim_right;
      // Adds no node, but trim_next is already set, so a comment can trim on both sides.
      if (action.starts_with("/*")) continue;  // a comment
      const int line = action_line_;
      const std::string_view a = TrimSpace(action);
      // The keywords are tested before inserts, so with variables allowed "else" and "end" still
      // cannot be variable names.
      if (a.starts_with("if ") || a.starts_with("if\t") || a.starts_with("if\n")) {
        const std::string_view cond = TrimSpace(a.substr(3));
        // A condition is a single ".Name", even where variables are allowed.
        if (!IsField(cond)) Fail(line, fmt::format("unsupported action \"{}\"", a));
        target().push_back(Node{Node::Kind::kIf, std::string(cond.substr(1)), line, {}, {}, {}, {}});
        open.push_back({&target().back(), false});
      } else if (a == "else") {
        // A second else for the same condition is refused, as in_else is already set.
        if (open.empty() || open.back().in_else) Fail(line, "unexpected {{else}}");
        open.back().in_else = true;
      } else if (a == "end") {
        if (open.empty()) Fail(line, "unexpected {{end}}");
        open.pop_back();
      } else if (a.empty()) {
        Fail(line, "missing value for command");
      } else {
        target().push_back(Insert(a, line));
      }
      if (pos == text_.size()) break;
    }
    if (!open.empty()) Fail(line_, "unexpected EOF");
    return top;
  }

 private:
  // The action's text from `body`; `after` is just past its closing braces.
  std::string_view Action(std::size_t body, std::size_t& after, bool& trim_right) {
    action_line_ = line_;
    std::size_t close;
    if (text_.substr(body).starts_with("/*")) {
      const std::size_t end = text_.find("*/", body + 2);
      if (end == std::string_view::npos) Fail(line_, "unclosed comment");
      std::size_t k = end + 2;
      if (text_.substr(k).starts_with(" -}}")) {
        trim_right = true;
        after = k + 4;
      } else if (text_.substr(k).starts_with("}}")) {
        after = k + 2;
      } else {
        Fail(line_, "comment ends before closing delimiter");
      }
      return text_.substr(body, end + 2 - body);
    }
    close = text_.find("}}", body);
    if (close == std::string_view::npos) Fail(line_, "unclosed action");
    after = close + 2;
    std::size_t end = close;
    // The size test keeps both the hyphen and its white space inside the action. For "{{.N -}}"
    // the hyphen is cut here and the blank is left to the caller's TrimSpace.
    if (end >= body + 2 && text_[end - 1] == '-' && IsSpace(text_[end - 2])) {
      trim_right = true;
      end -= 1;
    }
    return text_.substr(body, end - body);
  }

  // "{{.Name}}", or with variables "{{ name.key | filter | filter }}".
  Node Insert(std::string_view a, int line) {
    // Fields are tried first, so ".Name" means the same with and without variables.
    if (IsField(a)) return Node{Node::Kind::kField, std::string(a.substr(1)), line, {}, {}, {}, {}};
    if (!syntax_.variables) Fail(line, fmt::format("unsupported action \"{}\"", a));
    Node n{Node::Kind::kVariable, {}, line, {}, {}, {}, {}};
    const std::size_t bar = a.find('|');
    if (!SplitPath(TrimSpace(a.substr(0, bar)), n.path)) Fail(line, fmt::format("bad name in \"{}\"", a));
    // Without a bar the loop does not run. For "s|up|len" the bars are at 1 and 4, which gives
    // "up" and then "len"; a trailing bar gives an empty name, looked up like the others.
    for (std::size_t at = bar; at != std::string_view::npos;) {
      const std::size_t next = a.find('|', at + 1);
      const std::string_view f = TrimSpace(a.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
      if (std::find(syntax_.filters.begin(), syntax_.filters.end(), f) == syntax_.filters.end()) {
        Fail(line, fmt::format("unknown filter \"{}\"", f));
      }
      n.filters.emplace_back(f);
      at = next;
    }
    return n;
  }

  void AddText(std::vector<Node>& to, std::string_view lit, int line) {
    // Text that is empty, or was trimmed to nothing, leaves no node.
    if (!lit.empty()) to.push_back(Node{Node::Kind::kText, std::string(lit), line, {}, {}, {}, {}});
  }
  void CountLines(std::string_view s) { line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n')); }
  [[noreturn]] void Fail(int line, std::string_view what) {
    throw TextTemplateError(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  std::string_view name_, text_;
  const TemplateSyntax& syntax_;
  int line_ = 1;
  int action_line_ = 1;
};

// Finds the field of a field insert or a condition. Data that is not an object has no fields. The
// result refers into data or to a static null, so nothing is copied.
const TemplateData& Lookup(std::string_view name, const TemplateSyntax& syntax, const Node& n, const TemplateData& data) {
  static const TemplateData kNull;
  const auto it = data.is_object() ? data.find(n.text) : data.end();
  // With variables a template is rendered from data it does not control: nothing missing fails.
  if (it == data.end() && syntax.variables) return kNull;
  if (it == data.end()) {
    throw TextTemplateError(fmt::format("template: {}:{}: can't evaluate field {}", name, n.line, n.text));
  }
  return *it;
}

std::string PlainText(const TemplateData& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // Numbers and booleans come out as compact JSON, such as 4 or true. Invalid UTF-8 inside nested
  // values is replaced, where the default handler would throw.
  return v.dump(-1, ' ', false, TemplateData::error_handler_t::replace);
}

bool Truth(const TemplateData& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Arrays and objects are true when they have elements.
  return !v.empty();
}

void RenderInto(std::string_view name, const TemplateSyntax& syntax, const std::vector<Node>& nodes,
                const TemplateData& data, std::string& out) {
  static const TemplateData kMissing;
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kField:
        out += PlainText(Lookup(name, syntax, n, data));
        break;
      case Node::Kind::kVariable: {
        const TemplateData* v = &data;
        for (const auto& step : n.path) {
          const auto it = v->is_object() ? v->find(step) : v->end();
          // A missing key, or a step into something that is not an object, ends the walk with
          // null: "a.zz.yy" stops at "zz".
          v = it == v->end() ? &kMissing : &*it;
          if (v == &kMissing) break;
        }
        out += syntax.insert ? syntax.insert(*v, n.filters) : PlainText(*v);
        break;
      }
      case Node::Kind::kIf:
        // Only the chosen branch is rendered, so a missing field in the other one raises no error.
        // Both see the same data, as there are no nested scopes.
        RenderInto(name, syntax, Truth(Lookup(name, syntax, n, data)) ? n.then_part : n.else_part, data, out);
        break;
    }
  }
}

}  // namespace

TextTemplate TextTemplate::Parse(std::string_view name, std::string_view text, TemplateSyntax syntax) {
  if (text.size() > kMaxTemplateBytes) {
    throw TextTemplateError(fmt::format("template: {}: longer than {} bytes", name, kMaxTemplateBytes));
  }
  TextTemplate t;
  t.name_ = std::string(name);
  // Must come before the move below, since the parser reads syntax by reference. Copies of the
  // template share this constant tree.
  t.nodes_ = std::make_shared<const std::vector<Node>>(Parser(name, text, syntax).Run());
  t.syntax_ = std::make_shared<const TemplateSyntax>(std::move(syntax));
  return t;
}

std::string TextTemplate::Render(const TemplateData& data) const {
  std::string out;
  // An error thrown from here discards the text built so far, so the caller never gets part of a
  // rendering.
  RenderInto(name_, *syntax_, *nodes_, data, out);
  return out;
}

}  // namespace pkg::kit
