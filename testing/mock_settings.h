#pragma once
// MockSettings: the settings of the controller service's mock mode (simulated compute hosts and
// a first administrator), built with defaults or parsed from a one-line settings text.
//
// The record keeps no state beyond its fields, logs nothing and touches no database by itself:
// create_admin_user hands its administrator to the handler it is given.
//
// Fields 1 to 5 hold whatever the text or the caller gave them (a flag, an integer or a text);
// their readers decide what they accept (mock_compute_hosts refuses a `computes` that is not an
// integer). Fields 6 and 7 are always texts: a login name or a password made of digits, or the
// single letter T or F, is a name or a password, never a number or a flag.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvek_core/common/async.h"

namespace orvek_testing {

using orvek_core::common::Awaitable;

// A value of fields 1 to 5, and of an override.
using MockValue = std::variant<bool, std::int64_t, std::string>;

// What create_admin_user needs of the controller service's database handler: one account with
// administrator rights. An existing name or a refused name or password is its error to raise.
class AdminUserHandler {
 public:
  virtual ~AdminUserHandler() = default;
  virtual Awaitable<void> create_admin_user(std::string username, std::string password,
                                            std::string fullname, std::string description,
                                            std::string email) = 0;
};

struct MockSettings {
  // Field names in their order (position k of the settings text is kFieldNames[k]).
  static constexpr std::string_view kFieldNames[] = {"computes",  "controller_sim", "scale_time", "cpu_count",
                                                     "ram",       "username",       "password"};
  using Overrides = std::map<std::string, MockValue, std::less<>>;

  MockValue computes = std::int64_t{1};
  MockValue controller_sim = true;
  MockValue scale_time = std::int64_t{10};
  MockValue cpu_count = std::int64_t{32};
  MockValue ram = std::int64_t{32};
  std::string username = "unsetusername";
  std::string password = "nopwdgivenyet";

  // Parses `config` ("computes:controller_sim:scale_time:cpu_count:ram:username:password",
  // every value optional, values after the seventh ignored) under `overrides`, which win over
  // the text and are taken as given. std::invalid_argument for an override name that is not a
  // field, for a username or password override that is not a text, and for a run of digits
  // too large for a 64-bit integer.
  static MockSettings from_config(std::optional<std::string_view> config, Overrides overrides = {});

  // The mock administrator; the same for every record.
  std::string fullname() const { return "Mock Administrator"; }
  std::string description() const { return "Mocked default admin user"; }
  std::string email() const { return "mock-admin@example.org"; }

  // One call of the handler's create_admin_user with username, password, fullname, description
  // and email; its error reaches the caller unchanged. Nothing is retried or looked up first.
  Awaitable<void> create_admin_user(AdminUserHandler& db_handler) const;

  bool operator==(const MockSettings&) const = default;
};

// The value's text for messages: true/false, the integer, or the text in double quotes.
std::string describe(const MockValue& value);

}  // namespace orvek_testing
