#pragma once
// The small text-template subset of the system (the router's argument template and user copies
// of it).
//
//   Text is copied as it stands. Actions sit in double braces:
//     {{.Name}}                  the field's value (integers in decimal, true/false, text)
//     {{if .Name}} .. {{else}} .. {{end}}   the first part when the field is true, not 0 and not
//                                empty, else the second (the else part is optional)
//     {{/* a comment */}}        nothing
//   "{{- " drops the white space (blanks, tabs, line ends) before the action, " -}}" the white
//   space after it; the blank next to the hyphen is required.
// Any other action is refused when the template is parsed, with the template's name and the line
// ("template: args:3: unsupported action \"range .X\""); a field the data does not have fails the
// rendering the same way.
//
// A caller may also allow variable inserts with filters (the feedback card): "{{ name.key | f }}"
// looks the path up in the data (a missing step gives null, so the insert never fails) and hands
// the value and the filter names to the caller's insert function; a filter the caller did not
// name is refused at parse time. Such a template never fails to render: a missing field is null.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pkg::kit {

class TextTemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The data: an object whose members are the fields and variables.
using TemplateData = nlohmann::ordered_json;

struct TemplateSyntax {
  bool variables = false;            // "{{ name.key | filter }}" inserts
  std::vector<std::string> filters;  // the filter names accepted
  // Text of a variable insert from its value (null when missing) and its filters, in order.
  std::function<std::string(const TemplateData& value, const std::vector<std::string>& filters)> insert;
};

class TextTemplate {
 public:
  static constexpr std::size_t kMaxTemplateBytes = 256 * 1024;
  // TextTemplateError when `text` does not parse or is longer than kMaxTemplateBytes.
  static TextTemplate Parse(std::string_view name, std::string_view text, TemplateSyntax syntax = {});
  // TextTemplateError when a field is missing from `data`.
  std::string Render(const TemplateData& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
  std::shared_ptr<const TemplateSyntax> syntax_;
};

}  // namespace pkg::kit
