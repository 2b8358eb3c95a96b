/*
 * Supplies the value conversion and escaping that make the generic template engine fit the
 * feedback card. Parsing hands the engine a syntax with four filter names and an insert callback;
 * rendering only passes the variables on. The callback turns a value into text and, unless a
 * filter has settled the matter, escapes it once for HTML and for a JSON string together.
 */
#include "remarkbox/card_template.h"

#include <cctype>

#include <fmt/format.h>

namespace remarkbox {

using orvek_core::Dict;

namespace {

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
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass
        // for control characters and be broken up.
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
  pkg::kit::TemplateSyntax syntax;
  syntax.variables = true;
  syntax.filters = {"e", "escape", "tojson", "safe"};
  syntax.insert = [](const Dict& v, const std::vector<std::string>& filters) {
    // Autoescape: an insert is escaped once at the end unless a filter has made it safe.
    std::string text = card_plain_text(v);
    bool safe = false;
    bool escaped = false;
    for (const std::string& f : filters) {
      if (f == "e" || f == "escape") {
        // So `e | e` escapes once, and `safe | e` leaves the text raw.
        if (!safe && !escaped) text = escape_for_card(text);
        escaped = true;
      } else if (f == "tojson") {
        // Starts again from the value, which drops what earlier filters did to the text.
        text = card_json_text(v);
        safe = true;
      } else if (f == "safe") {
        safe = true;
      }
    }
    if (!safe && !escaped) text = escape_for_card(text);
    return text;
  };
  return CardTemplate(pkg::kit::TextTemplate::Parse("card", text, std::move(syntax)));
}

std::string CardTemplate::render(const Dict& vars) const { return template_.Render(vars); }

}  // namespace remarkbox
