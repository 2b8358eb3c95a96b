/*
 * Tracks what one unit of work changes in the shared in-memory graph, so that it can be written as
 * a whole or taken back. Most operations first make the session current through touch(), then let
 * the graph do the work; the graph, a friend, records undo steps and added and deleted rows here.
 * commit() writes them in one transaction and finish_commit() settles row states, while rollback()
 * replays the undo steps backwards. Both end in clear() and then run their own hooks.
 */
#include "orvek_core/db/session.h"

#include <algorithm>

namespace orvek_core::db {

using models::RowBase;
using models::RowState;
using Internal = models::RowBase::Internal;

namespace {
// Starts at 1 and never repeats, so a private row is matched to its session by number, even after
// that session has moved.
std::uint64_t next_serial() {
  static std::uint64_t last = 0;
  return ++last;
}
}  // namespace

Session::Session(Graph& graph) : graph_(&graph), serial_(next_serial()) { graph_->open_session(this); }

Session::Session(Session&& other) noexcept
    : graph_(other.graph_),
      undo_(std::move(other.undo_)),
      added_(std::move(other.added_)),
      deleted_(std::move(other.deleted_)),
      dirty_rows_(std::move(other.dirty_rows_)),
      dirty_(std::move(other.dirty_)),
      rollback_hooks_(std::move(other.rollback_hooks_)),
      commit_hooks_(std::move(other.commit_hooks_)),
      serial_(other.serial_),
      private_(other.private_) {
  // A null graph_ marks the source as spent: its destructor does nothing and touch() on it throws.
  // The graph then swaps the old address for the new one.
  other.graph_ = nullptr;
  if (graph_ != nullptr) graph_->replace_session(&other, this);
}

// Rolls back before leaving the graph, because rollback hooks may still use this session.
Session::~Session() {
  if (graph_ == nullptr) return;
  rollback();
  graph_->close_session(this);
}

void Session::touch() {
  if (graph_ == nullptr) throw DbError("the database session is no longer usable");
  graph_->make_current(this);
}

const std::vector<std::shared_ptr<RowBase>>& Session::rows(const models::TableDesc& t) const {
  return graph_->stores_[static_cast<std::size_t>(t.ordinal)].rows;
}

// A column of -1 records an undo step without marking a field dirty. Otherwise the column becomes
// a bit in the row's mask, so it must be below 64: changing columns 0 and 3 gives 1 | 8 = 9. The
// shared pointer taken on the first change keeps the row alive while dirty_ holds its bare
// address.
void Session::push_undo(RowBase* row, int column, std::function<void()> undo) {
  undo_.push_back(Undo{row, column, std::move(undo)});
  if (column < 0) return;
  auto [it, fresh] = dirty_.emplace(row, 0);
  it->second |= std::uint64_t{1} << column;
  if (fresh) dirty_rows_.push_back(row->shared_from_this());
}

// Forgets the undo steps without running them, and ends privacy. The hooks are left out because
// commit and rollback each keep a different set.
void Session::clear() {
  private_ = false;
  undo_.clear();
  added_.clear();
  deleted_.clear();
  dirty_rows_.clear();
  dirty_.clear();
}

void Session::add_row(const std::shared_ptr<RowBase>& row) {
  touch();
  graph_->attach(row, *this);
}

void Session::delete_(RowBase& row) {
  touch();
  graph_->remove(row, *this);
}

std::shared_ptr<RowBase> Session::merge_row(const std::shared_ptr<RowBase>& row) {
  touch();
  RowBase* existing = graph_->find(row->table(), row->id());
  if (existing != nullptr) graph_->check_reachable(*existing, *this);
  if (existing == nullptr) {
    graph_->attach(row, *this);
    return row;
  }
  // Merging a row that is already the graph's own would only copy it onto itself.
  if (existing == row.get()) return row;
  for (const auto& c : row->table().columns) {
    // A relationship the given row does not name keeps its current target.
    if (c.get_ref != nullptr && c.get_ref(*row) == nullptr) continue;
    c.copy(*existing, *row, *graph_);
  }
  return existing->shared_from_this();
}

void Session::expire(RowBase& row, std::initializer_list<std::string_view> attributes) {
  touch();
  const auto& t = row.table();
  std::vector<int> columns;
  if (attributes.size() == 0) {
    for (std::size_t i = 0; i < t.columns.size(); ++i) columns.push_back(static_cast<int>(i));
  }
  for (std::string_view a : attributes) {
    bool list = std::any_of(t.lists.begin(), t.lists.end(), [&](const auto& l) { return l.name == a; });
    if (list) continue;
    columns.push_back(t.index(a));
  }
  for (int c : columns) {
    // Foreign keys follow their relationships, which are always current.
    const auto& col = t.columns[static_cast<std::size_t>(c)];
    if (col.set_ref != nullptr) continue;
    // Goes from newest to oldest, so a field set from 1 to 2 to 5 passes through 2 and ends at 1.
    // Counting by index keeps the position valid across the erase.
    for (auto it = undo_.size(); it-- > 0;) {
      if (undo_[it].row == &row && undo_[it].column == c) {
        ++graph_->changes_;
        undo_[it].undo();
        undo_.erase(undo_.begin() + static_cast<std::ptrdiff_t>(it));
      }
    }
    auto d = dirty_.find(&row);
    // Clears just this column's bit: a mask of 6 without column 2 becomes 2. The row stays in
    // dirty_rows_ even when its mask reaches 0.
    if (d != dirty_.end()) d->second &= ~(std::uint64_t{1} << c);
  }
}

void Session::commit() {
  touch();
  graph_->begin_transaction();
  try {
    graph_->write(*this);
    graph_->commit_transaction();
  } catch (...) {
    // The transaction's own failure must not hide the error that caused it. The undo steps are
    // still held, so the caller can roll the session back.
    try {
      graph_->rollback_transaction();
    } catch (...) {
    }
    throw;
  }
  // Outside the try, since the file is already committed and must not be rolled back if something
  // here throws.
  finish_commit();
}

std::function<void()> Session::write_elsewhere() {
  touch();
  if (!private_ || !deleted_.empty() || !dirty_rows_.empty()) return {};
  std::vector<std::shared_ptr<RowBase>> rows;
  rows.reserve(added_.size());
  for (const auto& row : added_) {
    // A row added and then deleted before the commit has nothing to insert.
    if (row->row_state() != RowState::pending || Internal::graph(*row) != graph_) continue;
    // A row others can reach may change while the work reads it.
    if (!row->hidden()) return {};
    rows.push_back(row);
  }
  // The ids of the rows they point at are made text here: on the other thread id() only reads.
  for (const auto& row : rows) {
    for (const auto& c : row->table().columns) {
      if (c.get_ref == nullptr) continue;
      if (const RowBase* target = c.get_ref(*row)) (void)target->id();
    }
  }
  // The work shares ownership of the rows, so they outlive any change to added_.
  return [graph = graph_, rows = std::move(rows)] { graph->write_inserts_elsewhere(rows); };
}

void Session::finish_commit() {
  touch();
  for (const auto& row : added_) {
    if (row->hidden()) graph_->unhide(*row);
    if (Internal::graph(*row) != graph_) continue;
    if (row->row_state() == RowState::pending) {
      Internal::set_state(*row, RowState::persistent);
      Internal::set_stored(*row, true);
    } else if (row->row_state() == RowState::deleted) {
      // Added and deleted within the same session: it was never stored, so it only has to leave
      // the graph.
      Internal::set_graph(*row, nullptr);
    }
  }
  // Counted now because clear() empties the list before the threshold is checked.
  const std::size_t removed = deleted_.size();
  for (const auto& row : deleted_) {
    Internal::set_stored(*row, false);
    Internal::set_graph(*row, nullptr);
    for (const auto& c : row->table().columns) {
      if (c.drop_ref != nullptr) c.drop_ref(*row);
    }
  }
  clear();
  rollback_hooks_.clear();
  graph_->compact();
  if (removed >= Graph::kRemovalReleasesCache) graph_->release_cache();
  // Taken out first: a hook may use this session, and each runs only once.
  std::vector<std::function<void()>> hooks = std::move(commit_hooks_);
  commit_hooks_.clear();
  for (auto& hook : hooks) hook();
}

void Session::rollback() {
  if (graph_ == nullptr) return;
  if (!undo_.empty()) ++graph_->changes_;
  // Newest first, since each step restores the state that held just before its own change.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) it->undo();
  clear();
  commit_hooks_.clear();
  // Taken out first: a hook may use this session, and each runs only once.
  std::vector<std::function<void()>> hooks = std::move(rollback_hooks_);
  rollback_hooks_.clear();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

void Session::on_rollback(std::function<void()> hook) {
  if (graph_ == nullptr) throw DbError("the database session is no longer usable");
  rollback_hooks_.push_back(std::move(hook));
}

void Session::keep_new_rows_private() {
  touch();  // the rows that join the graph next are this session's
  private_ = true;
}

void Session::on_commit(std::function<void()> hook) {
  if (graph_ == nullptr) throw DbError("the database session is no longer usable");
  commit_hooks_.push_back(std::move(hook));
}

std::vector<std::shared_ptr<models::Link>> Session::links_by_capture_key(std::string_view key) {
  touch();
  std::vector<std::shared_ptr<models::Link>> out;
  graph_->capture_index_.for_each(key, [&](RowBase* r) {
    // Returning true keeps the search going: several links may share a key, and a hidden one must
    // not end it.
    if (!sees(*r)) return true;
    out.push_back(std::static_pointer_cast<models::Link>(r->shared_from_this()));
    return true;
  });
  // Equal keys come back in the order the links were made.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return models::RowBase::Internal::slot(*a) < models::RowBase::Internal::slot(*b);
  });
  return out;
}

