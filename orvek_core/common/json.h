#pragma once
// Dictionaries of the controller modules.
//
// Every record the controller builds, stores or returns is an insertion-ordered dictionary: key
// order is visible to clients and to the YAML writers, so it is part of the format. `Dict` is the
// one type for them. Setting a key that exists replaces its value in place; a new key is appended;
// erasing keeps the order of the rest (the same rules as Python's dict).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvek_core/common/exceptions.h"

namespace orvek_core {

using Dict = nlohmann::ordered_json;

namespace common {

// A new empty dictionary (an object, not null) and a new empty list.
inline Dict make_dict() { return Dict::object(); }
inline Dict make_list() { return Dict::array(); }

// d[key]: the value, or KeyError(key) when the key is missing or d is not a dictionary.
const Dict& dict_at(const Dict& d, std::string_view key);
Dict& dict_at(Dict& d, std::string_view key);

// d.get(key, default): the value, or `fallback` when the key is missing.
Dict dict_get(const Dict& d, std::string_view key, const Dict& fallback = nullptr);

// d.get(key) read as T; nullopt when the key is missing or null. A value of another type throws
// TypeError.
template <class T>
std::optional<T> dict_get_as(const Dict& d, std::string_view key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  try {
    return it->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    throw TypeError(std::string(key) + ": " + e.what());
  }
}

bool dict_contains(const Dict& d, std::string_view key);

// d.pop(key): the value, removed; KeyError when missing.
Dict dict_pop(Dict& d, std::string_view key);
// d.pop(key, default)
Dict dict_pop(Dict& d, std::string_view key, const Dict& fallback);

// d.update(other): keys of `other` in its order; existing keys keep their place.
void dict_update(Dict& d, const Dict& other);

// A copy of `d` with only the keys that `keep` accepts, in d's order.
template <class Pred>
Dict dict_filter(const Dict& d, Pred keep) {
  Dict out = Dict::object();
  for (auto it = d.begin(); it != d.end(); ++it)
    if (keep(it.key(), it.value())) out[it.key()] = it.value();
  return out;
}

// Compact JSON text as the controller's replies use it (", " and ": " separators, non-ASCII kept).
std::string dumps(const Dict& d);

}  // namespace common
}  // namespace orvek_core
