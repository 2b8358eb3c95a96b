#pragma once
// A unit of work over the object graph.
//
// `add` puts a new row (and the new rows related to it) into the graph, `delete_` removes a row
// with its cascades, setters change fields; all of it is visible to every query at once. `commit`
// writes everything this session changed in one SQLite transaction. `rollback`, `close` and the
// destructor undo what the session changed since its last commit, in reverse order, so the graph
// is as it was.
//
// A session that builds something large across suspension points (a lab import yields to the
// loop between slices of its work) keeps its new rows private until its commit: no other
// session can see, change or delete a part of it, so nobody reads a half-made element, and no
// other session's commit or rollback can carry its rows or depend on them.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvek_core/db/graph.h"

namespace orvek_core::db {

class Session {
 public:
  explicit Session(Graph& graph);
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  template <class T>
  void add(const std::shared_ptr<T>& row) {
    add_row(std::static_pointer_cast<models::RowBase>(row));
  }
  void add_row(const std::shared_ptr<models::RowBase>& row);
  // Deletes a row of the graph with its cascades ("delete" is a keyword).
  void delete_(models::RowBase& row);
  // The graph's row with the same id, given the values of `row`; `row` itself when the graph has
  // none (it is added).
  template <class T>
  std::shared_ptr<T> merge(const std::shared_ptr<T>& row) {
    return std::static_pointer_cast<T>(merge_row(std::static_pointer_cast<models::RowBase>(row)));
  }
  // Drops this session's uncommitted changes of the named columns of `row` (all columns when none
  // are named). Relationship lists are always current and need no expiry.
  void expire(models::RowBase& row, std::initializer_list<std::string_view> attributes = {});
  void commit();
  // A commit whose SQL runs elsewhere, for a session that only added rows it keeps private (a
  // lab import): the writing of those rows as work that may run on another thread (one
  // transaction on the graph's second connection, Graph::write_inserts_elsewhere), or an empty
  // function when the session changed anything else (then commit() as usual). Until the work
  // has ended, nothing may use this session or its rows; then, on the loop, finish_commit()
  // completes the commit as commit() does (rows stored and shown, commit hooks), or, when the
  // work threw, rollback() undoes the session and the file holds none of it.
  std::function<void()> write_elsewhere();
  void finish_commit();
  void rollback();
  void close() { rollback(); }
  // Runs `hook` once when this session next rolls back (rollback, close, destruction, also after
  // a failed commit), after the rows are restored; a successful commit drops it. Hooks run newest
  // first and must not throw. For in-memory state that must follow the session's rows back.
  void on_rollback(std::function<void()> hook);
  // Runs `hook` once after this session's next successful commit (the rows are written); a
  // rollback drops it. Hooks run in the order given and must not throw. For in-memory state
  // whose change must wait until the rows that justify it are stored.
  void on_commit(std::function<void()> hook);
  // From now until this session's next commit or rollback, the rows it adds (with the rows that
  // join them) are its own: other sessions' queries (get, filter, exists, one_or_none, the
  // indexed lookups) pass them by, and another session's delete or cascade that reaches one
  // fails with RowBeingMade, leaving that session to roll back. The commit shows them to all.
  // Makes this session the current one, as resume() does.
  void keep_new_rows_private();
  bool keeps_new_rows_private() const noexcept { return private_; }
  // Whether this session's queries see `row`: every row but one another session keeps private.
  bool sees(const models::RowBase& row) const noexcept;
  // Makes this session the one field changes go to again: for a coroutine that waited while
  // another session was used (see graph.h).
  void resume() { touch(); }
  // Names this session for its whole life, moves included (an address would change on a move).
  std::uint64_t serial() const noexcept { return serial_; }