std::shared_ptr<models::UserToken> Session::token_by_hash(std::string_view hash) {
  touch();
  RowBase* found = graph_->token_index_.find(hash);
  return found && sees(*found) ? std::static_pointer_cast<models::UserToken>(found->shared_from_this()) : nullptr;
}

std::vector<std::shared_ptr<models::Node>> Session::nodes_by_id_prefix(std::string_view prefix) {
  touch();
  std::vector<std::shared_ptr<models::Node>> out;
  // Ids are sorted, so matches lie side by side. For "ab" among "aa1", "ab0", "ab7" and "ac2", the
  // walk starts at "ab0" and stops at "ac2". An empty prefix matches every node.
  for (auto it = graph_->node_ids_.lower_bound(prefix);
       it != graph_->node_ids_.end() && it->first.substr(0, prefix.size()) == prefix; ++it) {
    if (!sees(*it->second)) continue;
    out.push_back(std::static_pointer_cast<models::Node>(it->second->shared_from_this()));
  }
  return out;
}

std::vector<std::shared_ptr<models::NodeDeployment>> Session::deployments_on_compute(std::string_view compute_id) {
  auto host = get<models::ComputeHost>(compute_id);
  // An unknown host and one another session keeps private both give an empty list.
  if (!host) return {};
  return host->deployments();
}

}  // namespace orvek_core::db
