/*
 * Wraps SQLite handles in owning objects and turns failing result codes into DbError exceptions. A
 * Connection owns the database handle and prepares Statements on it; a Statement is bound, stepped
 * and read, and needs a reset before new values are bound for another run. Prepare, bind and step
 * report failures through throw_error, while opening and exec build their own messages.
 */
#include "orvek_core/db/sqlite.h"

#include <string>

namespace orvek_core::db {

void throw_error(sqlite3* db, int rc, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  // With a handle the text describes the latest failure on that connection, so no other call on it
  // may come in between.
  msg += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(msg, rc);
}

Statement::Statement(sqlite3* db, std::string_view sql) {
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_error(db, rc, "prepare");
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need only stay valid during this
  // call.
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_error(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw_error(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw_error(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Ends the failed run so the statement can be used again; the connection still reports the same
  // error afterwards.
  sqlite3_reset(stmt_);
  throw_error(db, rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is asked for after the text, so it measures the UTF-8 form. NULL and empty text
  // both give an empty string; column_is_null tells them apart.
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Connection::Connection(const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + path;
    sqlite3* db = db_;
    db_ = nullptr;
    DbError err(msg + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), rc);
    // A failed open can still leave a handle, and no destructor runs when a constructor throws. It
    // is closed here, once err holds its message.
    sqlite3_close_v2(db);
    throw err;
  }
  // Later errors carry the detailed code, for example 2067 for a unique constraint instead of the
  // general 19.
  sqlite3_extended_result_codes(db_, 1);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError("exec: " + msg, rc);
  }
}

bool Connection::table_exists(std::string_view name) const {
  Statement st(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, name);
  return st.step();
}

}  // namespace orvek_core::db
