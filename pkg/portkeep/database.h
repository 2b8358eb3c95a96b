#pragma once
// portkeep's one connection to the controller's database: read-only, shared cache, with the
// SQL function `regexp` (RE2 syntax) that the rules query filters with. portkeep never writes
// the file.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/portkeep/result.h"

namespace pkg::portkeep {

// One row of the rules query; columns are matched to fields by name.
struct DbRule {
  std::string LabTitle;                      // title
  std::string NodeID;                        // id
  std::string NodeLabel;                     // label
  std::string NodeTags;                      // str_tags
  std::optional<std::string> ConsoleKey;     // console_key
  std::optional<std::string> VNCkey;         // vnc_key
  std::optional<std::int64_t> DeviceNumber;  // device_number
  std::optional<std::string> MAC;            // mac_address
};

// The deployed nodes whose tags ask for a port, one row per pair of serial and network device.
std::string_view RulesQuery();

class RulesDb {
 public:
  // Opens `path` read-only ("file:<path>?mode=ro&cache=shared"), registers `regexp` and checks
  // that the file is a database. The error is the driver's text.
  static Result<std::unique_ptr<RulesDb>> Open(const std::string& path);
  ~RulesDb();
  RulesDb(const RulesDb&) = delete;
  RulesDb& operator=(const RulesDb&) = delete;

  // `version_num` of `alembic_version` (at most one row); none when the table has no row.
  Result<std::optional<std::string>> VersionNum();
  // Runs a query and reads its rows into DbRule by column name (unknown columns are ignored).
  Result<std::vector<DbRule>> QueryRows(std::string_view sql);
  Result<std::vector<DbRule>> QueryRules() { return QueryRows(RulesQuery()); }
  // Closes the connection; the driver's error text, or "" (a closed database stays closed).
  std::string Close();

  // For tests that hold a statement open beside the controller's writes.
  sqlite3* handle() const { return db_; }

 private:
  struct PatternCache;
  RulesDb(sqlite3* db, std::unique_ptr<PatternCache> cache);
  sqlite3* db_;
  std::unique_ptr<PatternCache> cache_;
};

// The URI that opens `path` read-only with a shared cache; characters that a URI gives a
// meaning ('%', '?', '#') are escaped, so any file name stays a file name.
std::string ReadOnlyUri(std::string_view path);

}  // namespace pkg::portkeep
