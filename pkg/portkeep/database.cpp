/*
 * Reads the controller's SQLite database through one read-only connection and hands results back
 * as values or as error text. Opening registers a `regexp` function backed by a cache of compiled
 * RE2 patterns, then runs a small query to prove that the file is readable as a database. Each
 * later read prepares its own statement and finalises it before returning, since an open statement
 * keeps the connection from closing. After a successful close the reads fail with "database is
 * closed".
 */
#include "pkg/portkeep/database.h"

#include <re2/re2.h>

#include <map>

#include <fmt/format.h>

namespace pkg::portkeep {

namespace {

// The filter only selects nodes; the numbers in the tags are not extracted here. Serial and vnc
// tags count only with their key present, a pat tag needs none. The patterns are unanchored and
// ignore case, so "PAT:tcp:2022:22" matches and so does "myserial:2001". The two LEFT JOINs
// multiply: two serial and three network devices give six rows, while a node with neither still
// gives one row with NULL device columns.
constexpr std::string_view kRulesQuery =
    R"sql(SELECT node.id, node.label, lab.title, str_tags, sd.device_number, console_key, vnc_key, mac_address
FROM node
INNER JOIN node_deployment AS nd ON nd.node_id = node.id
INNER JOIN lab ON node.lab_id = lab.id
LEFT JOIN serial_device sd ON nd.id = sd.node_deployment_id
LEFT JOIN network_device AS ndev ON ndev.node_deployment_id = nd.id
WHERE (console_key IS NOT NULL AND regexp('(?i)serial:([\d]+)(:(\d))?', str_tags))
   OR (vnc_key IS NOT NULL AND regexp('(?i)vnc:([\d]+)', str_tags))
   OR regexp('(?i)pat:((tcp|udp):)?([\d]+):([\d]+)', str_tags)
ORDER BY node.id ASC)sql";

// Finalises a statement on every way out.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Keeps NULL apart from an empty string. The text is fetched before its byte count because
// fetching may convert the value and so change the count.
std::optional<std::string> optText(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

}  // namespace

// Compiled patterns by pattern text: the function runs once per row and the query names only
// three patterns, so each is compiled once for the life of the connection.
struct RulesDb::PatternCache {
  static constexpr std::size_t kMaxPatterns = 64;
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> patterns;

  // The cache owns the result, which stays valid only until a later miss clears a full cache; use
  // it before the next call. A pattern that fails to compile is cached too, so the caller must
  // check ok().
  const RE2* get(std::string_view text) {
    if (auto it = patterns.find(text); it != patterns.end()) return it->second.get();
    if (patterns.size() >= kMaxPatterns) patterns.clear();
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), o);
    return patterns.emplace(std::string(text), std::move(re)).first->second.get();
  }

  // regexp(pattern, text): whether the text contains a match. A NULL argument is no match.
  static void Regexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
      sqlite3_result_int(ctx, 0);
      return;
    }
    auto* self = static_cast<PatternCache*>(sqlite3_user_data(ctx));
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int plen = sqlite3_value_bytes(argv[0]);
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const int tlen = sqlite3_value_bytes(argv[1]);
    const RE2* re = self->get(std::string_view(p, static_cast<std::size_t>(plen)));
    // A bad pattern makes the running query fail with this text instead of matching nothing.
    // SQLite copies the message, so the local string may go.
    if (!re->ok()) {
      const std::string err = "regexp: " + re->error();
      sqlite3_result_error(ctx, err.c_str(), -1);
      return;
    }
    sqlite3_result_int(ctx, RE2::PartialMatch(re2::StringPiece(t, static_cast<std::size_t>(tlen)), *re) ? 1 : 0);
  }
};

std::string_view RulesQuery() { return kRulesQuery; }

// For example "/tmp/a?b#1%.db" becomes "file:/tmp/a%3fb%231%25.db?mode=ro&cache=shared".
std::string ReadOnlyUri(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out + "?mode=ro&cache=shared";
}

RulesDb::RulesDb(sqlite3* db, std::unique_ptr<PatternCache> cache) : db_(db), cache_(std::move(cache)) {}

// Closes in the body, before the members are destroyed, because the connection holds a raw pointer
// to the cache.
RulesDb::~RulesDb() { Close(); }

