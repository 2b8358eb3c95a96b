#pragma once
// The link and condition schemas built into the program, and the one validator that accepts a
// document valid under either.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/fabric/types.h"

namespace valijson {
class Schema;
}

namespace pkg::fabric {

extern const char kLinkSchemaId[];
extern const char kConditionSchemaId[];
extern const char kLinkSchemaJSON[];
extern const char kConditionSchemaJSON[];

// Bounds of a schema error report: lines beyond kMaxErrorLines are summed up in one more line,
// and a longer line is cut (at a character boundary) to kMaxErrorLine bytes.
inline constexpr std::size_t kMaxErrorLines = 10;
inline constexpr std::size_t kMaxErrorLine = 240;

class LinkValidator {
 public:
  ~LinkValidator();
  // loadSchema: compiles the joined schema; an error leaves nothing built.
  static std::unique_ptr<LinkValidator> Load(Error& err);

  struct Outcome {
    Error parseError;  // the text is not JSON: the parser's message
    // Schema errors, "<path>: <description>": one line per field, the most specific (deepest)
    // field first, each line and the number of lines bounded (kMaxErrorLines, kMaxErrorLine).
    // A document that fails both schemas is reported against the one it was meant for: a
    // condition when it carries condition keys and no link key, a link otherwise.
    std::vector<std::string> errors;
    nlohmann::json document;  // the parsed document when it parsed
  };
  // Safe to call from several threads at once.
  Outcome check(std::string_view text) const;

 private:
  LinkValidator();
  std::unique_ptr<valijson::Schema> schema_;     // the joined schema
  std::unique_ptr<valijson::Schema> link_;       // its two parts, for the error report
  std::unique_ptr<valijson::Schema> condition_;
};

// Short form of a JSON parser exception's text (without the library's bracketed prefix).
std::string ParserMessage(const std::exception& e);

}  // namespace pkg::fabric
