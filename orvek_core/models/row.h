#pragma once
// Rows of the controller database as C++ objects.
//
// Every row type derives from RowBase, keeps its columns as private typed fields behind a getter
// and a setter, and names its table through a TableDesc: the column list (name, SQL declaration,
// bind/read functions) and, for each foreign key, the relationship it stands for. The database
// layer drives loading, inserting and updating from these descriptors, so no SQL is written per
// field and no field can be set by name from outside data.
//
// A row is either transient (built, not yet in the object graph), pending (added in a session,
// not yet committed), persistent (in the graph and in the file) or deleted (removed in a session,
// or removed and committed). Changes to rows that are in the graph go through the Tracker, which
// the database layer implements: it keeps the undo log of the session doing the change, its dirty
// columns, and the indexes.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek_core::models {

using Json = nlohmann::ordered_json;

class RowBase;
struct TableDesc;

// A fresh random (version 4) UUID in its canonical lower-case text form.
std::string new_uuid();

enum class RowState : std::uint8_t { transient, pending, persistent, deleted };

// Anonymous memory of `bytes` rounded up to whole 2 MiB pages, aligned to them and asked of the
// kernel as transparent huge pages; throws std::bad_alloc. Give it back with unmap_huge_pages.
std::size_t huge_page_round(std::size_t bytes) noexcept;
void* map_huge_pages(std::size_t bytes);
void unmap_huge_pages(void* p, std::size_t bytes) noexcept;

// Memory for the rows of one load of the object graph: large chunks filled front to back, so
// loading does not pay one heap allocation and a scatter of fresh pages per row. Rows made in
// it are ordinary shared rows; each keeps the arena alive, and the memory goes back in one piece
// when the last of them is gone. The space of a row freed earlier is not reused, so the waste is
// bounded by the size of the load it came from.
class RowArena {
 public:
  // `expected` sizes the first chunk (bytes); later chunks grow from there.
  explicit RowArena(std::size_t expected = 0) noexcept : next_(expected) {}
  ~RowArena();
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align);
  // Bytes mapped for the arena.
  std::size_t capacity() const noexcept { return mapped_; }

 private:
  struct Chunk {
    void* base;
    std::size_t size;
  };
  void grow(std::size_t at_least);

  std::vector<Chunk> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_ = 0;
  std::size_t mapped_ = 0;
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  explicit ArenaAllocator(std::shared_ptr<RowArena> arena) noexcept : arena_(std::move(arena)) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena_(o.arena()) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}  // returned with the whole arena
  const std::shared_ptr<RowArena>& arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept { return arena_ == o.arena(); }

 private:
  std::shared_ptr<RowArena> arena_;
};

// What the object graph offers to rows that change. Implemented by the database layer.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // A change is about to be made to `row` (which is in the graph); `undo` reverses it exactly.
  // `column` is the changed column, or -1 for a change of a relationship list only.
  virtual void record(RowBase& row, int column, std::function<void()> undo) = 0;
  // An indexed column of `row` is about to change / has changed.
  virtual void index_changing(RowBase& row) = 0;
  virtual void index_changed(RowBase& row) = 0;
  // `row` became related to a row of the graph: it joins the graph in the current session.
  virtual void cascade_add(const std::shared_ptr<RowBase>& row) = 0;
  // `row` lost the parent that owns it (delete-orphan): it is deleted in the current session.
  virtual void orphaned(RowBase& row) = 0;
  // Throws when no session is open to take a change of the graph.
  virtual void require_session() = 0;
};

// Resolves a foreign key while rows are loaded.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual RowBase* find(const TableDesc& table, std::string_view id) const = 0;
};

enum class OnDelete : std::uint8_t { cascade, nullify };

struct ColumnDesc {
  std::string name;
  std::string decl;  // SQL type and constraints, as written in CREATE TABLE
  void (*bind)(const RowBase& row, sqlite3_stmt* stmt, int index) = nullptr;
  void (*read)(RowBase& row, sqlite3_stmt* stmt, int index, const Resolver& resolver) = nullptr;
  // Copies the value of this column from `src` to `dst` through the setter (merge).
  void (*copy)(RowBase& dst, const RowBase& src, const Resolver& resolver) = nullptr;
  bool indexed = false;  // the graph keeps an index on it

