#pragma once
// Definition files are YAML; the managers hold and export definitions as dictionaries.
//
// Reading: plain scalars are typed the YAML 1.2 core way (null, true/false, integers, floats),
// quoted scalars always stay text, so "1.0" in quotes is a version text, not a number. Mapping
// keys must be text. Writing is the inverse: a text that would read back as another type is
// written quoted, so `to_yaml(from_yaml(x))` keeps every value's type.
#include <string>
#include <string_view>

#include "orvek_core/common/json.h"

namespace orvek_core::node_definitions {

// Parses one YAML document. Throws common::ValueError with the parser's line and column on a
// syntax error, and for a mapping key that is not a scalar.
Dict from_yaml(std::string_view text);

// The YAML text of a dictionary (block style, keys in the dictionary's order).
std::string to_yaml(const Dict& value);

// The typed value of one plain (unquoted) scalar under the rules above, for readers of YAML
// events that must type scalars as from_yaml does.
Dict plain_scalar_value(const std::string& text);

}  // namespace orvek_core::node_definitions
