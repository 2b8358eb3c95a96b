/*
 * Turns the one-line settings text and the caller's overrides into a MockSettings record. The text
 * is split at its colons, and each value that is not empty and not overridden is converted and
 * added to the overrides. The record is then filled from that one map, and fields absent from it
 * keep their defaults.
 */
#include "testing/mock_settings.h"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace orvek_testing {

namespace {

// One value of the settings text: T and F are flags, a run of decimal digits is an integer
// (leading zeros allowed), anything else stays the text as written.
MockValue convert_mock_value(std::string_view text) {
  if (text == "T") return true;
  if (text == "F") return false;
  // An empty text would pass the digit loop unchallenged, so it is ruled out first.
  bool digits = !text.empty();
  for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
  if (!digits) return std::string(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Only digits get this far, so the parse fails just when the number does not fit in 64 bits.
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("mock settings: " + std::string(text) + " is too large for an integer");
  return n;
}

std::vector<std::string_view> split_mock_text(std::string_view text) {
  std::vector<std::string_view> values;
  for (;;) {
    auto colon = text.find(':');
    // Without a further colon the position is npos and substr takes the rest, so "4:" gives "4"
    // and an empty last value.
    values.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return values;
}

std::string text_field(std::string_view name, const MockValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  throw std::invalid_argument("mock settings: " + std::string(name) + " must be a text, not " + describe(value));
}

}  // namespace

std::string describe(const MockValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return "\"" + std::get<std::string>(value) + "\"";
}

MockSettings MockSettings::from_config(std::optional<std::string_view> config, Overrides overrides) {
  // Names are checked before the text is read, so an unknown override throws whatever the text
  // holds.
  for (const auto& [name, value] : overrides) {
    bool known = false;
    for (auto field : kFieldNames) known = known || field == name;
    if (!known) throw std::invalid_argument("mock settings: no field named " + name);
  }
  if (config && !config->empty()) {
    const auto values = split_mock_text(*config);
    // Stops at the shorter of the two lists: missing values are allowed, and an eighth is never
    // looked at.
    for (std::size_t k = 0; k < std::size(kFieldNames) && k < values.size(); ++k) {
      const std::string_view name = kFieldNames[k];
      // An overridden value is skipped before conversion, so digits too large for an integer do no
      // harm there.
      if (values[k].empty() || overrides.contains(name)) continue;
      // Fields 6 and 7 name and protect an account: their values stay texts.
      MockValue value = k >= 5 ? MockValue(std::string(values[k])) : convert_mock_value(values[k]);
      overrides.emplace(std::string(name), std::move(value));
    }
  }
  MockSettings s;
  auto take = [&](std::string_view name) -> const MockValue* {
    auto it = overrides.find(name);
    return it == overrides.end() ? nullptr : &it->second;
  };
  if (auto* v = take("computes")) s.computes = *v;
  if (auto* v = take("controller_sim")) s.controller_sim = *v;
  if (auto* v = take("scale_time")) s.scale_time = *v;
  if (auto* v = take("cpu_count")) s.cpu_count = *v;
  if (auto* v = take("ram")) s.ram = *v;
  // Values from the text are strings already; text_field can throw only for an override of another
  // kind.
  if (auto* v = take("username")) s.username = text_field("username", *v);
  if (auto* v = take("password")) s.password = text_field("password", *v);
  return s;
}

Awaitable<void> MockSettings::create_admin_user(AdminUserHandler& db_handler) const {
  // The coroutine reads the record through this and holds the handler by reference, so both must
  // live until it has finished.
  co_await db_handler.create_admin_user(username, password, fullname(), description(), email());
}

}  // namespace orvek_testing