  // Foreign keys only.
  const TableDesc* target = nullptr;
  OnDelete on_delete = OnDelete::nullify;
  bool delete_orphan = false;
  RowBase* (*get_ref)(const RowBase& row) = nullptr;
  void (*set_ref)(RowBase& row, RowBase* target) = nullptr;  // full semantics
  void (*drop_ref)(RowBase& row) = nullptr;  // forget the pointer, no list change, no record
  void (*unlink)(RowBase& row) = nullptr;    // leave the parent's list, keep the pointer
  // Loading in bulk: read the key and set the pointer only, giving back the parent found; the
  // parent's list is then sized once for all its children and filled in load order.
  RowBase* (*load_ref)(RowBase& row, sqlite3_stmt* stmt, int index, const Resolver& resolver) = nullptr;
  void (*reserve_children)(RowBase& parent, std::size_t more) = nullptr;
  void (*join_parent)(RowBase& parent, const std::shared_ptr<RowBase>& child) = nullptr;
};

// The parent side of a foreign key: the children whose key names this row.
struct ListDesc {
  std::string name;
  const TableDesc* child = nullptr;
  int child_column = -1;
  std::vector<std::shared_ptr<RowBase>> (*snapshot)(const RowBase& row) = nullptr;
};

struct TableDesc {
  std::string name;
  int ordinal = 0;  // creation order; parents come before children
  std::vector<ColumnDesc> columns;  // columns[0] is "id"
  std::vector<ListDesc> lists;
  std::vector<std::string> extra_sql;  // indexes created with the table
  std::shared_ptr<RowBase> (*make_for_load)() = nullptr;
  // The same, placed in `arena`.
  std::shared_ptr<RowBase> (*make_in_arena)(const std::shared_ptr<RowArena>& arena) = nullptr;
  std::size_t row_bytes = 0;  // arena space one row takes, about

  int index(std::string_view column) const;
  const ColumnDesc& column(std::string_view column) const { return columns.at(index(column)); }
};

// All tables in creation order.
const std::vector<const TableDesc*>& all_tables();

class RowBase : public std::enable_shared_from_this<RowBase> {
 public:
  RowBase(const RowBase&) = delete;
  RowBase& operator=(const RowBase&) = delete;
  virtual ~RowBase() = default;

  const std::string& id() const noexcept {
    if (inline_id_len_ != 0) materialize_id();
    return id_;
  }
  // The id without making its text object (loaded rows keep it inline until first asked).
  std::string_view id_view() const noexcept {
    return inline_id_len_ != 0 ? std::string_view(inline_id_, inline_id_len_) : std::string_view(id_);
  }
  virtual const TableDesc& table() const noexcept = 0;
  RowState row_state() const noexcept { return state_; }
  // In the graph: pending or persistent.
  bool attached() const noexcept { return graph_ != nullptr; }
  // Exists in the database file (loaded, or inserted by a commit, and not deleted by one).
  bool stored() const noexcept { return stored_; }
  // Added by a session that keeps its new rows to itself until its commit (see
  // Session::keep_new_rows_private): every other session's queries pass it by. A visible row's
  // relationship list may still hold it, so a walk of such a list from another session skips it.
  bool hidden() const noexcept { return hidden_; }

  // Bookkeeping for the database layer; not for model users.
  struct Internal {
    static Tracker* graph(const RowBase& r) { return r.graph_; }
    static void set_graph(RowBase& r, Tracker* g) { r.graph_ = g; }
    static void set_state(RowBase& r, RowState s) { r.state_ = s; }
    static void set_stored(RowBase& r, bool s) { r.stored_ = s; }
    static void set_hidden(RowBase& r, bool h) { r.hidden_ = h; }
    static std::size_t slot(const RowBase& r) { return r.slot_; }
    static void set_slot(RowBase& r, std::size_t s) { r.slot_ = s; }
    static void set_id(RowBase& r, std::string id) {
      r.id_ = std::move(id);
      r.inline_id_len_ = 0;
    }
    // For the loader: a stored id of up to kInlineId characters stays inside the row.
    static void set_loaded_id(RowBase& r, std::string_view id) {
      if (id.empty() || id.size() > kInlineId) {
        set_id(r, std::string(id));
        return;
      }
      std::memcpy(r.inline_id_, id.data(), id.size());
      r.inline_id_len_ = static_cast<std::uint8_t>(id.size());
    }
  };

