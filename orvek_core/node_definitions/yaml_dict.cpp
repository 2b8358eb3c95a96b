#include "orvek_core/node_definitions/yaml_dict.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

#include "pkg/kit/utf8.h"

namespace orvek_core::node_definitions {

namespace {

using common::ValueError;

// The typed value of a plain scalar under the core schema.
Dict resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex int_re("[-+]?[0-9]+");
  static const std::regex float_re(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, int_re)) {
    try {
      std::size_t pos = 0;
      long long v = std::stoll(s, &pos);
      if (pos == s.size()) return static_cast<std::int64_t>(v);
    } catch (const std::out_of_range&) {
      // too large for an integer: kept as text rather than silently rounded
      return s;
    }
  }
  if (std::regex_match(s, float_re)) {
    try {
      return std::stod(s);
    } catch (const std::out_of_range&) {
      return s;
    }
  }
  return s;
}

void check_scalar_utf8(const YAML::Node& node) {
  if (!pkg::kit::IsUtf8(node.Scalar()))
    throw ValueError("line " + std::to_string(node.Mark().line + 1) + ": a value is not valid UTF-8");
}

// Whether a text must be quoted to read back as the same text: one that would read back typed,
// and one the parser would change (line breaks and other control characters, which a plain
// scalar folds or trims; blanks at either end, which it trims).
bool needs_quotes(const std::string& s) {
  if (!resolve_plain(s).is_string()) return true;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return s.front() == ' ' || s.back() == ' ';
}

Dict convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      check_scalar_utf8(node);
      // "!" marks a quoted (non-plain) scalar: always text.
      if (node.Tag() == "!") return node.Scalar();
      return resolve_plain(node.Scalar());
    case YAML::NodeType::Sequence: {
      Dict out = Dict::array();
      for (const auto& item : node) out.push_back(convert(item));
      return out;
    }
    case YAML::NodeType::Map: {
      Dict out = Dict::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          throw ValueError("line " + std::to_string(kv.first.Mark().line + 1) +
                           ": mapping key is not a scalar");
        }
        check_scalar_utf8(kv.first);
        out[kv.first.Scalar()] = convert(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

void emit(YAML::Emitter& out, const Dict& v) {
  switch (v.type()) {
    case Dict::value_t::null:
      out << YAML::Null;
      break;
    case Dict::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      break;
    case Dict::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case Dict::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case Dict::value_t::number_float: {
      double d = v.get<double>();
      std::string text = Dict(d).dump();
      // Keep a float a float when read back ("2" would become an integer).
      if (text.find_first_of(".eE") == std::string::npos && std::isfinite(d)) text += ".0";
      out << text;
      break;
    }
    case Dict::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The emitter quotes what YAML syntax needs; a text that would read back typed is ours.
      if (needs_quotes(s)) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case Dict::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      break;
    case Dict::value_t::object:
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key;
        emit(out, Dict(it.key()));
        out << YAML::Value;
        emit(out, it.value());
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
  }
}

}  // namespace

Dict from_yaml(std::string_view text) {
  // Definitions are text: bytes that are not UTF-8 could not be exported or served again.
  if (!pkg::kit::IsUtf8(text)) throw ValueError("the text is not valid UTF-8");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ValueError("line " + std::to_string(e.mark.line + 1) + ", column " +
                     std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  return convert(root);
}

Dict plain_scalar_value(const std::string& text) { return resolve_plain(text); }

std::string to_yaml(const Dict& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, value);
  std::string text = out.c_str();
  text += "\n";
  return text;
}

}  // namespace orvek_core::node_definitions
