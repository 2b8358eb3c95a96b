#include "orvek_core/db/graph.h"

#include <algorithm>
#include <set>

#include "orvek_core/db/migrations.h"
#include "orvek_core/db/session.h"

namespace orvek_core::db {

using models::RowBase;
using models::RowState;
using models::TableDesc;
using Internal = models::RowBase::Internal;

namespace {

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  out += name;
  out += '"';
  return out;
}

bool is_table(const RowBase& row, const TableDesc& t) { return &row.table() == &t; }

}  // namespace

Graph::Graph(const std::string& path, GraphOptions options)
    : path_(path), synchronous_full_(options.synchronous_full), db_(path) {
  sqlite3_busy_timeout(db_.get(), 5000);
  {
    Statement wal = db_.prepare("PRAGMA journal_mode=WAL");
    if (!wal.step() || wal.column_text(0) != "wal") {
      throw DbError("the database " + path + " cannot use write-ahead logging");
    }
  }
  db_.exec(options.synchronous_full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  db_.exec("PRAGMA foreign_keys=ON");
  migrate(db_);
  check_schema();

  const auto& tables = models::all_tables();
  stores_.resize(tables.size());
  sql_.resize(tables.size());
  insert_sql_.resize(tables.size());
  for (const TableDesc* t : tables) {
    std::string cols, params;
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      if (i != 0) {
        cols += ", ";
        params += ", ";
      }
      cols += sql_name(t->columns[i].name);
      params += "?" + std::to_string(i + 1);
    }
    TableSql& s = sql_[static_cast<std::size_t>(t->ordinal)];
    insert_sql_[static_cast<std::size_t>(t->ordinal)] =
        "INSERT INTO " + sql_name(t->name) + " (" + cols + ") VALUES (" + params + ")";
    s.insert = db_.prepare(insert_sql_[static_cast<std::size_t>(t->ordinal)]);
    s.remove = db_.prepare("DELETE FROM " + sql_name(t->name) + " WHERE id = ?1");
  }
  begin_ = db_.prepare("BEGIN IMMEDIATE");
  commit_ = db_.prepare("COMMIT");
  rollback_ = db_.prepare("ROLLBACK");
  load();
}

Graph::~Graph() {
  // Sessions that outlive the graph must not reach back into it.
  for (Session* s : sessions_) s->graph_ = nullptr;
  // Break the parent pointers before the rows go, children first.
  const auto& tables = models::all_tables();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    for (auto& row : stores_[static_cast<std::size_t>((*it)->ordinal)].rows) {
      if (!row) continue;
      for (const auto& c : row->table().columns) {
        if (c.drop_ref != nullptr) c.drop_ref(*row);
      }
      Internal::set_graph(*row, nullptr);
    }
  }
}

void Graph::check_schema() {
  for (const TableDesc* t : models::all_tables()) {
    std::set<std::string, std::less<>> have;
    Statement st = db_.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, t->name);
    while (st.step()) have.insert(st.column_text(0));
    for (const auto& c : t->columns) {
      if (have.find(c.name) == have.end()) {
        throw DbError("table " + t->name + " of the database has no column " + c.name);
      }
    }
  }
}

namespace {

// Children are mostly stored next to their siblings, so the parent found last is usually the one
// wanted again; the loader asks this before the identity map.
class LoadResolver final : public models::Resolver {
 public:
  explicit LoadResolver(const Graph& g) : graph_(g), last_(models::all_tables().size(), nullptr) {}
  RowBase* find(const TableDesc& table, std::string_view id) const override {
    RowBase*& last = last_[static_cast<std::size_t>(table.ordinal)];
    if (last != nullptr && last->id_view() == id) return last;
    RowBase* r = graph_.find(table, id);
    if (r != nullptr) last = r;
    return r;
  }

 private:
  const Graph& graph_;
  mutable std::vector<RowBase*> last_;
};

}  // namespace

