#include "remarkbox/card_template.h"

#include <cctype>

#include <fmt/format.h>

namespace remarkbox {

using orvek_core::Dict;

namespace {

std::string_view trim_card_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_card_name(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string card_json_text(const Dict& v) {
  std::string raw = v.dump(-1, ' ', false, Dict::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

std::string card_plain_text(const Dict& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Dict::error_handler_t::replace);
}

}  // namespace

std::string escape_for_card(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

CardTemplate CardTemplate::parse(std::string_view text) {
  if (text.size() > kMaxTemplateBytes) throw TemplateError("template longer than " + std::to_string(kMaxTemplateBytes) + " bytes");
  CardTemplate t;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.pieces_.push_back({std::string(text.substr(pos)), {}, {}});
      break;
    }
    if (open > pos) t.pieces_.push_back({std::string(text.substr(pos, open - pos)), {}, {}});
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) throw TemplateError(fmt::format("unclosed {{{{ at offset {}", open));
    std::string_view expr = text.substr(open + 2, close - open - 2);
    Piece piece;
    std::size_t bar = expr.find('|');
    std::string_view var = trim_card_space(expr.substr(0, bar));
    if (var.empty()) throw TemplateError(fmt::format("empty expression at offset {}", open));
    while (true) {
      std::size_t dot = var.find('.');
      std::string_view name = var.substr(0, dot);
      if (!is_card_name(name)) throw TemplateError(fmt::format("bad name at offset {}", open));
      piece.path.emplace_back(name);
      if (dot == std::string_view::npos) break;
      var.remove_prefix(dot + 1);
    }
    while (bar != std::string_view::npos) {
      std::size_t next = expr.find('|', bar + 1);
      std::string_view f = trim_card_space(expr.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1));
      if (f == "e" || f == "escape") {
        piece.filters.push_back(Filter::kEscape);
      } else if (f == "tojson") {
        piece.filters.push_back(Filter::kToJson);
      } else if (f == "safe") {
        piece.filters.push_back(Filter::kSafe);
      } else {
        throw TemplateError(fmt::format("unknown filter \"{}\" at offset {}", std::string(f), open));
      }
      bar = next;
    }
    t.pieces_.push_back(std::move(piece));
    pos = close + 2;
  }
  return t;
}

std::string CardTemplate::render(const Dict& vars) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (piece.path.empty()) {
      out += piece.text;
      continue;
    }
    const Dict* v = &vars;
    static const Dict kMissing;
    for (const auto& step : piece.path) {
      if (!v->is_object()) {
        v = &kMissing;
        break;
      }
      auto it = v->find(step);
      v = it == v->end() ? &kMissing : &*it;
    }
    // Autoescape: an insert is escaped once at the end unless a filter has made it safe.
    std::string text = card_plain_text(*v);
    bool safe = false;
    bool escaped = false;
    for (Filter f : piece.filters) {
      switch (f) {
        case Filter::kEscape:
          if (!safe && !escaped) text = escape_for_card(text);
          escaped = true;
          break;
        case Filter::kToJson:
          text = card_json_text(*v);
          safe = true;
          break;
        case Filter::kSafe:
          safe = true;
          break;
      }
    }
    if (!safe && !escaped) text = escape_for_card(text);
    out += text;
  }
  return out;
}

}  // namespace remarkbox
