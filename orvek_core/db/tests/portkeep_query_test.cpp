// The rules query that portkeep runs on the controller's file, unchanged, against our schema.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "orvek_core/db/migrations.h"
#include "orvek_core/db/tests/fixture.h"
#include "pkg/portkeep/database.h"

namespace orvek_core::db::testing {
namespace {

// regexp(pattern, text): true when the text contains a match; a leading "(?i)" makes the
// pattern case-insensitive.
void regexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite turns "text REGEXP pattern" into regexp(pattern, text), hence the pattern in argv[0].
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (p == nullptr || t == nullptr) {
    // A NULL argument counts as no match, so the result is 0 and not NULL.
    sqlite3_result_int(ctx, 0);
    return;
  }
  std::string pattern = p;
  auto flags = std::regex::ECMAScript;
  // The ECMAScript grammar of std::regex has no inline "(?i)", so the four characters are cut off
  // and become a flag. "(?i)vnc" turns into "vnc" with icase and finds "VNC:5901". The marker is
  // recognised only at the very start.
  if (pattern.rfind("(?i)", 0) == 0) {
    pattern.erase(0, 4);
    flags |= std::regex::icase;
  }
  sqlite3_result_int(ctx, std::regex_search(t, std::regex(pattern, flags)) ? 1 : 0);
}

// The query as portkeep sends it.
const std::string kRulesQuery(pkg::portkeep::RulesQuery());

using Row = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::int64_t>,
                       std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;

// Gives the node a bare deployment, with no keys and no serial or network devices. It is returned
// so that a caller can add just what its case needs.
std::shared_ptr<m::NodeDeployment> deploy(const std::shared_ptr<m::Node>& n, const std::shared_ptr<m::ComputeHost>& c) {
  auto d = m::make<m::NodeDeployment>();
  d->set_compute(c);
  n->set_deployment(d);
  return d;
}

// Stores five nodes that differ in tags, deployment and devices, then runs the query over a
// separate raw connection. Only n1 and vnc_only should come back: n1 twice, once for each network
// device, and vnc_only once.
TEST(PortkeepQuery, RunsUnchangedAndReturnsTheTaggedDeployedNodes) {
  TempDir dir;
  const std::string path = dir.file("controller.db");
  SmallLab l;
  std::shared_ptr<m::Node> vnc_only, untagged, console_tag_without_console;
  {
    DbHandler h(path);
    Session s = h.db_session_cls()();
    l = build_small_lab(s, "1");  // n1: tags core,serial:2001,pat:2222:22; 1 serial, 2 network devices
    auto second = m::make<m::NetworkDevice>();
    vnc_only = m::make<m::Node>();
    vnc_only->set_label("desk");
    // Set as raw text in upper case; the expected row has it unchanged.
    vnc_only->set_str_tags("VNC:5901");
    vnc_only->set_lab(l.lab);
    auto d = deploy(vnc_only, l.compute);
    d->set_vnc_key("vnc-desk");
    untagged = m::make<m::Node>();
    untagged->set_tags({"core"});
    untagged->set_lab(l.lab);
    // Has a VNC key but only the tag "core", so it must be left out: a key without a matching tag
    // is not enough.
    deploy(untagged, l.compute)->set_vnc_key("vnc-untagged");
    console_tag_without_console = m::make<m::Node>();
    // The opposite case: the tag asks for a console, but the deployment has no serial device, so
    // no row is expected.
    console_tag_without_console->set_tags({"serial:2002"});
    console_tag_without_console->set_lab(l.lab);
    deploy(console_tag_without_console, l.compute);
    l.n2->set_tags({"pat:2000:20"});  // not deployed: never seen
    s.commit();
  }

  // Opened as portkeep opens it: read-only, shared cache, beside the controller's own connection.
  DbHandler writer(path);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI is needed for the "file:" prefix and the options after the question mark to be
  // read as such and not as part of a file name.
  ASSERT_EQ(sqlite3_open_v2(("file:" + path + "?cache=shared&mode=ro").c_str(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  Connection guard;
  // Functions belong to one connection and are looked up while a statement is prepared, so this
  // has to come before the rules query.
  ASSERT_EQ(sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, regexp, nullptr,
                                    nullptr),
            SQLITE_OK);
  {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version_num FROM alembic_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Copied into a string at once, because the column's memory is gone after finalize.
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(sscanf(v.c_str(), "%d.%d.%d", &a, &b, &c), 3);
    // Compared as numbers, part by part: 2.10.0 passes because 10 is greater than 5, while as text
    // "2.10.0" would sort before "2.5.5".
    EXPECT_GE(std::make_tuple(a, b, c), std::make_tuple(2, 5, 5));
  }

  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, kRulesQuery.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<Row> got;
  // Keeps NULL apart from empty text. The first four columns are dereferenced without a check
  // below, so they must not be NULL.
  auto opt_text = [&](int i) -> std::optional<std::string> {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
  };
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::optional<std::int64_t> number;
    if (sqlite3_column_type(st, 4) != SQLITE_NULL) number = sqlite3_column_int64(st, 4);
    got.emplace_back(*opt_text(0), *opt_text(1), *opt_text(2), *opt_text(3), number, opt_text(5), opt_text(6),
                     opt_text(7));
  }
  // The loop stops on any code other than a row, so this tells a finished query from one that
  // failed midway.
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);

  const std::string tags1 = "core,serial:2001,pat:2222:22";
  // The fifth value is the serial device's number, 0 for n1 in both rows. vnc_only has neither
  // serial nor network devices, so those columns are NULL, yet the node still gets its row.
  std::vector<Row> want = {
      Row{l.n1->id(), "r1", "Lab1", tags1, 0, "con-1", "vnc-1", "52:54:00:00:00:01"},
      Row{l.n1->id(), "r1", "Lab1", tags1, 0, "con-1", "vnc-1", std::nullopt},
      Row{vnc_only->id(), "desk", "Lab1", "VNC:5901", std::nullopt, std::nullopt, "vnc-desk", std::nullopt},
  };
  std::stable_sort(want.begin(), want.end(), [](const Row& a, const Row& b) { return std::get<0>(a) < std::get<0>(b); });
  // Rows of one node come in the database's order; compare them as a set per node.
  auto sorted = [](std::vector<Row> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(want));
  // Sorting both sides hid the order of the result, so it is checked here: node ids must never
  // decrease from one row to the next.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(std::get<0>(got[i - 1]), std::get<0>(got[i]));
}

}  // namespace
}  // namespace orvek_core::db::testing