void Graph::load() {
  LoadResolver resolver(*this);
  // Sizes first: the stores and indexes are reserved once, and every row of the load is placed in
  // one arena of about the right size.
  std::size_t arena_bytes = 0;
  for (const TableDesc* t : models::all_tables()) {
    Store& store = stores_[static_cast<std::size_t>(t->ordinal)];
    Statement max = db_.prepare("SELECT max(rowid) FROM " + sql_name(t->name));
    if (max.step() && !max.column_is_null(0)) {
      auto n = static_cast<std::size_t>(max.column_int(0));
      store.by_id.reserve(n);
      store.rows.reserve(n);
      if (t == &models::Link::static_table()) capture_index_.reserve(n);
      if (t == &models::UserToken::static_table()) token_index_.reserve(n);
      arena_bytes += n * t->row_bytes;
    }
  }
  auto arena = std::make_shared<models::RowArena>(arena_bytes);
  for (const TableDesc* t : models::all_tables()) {
    Store& store = stores_[static_cast<std::size_t>(t->ordinal)];
    std::vector<int> self_refs;
    std::string cols;
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      if (i != 0) cols += ", ";
      cols += sql_name(t->columns[i].name);
      if (t->columns[i].target == t) self_refs.push_back(static_cast<int>(i));
    }
    Statement st = db_.prepare("SELECT " + cols + " FROM " + sql_name(t->name) + " ORDER BY rowid");
    const int ncols = static_cast<int>(t->columns.size());
    // Per column: 0 plain, 1 key to a parent of another table (joined after the table is read),
    // 2 key into the same table (resolved after that).
    std::vector<std::uint8_t> kind(t->columns.size(), 0);
    std::vector<std::vector<RowBase*>> parents(t->columns.size());
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      const TableDesc* target = t->columns[i].target;
      if (target == nullptr) continue;
      kind[i] = target == t ? 2 : 1;
      if (kind[i] == 1) parents[i].reserve(store.rows.capacity());
    }
    while (st.step()) {
      std::shared_ptr<RowBase> row = t->make_in_arena(arena);
      for (int i = 0; i < ncols; ++i) {
        const auto ci = static_cast<std::size_t>(i);
        const models::ColumnDesc& c = t->columns[ci];
        if (kind[ci] == 0) {
          c.read(*row, st.get(), i, resolver);
        } else if (kind[ci] == 1) {
          parents[ci].push_back(c.load_ref(*row, st.get(), i, resolver));
        }
      }
      Internal::set_graph(*row, this);
      Internal::set_state(*row, RowState::persistent);
      Internal::set_stored(*row, true);
      store_insert(row);
      index_add(*row);
    }
    // Each parent's list takes its children in load order, sized once.
    for (std::size_t ci = 0; ci < t->columns.size(); ++ci) {
      if (kind[ci] != 1) continue;
      const models::ColumnDesc& c = t->columns[ci];
      Store& owners = stores_[static_cast<std::size_t>(c.target->ordinal)];
      std::vector<std::uint32_t> counts(owners.rows.size(), 0);
      for (RowBase* p : parents[ci]) {
        if (p != nullptr) ++counts[Internal::slot(*p)];
      }
      for (std::size_t j = 0; j < counts.size(); ++j) {
        if (counts[j] != 0) c.reserve_children(*owners.rows[j], counts[j]);
      }
      for (std::size_t k = 0; k < parents[ci].size(); ++k) {
        if (parents[ci][k] != nullptr) c.join_parent(*parents[ci][k], store.rows[k]);
      }
    }
    // A table whose rows point at rows of the same table: resolve once all of them exist.
    for (int c : self_refs) {
      Statement refs = db_.prepare("SELECT " + sql_name(t->columns[static_cast<std::size_t>(c)].name) + " FROM " +
                                   sql_name(t->name) + " ORDER BY rowid");
      for (const auto& row : store.rows) {
        if (!refs.step()) break;
        t->columns[static_cast<std::size_t>(c)].read(*row, refs.get(), 0, *this);
      }
    }
  }
}

std::size_t Graph::count(const TableDesc& table) const {
  return stores_[static_cast<std::size_t>(table.ordinal)].by_id.size();
}