 protected:
  RowBase() = default;

 public:
  // Rows are made only through make<T>() (a new row with a fresh id) or by the loader.
  class Key {
    Key() = default;
    template <class T>
    friend std::shared_ptr<T> make();
    template <class T>
    friend std::shared_ptr<T> make_unidentified();
    template <class T>
    friend std::shared_ptr<T> make_with_id(std::string id);
    template <class T>
    friend std::shared_ptr<T> make_unidentified_in(const std::shared_ptr<RowArena>& arena);
  };

 protected:
  // Points a foreign key at `target` (or at nothing), with the relationship's full semantics.
  void set_ref_(int column, RowBase* target) {
    const ColumnDesc& col = table().columns[static_cast<std::size_t>(column)];
    col.set_ref(*this, target);
  }
  static const std::string& empty_id() noexcept;

 public:

  // Records and applies a change of a plain field. Public for the schema builders only: a pointer
  // to a private field cannot be formed outside its class, so nothing else can reach a field here.
  template <class Self, class V, class A>
  void change_field_(int column, V Self::*member, A&& value) {
    auto& self = static_cast<Self&>(*this);
    if constexpr (requires(const V& a, const V& b) { a == b; }) {
      if (self.*member == value) return;
    }
    if (graph_ != nullptr) {
      graph_->require_session();
      const bool indexed = self.table().columns[static_cast<std::size_t>(column)].indexed;
      if (stored_) {
        graph_->record(*this, column, [g = graph_, p = &self, member, indexed, old = self.*member]() mutable {
          if (indexed) g->index_changing(*p);
          p->*member = std::move(old);
          if (indexed) g->index_changed(*p);
        });
      }
      if (indexed) {
        graph_->index_changing(*this);
        self.*member = std::forward<A>(value);
        graph_->index_changed(*this);
        return;
      }
    }
    self.*member = std::forward<A>(value);
  }

 private:
  static constexpr std::size_t kInlineId = 36;  // a UUID text
  void materialize_id() const noexcept {
    id_.assign(inline_id_, inline_id_len_);
    inline_id_len_ = 0;  // the inline text stays as it is: views of it remain valid
  }

  mutable std::string id_;
  char inline_id_[kInlineId];
  mutable std::uint8_t inline_id_len_ = 0;
  Tracker* graph_ = nullptr;
  std::size_t slot_ = 0;
  RowState state_ = RowState::transient;
  bool stored_ = false;
  bool hidden_ = false;  // in the padding after stored_: rows do not grow
};

// A new transient row with a fresh id.
template <class T>
std::shared_ptr<T> make() {
  auto row = std::make_shared<T>(RowBase::Key{});
  RowBase::Internal::set_id(*row, new_uuid());
  return row;
}

// A new transient row with a given id: a changed copy of a stored row, for Session::merge.
template <class T>
std::shared_ptr<T> make_with_id(std::string id) {
  auto row = std::make_shared<T>(RowBase::Key{});
  RowBase::Internal::set_id(*row, std::move(id));
  return row;
}

// A row without id, for the loader, which sets the stored id.
template <class T>
std::shared_ptr<T> make_unidentified() {
  return std::make_shared<T>(RowBase::Key{});
}

// A row without id in `arena`, for the loader.
template <class T>
std::shared_ptr<T> make_unidentified_in(const std::shared_ptr<RowArena>& arena) {
  return std::allocate_shared<T>(ArenaAllocator<T>(arena), RowBase::Key{});
}

}  // namespace orvek_core::models
