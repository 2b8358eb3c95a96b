// The card template subset: inserts, escaping, filters and refused templates.
#include <gtest/gtest.h>

#include "remarkbox/card_template.h"

namespace {

using orvek_core::Dict;
using remarkbox::CardTemplate;
using remarkbox::TemplateError;

TEST(CardTemplate, InsertsAreEscapedForHtmlAndForAJsonString) {
  // The text already holds &amp; and ends in a single backslash. Escaping does not recognise
  // existing references, so &amp; comes out as &amp;amp;, and the backslash is doubled.
  const Dict vars = {{"text", "tab\there\r\n\"quoted\" 'single' <b>&amp; back\\"},
                     {"data", Dict{{"version", "2.7.0"}, {"n", 3}, {"on", true}, {"none", nullptr},
                                   {"inner", Dict{{"k", "v"}}}}}};
  struct Case {
    const char* templ;
    const char* out;
  };
  // The rows cover the default escaping, an explicit `e` that must not escape a second time,
  // `safe`, non-string values, missing names and steps into something that is no dictionary,
  // `tojson`, and single braces that stay plain text.
  const Case cases[] = {
      {"{{ text }}", R"(tab\there\r\n&#34;quoted&#34; &#39;single&#39; &lt;b&gt;&amp;amp; back\\)"},
      {"{{text|e}}", R"(tab\there\r\n&#34;quoted&#34; &#39;single&#39; &lt;b&gt;&amp;amp; back\\)"},  // once only
      {"{{ text | safe }}", "tab\there\r\n\"quoted\" 'single' <b>&amp; back\\"},
      {"v={{ data.version }} n={{ data.n }} on={{ data.on }} none=[{{ data.none }}]", "v=2.7.0 n=3 on=true none=[]"},
      {"[{{ missing }}][{{ data.missing.deeper }}][{{ text.not_a_dict }}]", "[][][]"},
      {"{{ data.inner | tojson }}", R"({"k":"v"})"},
      {"{{ text | tojson }}", R"("tab\there\r\n\"quoted\" \u0027single\u0027 \u003cb\u003e\u0026amp; back\\")"},
      {"plain { text } }} {", "plain { text } }} {"},
  };
  for (const auto& c : cases) EXPECT_EQ(CardTemplate::parse(c.templ).render(vars), c.out) << c.templ;
}

// Parsing the card undoes just the JSON layer: line feeds, tabs and the last backslash return as
// they were, while the quotes remain &#34;.
TEST(CardTemplate, AnEscapedTextInAJsonStringParsesBackToTheHtmlEscapedText) {
  const std::string text = "line one\nline two\ttab\rcr \"q\" ends with \\";
  const std::string card = CardTemplate::parse(R"({"text": "{{ text }}"})").render(Dict{{"text", text}});
  Dict parsed = Dict::parse(card);
  EXPECT_EQ(parsed["text"], "line one\nline two\ttab\rcr &#34;q&#34; ends with \\");
  // Control characters without a short escape still make valid JSON.
  const std::string bell = CardTemplate::parse(R"({"t": "{{ t }}"})").render(Dict{{"t", std::string("a\x07z")}});
  EXPECT_EQ(Dict::parse(bell)["t"], "a\x07z");
}

// The bad inserts are, in order: unclosed, empty, an unknown filter, a name starting with a digit,
// an empty key step and a missing filter name.
TEST(CardTemplate, TemplatesThatDoNotParseAreRefusedWithThePlace) {
  const char* bad[] = {"x {{ text", "{{ }}", "{{ text | upper }}", "{{ 1abc }}", "{{ a..b }}", "{{ text | }}"};
  for (const char* t : bad) {
    try {
      CardTemplate::parse(t);
      ADD_FAILURE() << "parsed: " << t;
    } catch (const TemplateError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("template: card:1: ", 0), 0u) << e.what();
    }
  }
  // One byte over the limit is enough to be refused, though the text itself holds no insert.
  EXPECT_THROW(CardTemplate::parse(std::string(CardTemplate::kMaxTemplateBytes + 1, 'x')), TemplateError);
}

}  // namespace