RowBase* Graph::find(const TableDesc& table, std::string_view id) const {
  return stores_[static_cast<std::size_t>(table.ordinal)].by_id.find(id);
}

// ---- sessions -----------------------------------------------------------------------------------

Session& Graph::current() {
  if (sessions_.empty()) throw DbError("no open database session to take the change");
  return *sessions_.back();
}

// Every field change of a row asks for a session first, recorded or not (a row not yet stored
// keeps no undo).
void Graph::require_session() {
  ++changes_;
  (void)current();
}

void Graph::make_current(Session* s) {
  if (!sessions_.empty() && sessions_.back() == s) return;
  auto it = std::find(sessions_.begin(), sessions_.end(), s);
  if (it != sessions_.end()) sessions_.erase(it);
  sessions_.push_back(s);
}

void Graph::open_session(Session* s) { sessions_.push_back(s); }

void Graph::close_session(Session* s) {
  auto it = std::find(sessions_.begin(), sessions_.end(), s);
  if (it != sessions_.end()) sessions_.erase(it);
}

void Graph::replace_session(Session* from, Session* to) {
  std::replace(sessions_.begin(), sessions_.end(), from, to);
}

// ---- Tracker --------------------------------------------------------------------------------------

void Graph::record(RowBase& row, int column, std::function<void()> undo) {
  ++changes_;
  current().push_undo(&row, column, std::move(undo));
}

bool Graph::indexed(const RowBase& row) const {
  return Internal::graph(row) == this && row.row_state() != RowState::deleted;
}

void Graph::index_changing(RowBase& row) {
  if (indexed(row)) index_remove(row);
}

void Graph::index_changed(RowBase& row) {
  if (indexed(row)) index_add(row);
}

void Graph::cascade_add(const std::shared_ptr<RowBase>& row) { attach(row, current()); }

void Graph::orphaned(RowBase& row) { remove(row, current()); }

// ---- graph changes ------------------------------------------------------------------------------------

void Graph::store_insert(const std::shared_ptr<RowBase>& row) {
  Store& s = stores_[static_cast<std::size_t>(row->table().ordinal)];
  if (!s.by_id.insert(row.get())) throw DbError("a row of " + row->table().name + " with id " + row->id() + " already exists");
  Internal::set_slot(*row, s.rows.size());
  s.rows.push_back(row);
}

void Graph::store_erase(RowBase& row) {
  Store& s = stores_[static_cast<std::size_t>(row.table().ordinal)];
  s.by_id.erase(&row);
  // The slot stays as a hole (compacted after a commit when no undo log names slots any more),
  // so rows appended meanwhile by another session keep theirs.
  s.rows[Internal::slot(row)].reset();
  ++s.holes;
}

void Graph::index_add(RowBase& row) {
  if (is_table(row, models::Node::static_table())) {
    node_ids_.emplace(row.id_view(), static_cast<models::Node*>(&row));
  } else if (is_table(row, models::Link::static_table())) {
    auto* link = static_cast<models::Link*>(&row);
    if (!link->link_capture_key()) return;
    bool present = false;
    capture_index_.for_each(*link->link_capture_key(), [&](RowBase* r) {
      present = r == link;
      return !present;
    });
    if (!present) capture_index_.insert(link);
  } else if (is_table(row, models::UserToken::static_table())) {
    token_index_.insert(&row);
  }
}

void Graph::index_remove(RowBase& row) {
  if (is_table(row, models::Node::static_table())) {
    node_ids_.erase(row.id_view());
  } else if (is_table(row, models::Link::static_table())) {
    auto* link = static_cast<models::Link*>(&row);
    if (link->link_capture_key()) capture_index_.erase(link);
  } else if (is_table(row, models::UserToken::static_table())) {
    token_index_.erase(&row);
  }
}

