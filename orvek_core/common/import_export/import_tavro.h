#pragma once
// The converter of legacy topology texts. Its contract: built from the text, `import_from_source`
// converts it and fills `topology` (a lab topology document), `notes` and `warnings` (what the
// conversion wants the user to read). No legacy format is supported yet: the one converter
// refuses every text with NotImplementedError, and the front's notes and warnings handling is
// exercised with converters of the tests.
#include <string>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"

namespace orvek_core::common::import_export {

class LegacyConverter {
 public:
  virtual ~LegacyConverter() = default;
  virtual void import_from_source() = 0;

  Dict topology = Dict::object();
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
};

class ImportTAVRO final : public LegacyConverter {
 public:
  explicit ImportTAVRO(std::string text) : text_(std::move(text)) {}
  void import_from_source() override {
    throw NotImplementedError("Legacy topology import is not available: no legacy format is supported");
  }

 private:
  std::string text_;
};

}  // namespace orvek_core::common::import_export
