#include "pkg/kit/text_template.h"

#include <algorithm>

#include <fmt/format.h>

namespace pkg::kit {

struct TextTemplate::Node {
  enum class Kind { kText, kField, kIf } kind = Kind::kText;
  std::string text;  // literal text, or the field name
  int line = 1;
  std::vector<Node> then_part, else_part;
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
  if (s.size() < 2 || s[0] != '.') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  std::vector<Node> Run() {
    std::vector<Node> top;
    // Open `if`s: the list being filled and whether it is the else part.
    struct Open {
      Node* node;
      bool in_else;
    };
    std::vector<Open> open;
    auto target = [&]() -> std::vector<Node>& {
      if (open.empty()) return top;
      return open.back().in_else ? open.back().node->else_part : open.back().node->then_part;
    };
    bool trim_next = false;
    std::size_t pos = 0;
    while (pos <= text_.size()) {
      const std::size_t start = text_.find("{{", pos);
      std::string_view lit = text_.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
      if (trim_next) {
        while (!lit.empty() && IsSpace(lit.front())) lit.remove_prefix(1);
      }
      const int lit_line = line_;
      CountLines(text_.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos));
      if (start == std::string_view::npos) {
        AddText(target(), lit, lit_line);
        break;
      }
      std::size_t body = start + 2;
      const bool trim_left = body + 1 < text_.size() && text_[body] == '-' && IsSpace(text_[body + 1]);
      if (trim_left) {
        body += 2;
        while (!lit.empty() && IsSpace(lit.back())) lit.remove_suffix(1);
      }
      AddText(target(), lit, lit_line);
      std::size_t after = 0;
      bool trim_right = false;
      const std::string_view action = Action(body, after, trim_right);
      CountLines(text_.substr(start, after - start));
      pos = after;
      trim_next = trim_right;
      if (action.starts_with("/*")) continue;  // a comment
      const int line = action_line_;
      std::vector<std::string_view> words;
      for (std::size_t i = 0; i < action.size();) {
        while (i < action.size() && IsSpace(action[i])) ++i;
        std::size_t j = i;
        while (j < action.size() && !IsSpace(action[j])) ++j;
        if (j > i) words.push_back(action.substr(i, j - i));
        i = j;
      }
      if (words.size() == 1 && IsField(words[0])) {
        target().push_back(Node{Node::Kind::kField, std::string(words[0].substr(1)), line, {}, {}});
      } else if (words.size() == 2 && words[0] == "if" && IsField(words[1])) {
        target().push_back(Node{Node::Kind::kIf, std::string(words[1].substr(1)), line, {}, {}});
        open.push_back({&target().back(), false});
      } else if (words.size() == 1 && words[0] == "else") {
        if (open.empty() || open.back().in_else) Fail(line, "unexpected {{else}}");
        open.back().in_else = true;
      } else if (words.size() == 1 && words[0] == "end") {
        if (open.empty()) Fail(line, "unexpected {{end}}");
        open.pop_back();
      } else if (words.empty()) {
        Fail(line, "missing value for command");
      } else {
        Fail(line, fmt::format("unsupported action \"{}\"", TrimSpace(action)));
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
    if (end >= body + 2 && text_[end - 1] == '-' && IsSpace(text_[end - 2])) {
      trim_right = true;
      end -= 1;
    }
    return text_.substr(body, end - body);
  }

  void AddText(std::vector<Node>& to, std::string_view lit, int line) {
    if (!lit.empty()) to.push_back(Node{Node::Kind::kText, std::string(lit), line, {}, {}});
  }
  void CountLines(std::string_view s) { line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n')); }
  [[noreturn]] void Fail(int line, std::string_view what) {
    throw TextTemplateError(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  std::string_view name_, text_;
  int line_ = 1;
  int action_line_ = 1;
};

const TemplateValue& Lookup(std::string_view name, const Node& n, const TemplateData& data) {
  const auto it = data.find(n.text);
  if (it == data.end()) {
    throw TextTemplateError(fmt::format("template: {}:{}: can't evaluate field {}", name, n.line, n.text));
  }
  return it->second;
}

void RenderInto(std::string_view name, const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kField: {
        const TemplateValue& v = Lookup(name, n, data);
        if (const auto* i = std::get_if<std::int64_t>(&v)) out += std::to_string(*i);
        else if (const auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
        else out += std::get<std::string>(v);
        break;
      }
      case Node::Kind::kIf: {
        const TemplateValue& v = Lookup(name, n, data);
        bool truth = false;
        if (const auto* i = std::get_if<std::int64_t>(&v)) truth = *i != 0;
        else if (const auto* b = std::get_if<bool>(&v)) truth = *b;
        else truth = !std::get<std::string>(v).empty();
        RenderInto(name, truth ? n.then_part : n.else_part, data, out);
        break;
      }
    }
  }
}

}  // namespace

TextTemplate TextTemplate::Parse(std::string_view name, std::string_view text) {
  if (text.size() > kMaxTemplateBytes) {
    throw TextTemplateError(fmt::format("template: {}: longer than {} bytes", name, kMaxTemplateBytes));
  }
  TextTemplate t;
  t.name_ = std::string(name);
  t.nodes_ = std::make_shared<const std::vector<Node>>(Parser(name, text).Run());
  return t;
}

std::string TextTemplate::Render(const TemplateData& data) const {
  std::string out;
  RenderInto(name_, *nodes_, data, out);
  return out;
}

}  // namespace pkg::kit