void Graph::attach(const std::shared_ptr<RowBase>& row, Session& s) {
  if (Internal::graph(*row) == this) {
    if (row->row_state() == RowState::deleted) {
      throw DbError("a deleted row of " + row->table().name + " cannot be added again");
    }
    return;
  }
  if (Internal::graph(*row) != nullptr) throw DbError("the row belongs to another database");
  ++changes_;
  store_insert(row);  // refuses a second row with the same id before anything changes
  index_add(*row);
  Internal::set_graph(*row, this);
  Internal::set_state(*row, RowState::pending);
  if (s.private_) {
    private_rows_.emplace(row.get(), s.serial_);
    Internal::set_hidden(*row, true);
  }
  s.added_.push_back(row);
  s.push_undo(row.get(), -1, [this, row] {
    if (row->hidden()) unhide(*row);
    index_remove(*row);
    store_erase(*row);
    Internal::set_graph(*row, nullptr);
    Internal::set_state(*row, RowState::transient);
  });
  // New rows reachable from this one join with it.
  const TableDesc& t = row->table();
  for (const auto& c : t.columns) {
    if (c.get_ref == nullptr) continue;
    RowBase* target = c.get_ref(*row);
    if (target != nullptr && Internal::graph(*target) == nullptr) attach(target->shared_from_this(), s);
  }
  for (const auto& l : t.lists) {
    for (const auto& child : l.snapshot(*row)) {
      if (Internal::graph(*child) == nullptr) attach(child, s);
    }
  }
}

std::uint64_t Graph::private_to(const RowBase& row) const noexcept {
  if (!row.hidden()) return 0;
  auto it = private_rows_.find(&row);
  return it == private_rows_.end() ? 0 : it->second;
}

void Graph::unhide(RowBase& row) {
  private_rows_.erase(&row);
  Internal::set_hidden(row, false);
}

void Graph::check_reachable(const RowBase& row, const Session& s) const {
  if (!s.sees(row))
    throw RowBeingMade("the row of " + row.table().name + " with id " + row.id() +
                       " is still being made by another request");
}

void Graph::remove(RowBase& row, Session& s) {
  if (Internal::graph(row) != this) throw DbError("the row of " + row.table().name + " is not in the database");
  check_reachable(row, s);
  if (row.row_state() == RowState::deleted) return;
  ++changes_;
  std::shared_ptr<RowBase> keep = row.shared_from_this();
  const RowState before = row.row_state();
  s.push_undo(&row, -1, [this, keep, before] {
    Store& st = stores_[static_cast<std::size_t>(keep->table().ordinal)];
    st.by_id.insert(keep.get());
    st.rows[Internal::slot(*keep)] = keep;
    --st.holes;
    index_add(*keep);
    Internal::set_state(*keep, before);
  });
  index_remove(row);
  store_erase(row);
  Internal::set_state(row, RowState::deleted);
  if (row.stored()) s.deleted_.push_back(keep);

  const TableDesc& t = row.table();
  for (const auto& l : t.lists) {
    // Last child first: each one then leaves the end of its parents' lists (a lab's nodes,
    // interfaces and links are in the same order), which moves nothing, so a lab's removal
    // stays linear in its size.
    const auto children = l.snapshot(row);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const auto& child = *it;
      const auto& c = child->table().columns[static_cast<std::size_t>(l.child_column)];
      if (c.get_ref(*child) != &row) continue;
      check_reachable(*child, s);
      if (c.on_delete == models::OnDelete::cascade) {
        remove(*child, s);
      } else {
        c.set_ref(*child, nullptr);
      }
    }
  }
  for (const auto& c : t.columns) {
    if (c.unlink != nullptr) c.unlink(row);
  }
}

void Graph::compact() {
  for (const Session* s : sessions_) {
    if (!s->undo_.empty()) return;  // open undo logs still name slots
  }
  for (Store& s : stores_) {
    if (s.holes == 0 || s.holes * 4 < s.rows.size()) continue;
    std::vector<std::shared_ptr<RowBase>> rows;
    rows.reserve(s.rows.size() - s.holes);
    for (auto& r : s.rows) {
      if (!r) continue;
      Internal::set_slot(*r, rows.size());
      rows.push_back(std::move(r));
    }
    s.rows = std::move(rows);
    s.holes = 0;
  }
}