Result<std::unique_ptr<RulesDb>> RulesDb::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(ReadOnlyUri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that must be closed; its message belongs to it,
    // so it is copied first.
    std::string err = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Result<std::unique_ptr<RulesDb>>::Fail(err);
  }
  // The controller writes the file meanwhile; a moment's lock is waited out, not an error.
  sqlite3_busy_timeout(db, 5000);
  auto cache = std::make_unique<PatternCache>();
  if (sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, cache.get(),
                              &PatternCache::Regexp, nullptr, nullptr) != SQLITE_OK) {
    std::string err = sqlite3_errmsg(db);
    sqlite3_close(db);
    return Result<std::unique_ptr<RulesDb>>::Fail(err);
  }
  // From here the object owns the connection and an early return closes it. It is declared before
  // the statement so that the statement, destroyed first, is already finalised by then.
  std::unique_ptr<RulesDb> out(new RulesDb(db, std::move(cache)));
  // The ping: a file that is not a database opens fine and fails here.
  Stmt st;
  int r = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st.s, nullptr);
  if (r == SQLITE_OK) r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return Result<std::unique_ptr<RulesDb>>::Fail(sqlite3_errmsg(db));
  return out;
}

Result<std::optional<std::string>> RulesDb::VersionNum() {
  using R = Result<std::optional<std::string>>;
  if (db_ == nullptr) return R::Fail("database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT version_num FROM alembic_version LIMIT 1", -1, &st.s, nullptr) != SQLITE_OK) {
    return R::Fail(sqlite3_errmsg(db_));
  }
  const int rc = sqlite3_step(st.s);
  // No row gives an empty optional, whereas a row holding NULL gives an empty string.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return R::Fail(sqlite3_errmsg(db_));
  return std::optional<std::string>(optText(st.s, 0).value_or(""));
}

Result<std::vector<DbRule>> RulesDb::QueryRows(std::string_view sql) {
  using R = Result<std::vector<DbRule>>;
  if (db_ == nullptr) return R::Fail("database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr) != SQLITE_OK) {
    return R::Fail(sqlite3_errmsg(db_));
  }
  // Columns are resolved to fields once, before the first step, so the rows need no name
  // comparisons.
  enum Col { kNone, kTitle, kId, kLabel, kTags, kConsole, kVnc, kNumber, kMac };
  std::vector<Col> cols;
  for (int i = 0; i < sqlite3_column_count(st.s); ++i) {
    const char* raw = sqlite3_column_name(st.s, i);
    const std::string_view name = raw != nullptr ? raw : "";
    cols.push_back(name == "title"            ? kTitle
                   : name == "id"             ? kId
                   : name == "label"          ? kLabel
                   : name == "str_tags"       ? kTags
                   : name == "console_key"    ? kConsole
                   : name == "vnc_key"        ? kVnc
                   : name == "device_number"  ? kNumber
                   : name == "mac_address"    ? kMac
                                              : kNone);
  }
  std::vector<DbRule> rows;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    DbRule r;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const int c = static_cast<int>(i);
      switch (cols[i]) {
        case kTitle: r.LabTitle = optText(st.s, c).value_or(""); break;
        case kId: r.NodeID = optText(st.s, c).value_or(""); break;
        case kLabel: r.NodeLabel = optText(st.s, c).value_or(""); break;
        case kTags: r.NodeTags = optText(st.s, c).value_or(""); break;
        case kConsole: r.ConsoleKey = optText(st.s, c); break;
        case kVnc: r.VNCkey = optText(st.s, c); break;
        case kNumber:
          // sqlite3_column_int64 returns 0 for NULL, which would make a missing serial device look
          // like device number 0.
          if (sqlite3_column_type(st.s, c) != SQLITE_NULL) r.DeviceNumber = sqlite3_column_int64(st.s, c);
          break;
        case kMac: r.MAC = optText(st.s, c); break;
        case kNone: break;
      }
    }
    rows.push_back(std::move(r));
  }
  // An error part way, such as a lock that outlasts the busy timeout, discards the rows read so
  // far: the caller gets all of them or none.
  if (rc != SQLITE_DONE) return R::Fail(sqlite3_errmsg(db_));
  return rows;
}

std::string RulesDb::Close() {
  if (db_ == nullptr) return {};
  const int rc = sqlite3_close(db_);
  // With a statement still open SQLite refuses to close; db_ is kept, so Close can be called again
  // once the statement is finalised.
  if (rc != SQLITE_OK) return sqlite3_errmsg(db_);
  db_ = nullptr;
  return {};
}

}  // namespace pkg::portkeep
