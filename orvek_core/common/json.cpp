/*
 * Gives ordered JSON objects the lookup, pop and update rules of a Python dict and writes JSON
 * values as text. Lookups share one pattern: check that the value is an object, find the key once,
 * then work through the iterator, so a non-object is treated like a missing key. dumps walks the
 * value recursively through dump_into, which appends to one shared string.
 */
#include "orvek_core/common/json.h"

namespace orvek_core::common {

const Dict& dict_at(const Dict& d, std::string_view key) {
  if (d.is_object()) {
    auto it = d.find(key);
    if (it != d.end()) return *it;
  }
  throw KeyError(std::string(key));
}

Dict& dict_at(Dict& d, std::string_view key) {
  if (d.is_object()) {
    auto it = d.find(key);
    if (it != d.end()) return *it;
  }
  throw KeyError(std::string(key));
}

Dict dict_get(const Dict& d, std::string_view key, const Dict& fallback) {
  if (d.is_object()) {
    auto it = d.find(key);
    if (it != d.end()) return *it;
  }
  return fallback;
}

bool dict_contains(const Dict& d, std::string_view key) {
  return d.is_object() && d.find(key) != d.end();
}

Dict dict_pop(Dict& d, std::string_view key) {
  if (d.is_object()) {
    auto it = d.find(key);
    if (it != d.end()) {
      // The value is moved out before erase, which destroys the element and invalidates the
      // iterator.
      Dict v = std::move(*it);
      d.erase(it);
      return v;
    }
  }
  throw KeyError(std::string(key));
}

Dict dict_pop(Dict& d, std::string_view key, const Dict& fallback) {
  if (d.is_object()) {
    auto it = d.find(key);
    if (it != d.end()) {
      Dict v = std::move(*it);
      d.erase(it);
      return v;
    }
  }
  return fallback;
}

void dict_update(Dict& d, const Dict& other) {
  // A null d becomes an empty dictionary first, and stays one even when the next line rejects
  // other.
  if (d.is_null()) d = Dict::object();
  if (!d.is_object() || !other.is_object()) throw TypeError("dict_update needs two dictionaries");
  for (auto it = other.begin(); it != other.end(); ++it) d[it.key()] = it.value();
}

namespace {
void dump_into(std::string& out, const Dict& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Wrapping the key in a Dict makes it a JSON string, so quotes and control characters are
        // escaped. The replace handler writes U+FFFD for invalid UTF-8, where dump would otherwise
        // throw.
        out += Dict(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ": ";
        dump_into(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        dump_into(out, e);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}
}  // namespace

std::string dumps(const Dict& d) {
  std::string out;
  dump_into(out, d);
  return out;
}

}  // namespace orvek_core::common