void Graph::release_cache() noexcept { sqlite3_db_release_memory(db_.get()); }

// ---- commit ---------------------------------------------------------------------------------------

Statement& Graph::update_statement(const TableDesc& t, std::uint64_t mask) {
  TableSql& s = sql_[static_cast<std::size_t>(t.ordinal)];
  auto it = s.updates.find(mask);
  if (it != s.updates.end()) return it->second;
  std::string sql = "UPDATE " + sql_name(t.name) + " SET ";
  int n = 0;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if ((mask & (std::uint64_t{1} << i)) == 0) continue;
    if (n != 0) sql += ", ";
    ++n;
    sql += sql_name(t.columns[i].name) + " = ?" + std::to_string(n);
  }
  sql += " WHERE id = ?" + std::to_string(n + 1);
  return s.updates.emplace(mask, db_.prepare(sql)).first->second;
}

void Graph::step_control(Statement& st) {
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) {
    sqlite3_reset(st.get());
    return;
  }
  // The same error as the text form of the statement gives.
  std::string msg = sqlite3_errmsg(db_.get());
  sqlite3_reset(st.get());
  throw DbError("exec: " + msg, rc);
}

void Graph::write(Session& s) {
  // Deletes first, then updates, then inserts: a row that replaces a deleted one (a node's new
  // placement) may carry the same unique key. Foreign keys are checked at COMMIT.
  for (const auto& row : s.deleted_) {
    Statement& st = sql_[static_cast<std::size_t>(row->table().ordinal)].remove;
    st.bind(1, row->id());
    st.run();
    st.reset();
  }
  for (const auto& row : s.dirty_rows_) {
    if (!row->stored() || row->row_state() != RowState::persistent) continue;
    const TableDesc& t = row->table();
    const std::uint64_t mask = s.dirty_.at(row.get());
    if (mask == 0) continue;  // every change of the row was expired
    Statement& st = update_statement(t, mask);
    int n = 0;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      if ((mask & (std::uint64_t{1} << i)) != 0) t.columns[i].bind(*row, st.get(), ++n);
    }
    st.bind(n + 1, row->id());
    st.run();
    st.reset();
  }
  for (const auto& row : s.added_) {
    if (row->row_state() != RowState::pending || Internal::graph(*row) != this) continue;
    const TableDesc& t = row->table();
    Statement& st = sql_[static_cast<std::size_t>(t.ordinal)].insert;
    for (std::size_t i = 0; i < t.columns.size(); ++i) t.columns[i].bind(*row, st.get(), static_cast<int>(i + 1));
    st.run();
    st.reset();
  }
}

void Graph::write_inserts_elsewhere(const std::vector<std::shared_ptr<RowBase>>& rows) {
  std::lock_guard lock(elsewhere_mu_);
  if (!elsewhere_db_) {
    auto db = std::make_unique<Connection>(path_);
    sqlite3_busy_timeout(db->get(), 5000);
    db->exec(synchronous_full_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA foreign_keys=ON");
    elsewhere_insert_.resize(insert_sql_.size());
    elsewhere_db_ = std::move(db);
  }
  Connection& db = *elsewhere_db_;
  db.exec("BEGIN IMMEDIATE");
  try {
    for (const auto& row : rows) {
      const TableDesc& t = row->table();
      Statement& st = elsewhere_insert_[static_cast<std::size_t>(t.ordinal)];
      if (!st) st = db.prepare(insert_sql_[static_cast<std::size_t>(t.ordinal)]);
      for (std::size_t i = 0; i < t.columns.size(); ++i) t.columns[i].bind(*row, st.get(), static_cast<int>(i + 1));
      try {
        st.run();
      } catch (...) {
        st.reset();
        throw;
      }
      st.reset();
    }
    db.exec("COMMIT");
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (const DbError&) {
      // No transaction left to roll back (SQLite ended it with the failure).
    }
    throw;
  }
}

}  // namespace orvek_core::db
