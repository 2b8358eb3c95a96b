#pragma once
// The small text-template subset the feedback card is written in.
//
//   Text is copied as it stands; `{{ expr }}` inserts a value, where expr is a variable name,
//   optionally followed by `.key` steps into dictionaries and by `| filter` steps:
//     e        the escaping filter (applied to every insert unless `safe` or `tojson` ends it):
//              & < > " ' become &amp; &lt; &gt; &#34; &#39;, and the result is escaped for a JSON
//              string (backslash, control characters), since cards are JSON documents;
//     tojson   the value as JSON text, with < > & ' written as \u003c \u003e \u0026 \u0027;
//     safe     inserts the text as it is.
//   A missing variable or key renders as the empty text; null as the empty text, numbers and
//   truth values as their JSON text, strings as they are (then escaped).
//   There are no statements, loops or comments.
//
// A template that does not parse (an unclosed `{{`, an empty expression, an unknown filter) is
// refused with TemplateError naming the line; rendering a parsed template never fails. The
// engine is pkg/kit's TextTemplate; the card brings its variables and filters.
#include <cstddef>
#include <string>
#include <string_view>

#include "orvek_core/common/json.h"
#include "pkg/kit/text_template.h"

namespace remarkbox {

using TemplateError = pkg::kit::TextTemplateError;

// The system's text-template subset with the card's variable inserts and filters.
class CardTemplate {
 public:
  // Parses `text`; TemplateError when it does not parse. Templates longer than kMaxTemplateBytes
  // are refused.
  static CardTemplate parse(std::string_view text);
  static constexpr std::size_t kMaxTemplateBytes = pkg::kit::TextTemplate::kMaxTemplateBytes;

  // `vars` is a dictionary of the variables.
  std::string render(const orvek_core::Dict& vars) const;

 private:
  explicit CardTemplate(pkg::kit::TextTemplate t) : template_(std::move(t)) {}
  pkg::kit::TextTemplate template_;
};

// The escaping filter on its own (HTML references, then JSON string escapes).
std::string escape_for_card(std::string_view text);

}  // namespace remarkbox
