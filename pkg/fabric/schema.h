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

class LinkValidator {
 public:
  ~LinkValidator();
  // loadSchema: compiles the joined schema; an error leaves nothing built.
  static std::unique_ptr<LinkValidator> Load(Error& err);

  struct Outcome {
    Error parseError;                 // the text is not JSON: the parser's message
    std::vector<std::string> errors;  // schema errors: "<path>: <description>"
    nlohmann::json document;          // the parsed document when it parsed
  };
  // Safe to call from several threads at once.
  Outcome check(std::string_view text) const;

 private:
  LinkValidator();
  std::unique_ptr<valijson::Schema> schema_;
};

// Short form of a JSON parser exception's text (without the library's bracketed prefix).
std::string ParserMessage(const std::exception& e);

}  // namespace pkg::fabric
