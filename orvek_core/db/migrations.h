#pragma once
// Schema migrations of the controller database, recorded in `alembic_version` the way the other
// daemons that read the file expect (one row, `version_num`).
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/db/sqlite.h"

namespace orvek_core::db {

struct Migration {
  std::string_view version;
  std::string_view sql;
};

// Every migration, oldest first.
const std::vector<Migration>& migrations();
// The version the newest migration leaves.
std::string_view head_version();
// The version recorded in the file, or "" when none is.
std::string current_version(Connection& db);
// Brings the file up to the newest version; each migration runs in its own transaction. A file
// recorded at a version this program does not know is refused.
void migrate(Connection& db);

// CREATE TABLE text of the models as they are now (used to check the migrations against).
std::string models_schema_sql();

}  // namespace orvek_core::db
