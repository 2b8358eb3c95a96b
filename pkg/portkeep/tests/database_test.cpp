/*
 * Exercises how portkeep opens the controller's SQLite file, judges its schema version and reads
 * rule rows, using real files in temporary directories. The version tests build a small file by
 * hand and send it through checkVersionOf, where an error from opening or from the version query
 * comes back as one Status. The read-only tests let a LabDb write through the controller's own
 * sessions and open the same path again with RulesDb::Open, so writer and reader are separate
 * connections to one file.
 */
#include "pkg/portkeep/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "pkg/portkeep/portkeep.h"
#include "pkg/portkeep/tests/lab_db.h"

namespace pkg::portkeep {
namespace {

using ::testing::HasSubstr;
using testing::EventLog;
using testing::LabDb;
using testing::TempDir;

// A file with only the version table, holding `version` (none: the table is empty).
void writeVersionFile(const std::string& path, const std::optional<std::string>& version) {
  // The ASSERT macros return from this helper alone, so it has to be void, and a caller carries on
  // after a failure here.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  if (version) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO alembic_version VALUES (?1)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, version->c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    // Finalizing comes before the close because sqlite3_close refuses with SQLITE_BUSY while a
    // statement is outstanding.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// A failed open is returned as it is, so the version query runs only on a file that opened. The
// Portkeep is local: every call opens the file afresh, while the events gather in the caller's
// log.
Status checkVersionOf(const std::string& path, EventLog& events) {
  Config cfg;
  cfg.DBpath = path;
  Portkeep pk(cfg, "portkeep", events.log());
  if (auto s = pk.openDatabase(); !s.ok()) return s;
  return pk.checkDbVersion();
}

TEST(SchemaVersion, Table) {
  struct Case {
    std::optional<std::string> version;
    std::string error;  // "" : accepted
  };
  // A leading v and a left-out patch number are accepted, so 2.6 passes as above 2.5.5. 2.7.0-rc1
  // is refused as a pre-release although its numbers are higher. Text that is no version and an
  // empty table have errors of their own.
  const std::vector<Case> cases = {
      {"2.5.4", "db not compatible, want >=2.5.5, got 2.5.4"},
      {"2.5.5", ""},
      {"2.6", ""},
      {"v2.5.5", ""},
      {"2.8.0", ""},
      {"2.7.0-rc1", "db not compatible, want >=2.5.5, got 2.7.0-rc1"},
      {"head", "invalid semantic version"},
      {std::nullopt, "could not read db version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("(no row)"));
    // Each case needs a fresh directory, since CREATE TABLE would fail on a file that already has
    // the table.
    TempDir dir;
    writeVersionFile(dir.file("c.db"), c.version);
    EventLog events;
    const Status s = checkVersionOf(dir.file("c.db"), events);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
  }
}

TEST(SchemaVersion, UnusableFilesFailWithTheDriversText) {
  TempDir dir;
  EventLog events;
  // No version table: the query fails and is logged.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("empty.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Status s = checkVersionOf(dir.file("empty.db"), events);
  EXPECT_EQ(s.error(), "no such table: alembic_version");
  ASSERT_EQ(events.with("db version query").size(), 1u);
  EXPECT_EQ(events.with("db version query")[0]["error"], "no such table: alembic_version");
  EXPECT_EQ(events.with("db version query")[0]["level"], "error");

  s = checkVersionOf(dir.file("missing.db"), events);
  EXPECT_EQ(s.error(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));  // read-only: never created

  std::ofstream(dir.file("text.db")) << "not a database at all, just some text that is long enough\n";
  s = checkVersionOf(dir.file("text.db"), events);
  EXPECT_EQ(s.error(), "file is not a database");

  // A file name with URI characters stays a file name.
  const std::string odd = dir.file("odd?mode=rw#%41.db");
  // Put into a URI unescaped, this name would break up: the ? starts a query, the # a fragment,
  // and %41 decodes to A, so another file would be looked for.
  writeVersionFile(odd, "2.8.0");
  EXPECT_TRUE(checkVersionOf(odd, events).ok());
}

TEST(ReadOnlyDatabase, RegexpFunction) {
  LabDb lab;
  auto db = RulesDb::Open(lab.path());
  ASSERT_TRUE(db.ok()) << db.error();
  struct Case {
    const char* pattern;  // null: SQL NULL
    const char* text;
    int want;  // 1, 0, or -1 for an error
  };
  // In the first row (?i) lets serial match SERIAL, the digits take 2001, and the optional second
  // group may be absent. With serial:x no digit follows, so the result is 0. A NULL on either side
  // also gives 0, not NULL or an error.
  const std::vector<Case> cases = {
      {R"((?i)serial:([\d]+)(:(\d))?)", "core,SERIAL:2001", 1},
      {R"((?i)serial:([\d]+)(:(\d))?)", "core,serial:x", 0},
      {R"((?i)pat:((tcp|udp):)?([\d]+):([\d]+))", "x, Pat:Udp:5353:53", 1},  // a search, not anchored
      {R"(pat:\d+)", "PAT:22", 0},                                          // case counts without (?i)
      {R"((?i)vnc:([\d]+))", nullptr, 0},
      {nullptr, "vnc:5901", 0},
      {"(unclosed", "x", -1},
  };
  for (const auto& c : cases) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.value()->handle(), "SELECT regexp(?1, ?2)", -1, &st, nullptr), SQLITE_OK);
    // A parameter left unbound is NULL to SQLite, which is how the null cases arrive.
    // SQLITE_STATIC makes no copy, which suits literals that outlive the statement.
    if (c.pattern) sqlite3_bind_text(st, 1, c.pattern, -1, SQLITE_STATIC);
    if (c.text) sqlite3_bind_text(st, 2, c.text, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    // The pattern is a bound value, so a malformed one shows up when the statement is stepped, not
    // when it is prepared.
    if (c.want < 0) {
      EXPECT_EQ(rc, SQLITE_ERROR) << c.pattern;
      EXPECT_THAT(sqlite3_errmsg(db.value()->handle()), HasSubstr("regexp: missing )"));
    } else {
      ASSERT_EQ(rc, SQLITE_ROW) << sqlite3_errmsg(db.value()->handle());
      EXPECT_EQ(sqlite3_column_int(st, 0), c.want) << (c.pattern ? c.pattern : "NULL") << " / "
                                                   << (c.text ? c.text : "NULL");
    }
    sqlite3_finalize(st);
  }
}

TEST(ReadOnlyDatabase, NeverWritesAndSeesTheControllersCommits) {
  LabDb lab;
  lab.Add({.label = "r1", .tags = "pat:2222:22", .macs = {"52:54:00:00:01:01"}});
  auto opened = RulesDb::Open(lab.path());
  ASSERT_TRUE(opened.ok()) << opened.error();
  RulesDb& db = *opened.value();
  EXPECT_NE(sqlite3_exec(db.handle(), "DELETE FROM node", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_THAT(sqlite3_errmsg(db.handle()), HasSubstr("readonly"));

  // A statement held open on portkeep's connection does not hold up the controller's commit.
  sqlite3_stmt* held = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "SELECT id FROM node", -1, &held, nullptr), SQLITE_OK);
  // Stopping at a row keeps the read open. With a rollback journal that shared lock would block
  // the writer's commit, so the statement is finalized only after Add has committed.
  ASSERT_EQ(sqlite3_step(held), SQLITE_ROW);
  auto second = lab.Add({.label = "r2", .tags = "pat:2223:22", .macs = {"52:54:00:00:01:02"}});
  sqlite3_finalize(held);

  auto rows = db.QueryRules();
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::vector<std::string> labels;
  for (const auto& r : rows.value()) labels.push_back(r.NodeLabel);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"r1", "r2"}));

  const auto& r2 = *std::find_if(rows.value().begin(), rows.value().end(),
                                 [](const DbRule& r) { return r.NodeLabel == "r2"; });
  EXPECT_EQ(r2.NodeID, second.node->id());
  EXPECT_EQ(r2.LabTitle, "Lab");
  EXPECT_EQ(r2.NodeTags, "pat:2223:22");
  EXPECT_EQ(r2.MAC, "52:54:00:00:01:02");
  // r2 was added without serial devices or a screen, and such a node still yields a row, with
  // these fields unset.
  EXPECT_FALSE(r2.ConsoleKey.has_value());
  EXPECT_FALSE(r2.DeviceNumber.has_value());
  EXPECT_FALSE(r2.VNCkey.has_value());
  EXPECT_EQ(db.Close(), "");
  EXPECT_FALSE(db.QueryRules().ok());
}

}  // namespace
}  // namespace pkg::portkeep
