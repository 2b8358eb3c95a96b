#pragma once
// The one in-memory object graph of the controller database.
//
// The graph opens the SQLite file (WAL), brings its schema up to date, loads every row as an
// object and keeps them in an identity map: one object per stored row, found by id. Sessions
// (session.h) change the graph directly, so every query sees every pending add and delete at
// once; each session keeps the undo log of its own changes, and a commit writes exactly what the
// session changed in one SQLite transaction.
//
// Field changes belong to the current session: the open session used last (made, queried or
// changed through). The controller runs on one event loop; a coroutine that shares the graph with
// another open session across a suspension point should touch its own session (any call on it)
// before changing rows again.
//
// Single-threaded: no locks; one graph per process and file.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvek_core/db/id_index.h"
#include "orvek_core/db/sqlite.h"
#include "orvek_core/models/models.h"

namespace orvek_core::db {

class Session;

struct GraphOptions {
  // FULL makes every commit durable across a power loss; NORMAL keeps the file consistent after
  // a crash of the process or machine but may lose the last commits on power loss.
  bool synchronous_full = true;
};

class Graph final : public models::Tracker, public models::Resolver {
 public:
  explicit Graph(const std::string& path, GraphOptions options = {});
  ~Graph() override;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // The connection, for readers that need plain SQL (tests, diagnostics).
  Connection& connection() noexcept { return db_; }
  const std::string& path() const noexcept { return path_; }

  // The session that field changes go to now (see above); null when none is open.
  Session* current_session() noexcept { return sessions_.empty() ? nullptr : sessions_.back(); }

  // One SQLite transaction inserting `rows` (new rows that nobody but their session can reach,
  // and that nobody changes meanwhile), on a second connection of the graph's own, so that it
  // may run on another thread while the loop goes on (Session::write_elsewhere). Reads only
  // the rows' fields and the ids of the rows they point at; writes nothing in memory. One such
  // write at a time (a lock orders them); the loop's own commits wait for it in SQLite's busy
  // handler.
  void write_inserts_elsewhere(const std::vector<std::shared_ptr<models::RowBase>>& rows);

  // Number of live rows of a table in the graph.
  std::size_t count(const models::TableDesc& table) const;

  // Grows with every change of a row, by any session, and with every undo of one: whoever keeps
  // something made from rows knows it is still current while the figure stands.
  std::uint64_t changes() const noexcept { return changes_; }

  // ---- models::Tracker / models::Resolver
  void record(models::RowBase& row, int column, std::function<void()> undo) override;
  void index_changing(models::RowBase& row) override;
  void index_changed(models::RowBase& row) override;
  void cascade_add(const std::shared_ptr<models::RowBase>& row) override;
  void orphaned(models::RowBase& row) override;
  void require_session() override;
  models::RowBase* find(const models::TableDesc& table, std::string_view id) const override;

 private:
  friend class Session;

  struct Store {
    IdIndex by_id;
    std::vector<std::shared_ptr<models::RowBase>> rows;  // load/insert order; null = removed
    std::size_t holes = 0;
  };
  struct TableSql {
    Statement insert;
    Statement remove;
    std::unordered_map<std::uint64_t, Statement> updates;  // by dirty column mask
  };

  void load();
  bool indexed(const models::RowBase& row) const;
  void check_schema();
  Session& current();
  void make_current(Session* s);
  void open_session(Session* s);
  void close_session(Session* s);
  void replace_session(Session* from, Session* to);

  // Graph changes, each with its undo in `s`.
  void attach(const std::shared_ptr<models::RowBase>& row, Session& s);
  void remove(models::RowBase& row, Session& s);
  // The serial of the session that keeps `row` private; 0 for a row every session sees.
  std::uint64_t private_to(const models::RowBase& row) const noexcept;
  void unhide(models::RowBase& row);
  // Throws RowBeingMade when `row` is another session's private row.
  void check_reachable(const models::RowBase& row, const Session& s) const;
  void store_insert(const std::shared_ptr<models::RowBase>& row);
  void store_erase(models::RowBase& row);
  void index_add(models::RowBase& row);
  void index_remove(models::RowBase& row);
  void compact();
  // A commit that removed this many rows (a big lab) leaves the page cache full of the pages
  // those rows were on, now free: the cache is given back rather than kept until other pages
  // push them out, which in an idle controller is never. The next writes read what they need.
  static constexpr std::size_t kRemovalReleasesCache = 1000;
  void release_cache() noexcept;

  void write(Session& s);  // the SQL of a commit, inside its transaction
  // Transaction control of a commit, prepared once: a lab-wide operation commits once per node.
  void begin_transaction() { step_control(begin_); }
  void commit_transaction() { step_control(commit_); }
  void rollback_transaction() { step_control(rollback_); }
  void step_control(Statement& st);
  Statement& update_statement(const models::TableDesc& t, std::uint64_t mask);

  std::string path_;
  bool synchronous_full_;
  Connection db_;
  std::vector<Store> stores_;
  std::vector<TableSql> sql_;
  Statement begin_, commit_, rollback_;
  // Keys are views of the links' own capture key fields; a link leaves the index before its key
  // changes and joins it again after.
  CaptureKeyIndex capture_index_;
  // Every authenticated request looks its token up here: the cost stays flat however many tokens
  // are live.
  TokenHashIndex token_index_;
  std::map<std::string_view, models::Node*, std::less<>> node_ids_;  // ordered: prefix lookups
  std::vector<Session*> sessions_;  // open sessions; the last one is current
  // Rows a session keeps private, by its serial (which survives a move of the session).
  std::unordered_map<const models::RowBase*, std::uint64_t> private_rows_;
  // The second connection and its inserts by table ordinal, made at first use: all three used
  // only under elsewhere_mu_, on whichever thread writes.
  std::mutex elsewhere_mu_;
  std::unique_ptr<Connection> elsewhere_db_;
  std::vector<Statement> elsewhere_insert_;
  std::vector<std::string> insert_sql_;  // by table ordinal; fixed after construction
  std::uint64_t changes_ = 0;
};

}  // namespace orvek_core::db
