#pragma once
// A thin RAII layer over the SQLite C API. Values always travel as bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvek_core::db {

// A failure of the database or of its use.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& what, int code = SQLITE_ERROR)
      : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A single-row query matched more than one row.
class MultipleResultsFound : public DbError {
 public:
  using DbError::DbError;
};

// A change reached a row that another session is still making privately (see
// Session::keep_new_rows_private): it is not there for anyone else yet.
class RowBeingMade : public DbError {
 public:
  using DbError::DbError;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // Steps once: true when a row is available, false when done.
  bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  void reset() noexcept;

  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string column_text(int i) const;
  bool column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  // Opens (and creates) the file read-write, single-threaded use.
  explicit Connection(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const noexcept { return db_; }
  // Runs SQL text without parameters (schema, pragmas, transaction control).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) const { return Statement(db_, sql); }
  bool table_exists(std::string_view name) const;

 private:
  sqlite3* db_ = nullptr;
};

[[noreturn]] void throw_error(sqlite3* db, int rc, std::string_view context);

}  // namespace orvek_core::db