  // ---- queries: they see every pending add and delete
  template <class T>
  std::shared_ptr<T> get(std::string_view id) {
    touch();
    models::RowBase* r = graph_->find(T::static_table(), id);
    return r == nullptr || !sees(*r) ? nullptr : std::static_pointer_cast<T>(r->shared_from_this());
  }
  template <class T>
  std::vector<std::shared_ptr<T>> all() {
    return filter<T>([](const T&) { return true; });
  }
  // Every row of the table, those another session keeps private included: for a check whose
  // safe side counts what is still being made (a definition that a lab being imported uses is
  // in use).
  template <class T>
  std::vector<std::shared_ptr<T>> all_with_private() {
    touch();
    std::vector<std::shared_ptr<T>> out;
    for (const auto& r : rows(T::static_table())) {
      if (r) out.push_back(std::static_pointer_cast<T>(r));
    }
    return out;
  }
  template <class T, class Pred>
  std::vector<std::shared_ptr<T>> filter(Pred&& pred) {
    touch();
    std::vector<std::shared_ptr<T>> out;
    for (const auto& r : rows(T::static_table())) {
      if (r && sees(*r) && pred(static_cast<const T&>(*r))) out.push_back(std::static_pointer_cast<T>(r));
    }
    return out;
  }
  template <class T, class Pred>
  bool exists(Pred&& pred) {
    touch();
    for (const auto& r : rows(T::static_table())) {
      if (r && sees(*r) && pred(static_cast<const T&>(*r))) return true;
    }
    return false;
  }
  // The one row that matches, or null; MultipleResultsFound when several match.
  template <class T, class Pred>
  std::shared_ptr<T> one_or_none(Pred&& pred) {
    touch();
    std::shared_ptr<T> found;
    for (const auto& r : rows(T::static_table())) {
      if (r && sees(*r) && pred(static_cast<const T&>(*r))) {
        if (found) throw MultipleResultsFound("multiple rows of " + T::static_table().name + " found");
        found = std::static_pointer_cast<T>(r);
      }
    }
    return found;
  }
  // Indexed lookups.
  std::vector<std::shared_ptr<models::Link>> links_by_capture_key(std::string_view key);
  // Nodes whose id begins with `prefix`, compared as plain text (no wildcards), in id order.
  std::vector<std::shared_ptr<models::Node>> nodes_by_id_prefix(std::string_view prefix);
  // The login token row stored under that hash, or null.
  std::shared_ptr<models::UserToken> token_by_hash(std::string_view hash);
  // Deployments on the compute host with that id, in their order.
  std::vector<std::shared_ptr<models::NodeDeployment>> deployments_on_compute(std::string_view compute_id);

  // Whether this session has changes that a commit would write or a rollback would undo.
  bool has_changes() const noexcept { return !undo_.empty() || !added_.empty() || !deleted_.empty(); }
  Graph& graph() noexcept { return *graph_; }

 private:
  friend class Graph;

  void touch();
  const std::vector<std::shared_ptr<models::RowBase>>& rows(const models::TableDesc& t) const;
  std::shared_ptr<models::RowBase> merge_row(const std::shared_ptr<models::RowBase>& row);
  void push_undo(models::RowBase* row, int column, std::function<void()> undo);
  void clear();

  struct Undo {
    models::RowBase* row;
    int column;  // -1: not a column change
    std::function<void()> undo;
  };

  Graph* graph_;
  std::vector<Undo> undo_;
  std::vector<std::shared_ptr<models::RowBase>> added_;
  std::vector<std::shared_ptr<models::RowBase>> deleted_;
  std::vector<std::shared_ptr<models::RowBase>> dirty_rows_;
  std::unordered_map<const models::RowBase*, std::uint64_t> dirty_;
  std::vector<std::function<void()>> rollback_hooks_;
  std::vector<std::function<void()>> commit_hooks_;
  std::uint64_t serial_;
  bool private_ = false;
};

inline bool Session::sees(const models::RowBase& row) const noexcept {
  return !row.hidden() || graph_->private_to(row) == serial_;
}

}  // namespace orvek_core::db
