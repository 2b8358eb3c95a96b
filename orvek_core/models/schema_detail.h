/*
 * Builds the descriptors through which rows are bound to SQLite statements, read back, copied and
 * linked. Sql<V> converts one value, Field wraps one plain member, and Ref wraps a child's pointer
 * to its parent together with the parent's list of children. field() and ref() store the addresses
 * of these functions in ColumnDesc and ListDesc, so callers need only RowBase. Ref::set keeps
 * pointer and lists in step and records undo steps for stored rows, while loading fills the
 * members directly. A table must have its name before ref() points at it.
 */
#pragma once
// Builders of table descriptors: one template per kind of column, instantiated with the member
// pointers of the models. Only models.cpp includes this.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "orvek_core/models/row.h"

namespace orvek_core::models::detail {

// ---- SQL traits of the field types -------------------------------------------------------------

inline std::string_view column_text(sqlite3_stmt* st, int i) {
  // The text call comes first because it may convert the value, and the byte count must be that of
  // the converted text. The view points into SQLite's memory, so readers copy it before the
  // statement steps on.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p == nullptr ? std::string_view{} : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

inline void bind_text(sqlite3_stmt* st, int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; callers pass temporaries such as
  // v.dump(), which are gone before the statement runs.
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Left undefined, so a member whose type has no specialization fails to compile.
template <class V>
struct Sql;

template <>
struct Sql<std::string> {
  static constexpr const char* decl = "TEXT NOT NULL DEFAULT ''";
  static void bind(sqlite3_stmt* st, int i, const std::string& v) { bind_text(st, i, v); }
  static void read(sqlite3_stmt* st, int i, std::string& v) { v.assign(column_text(st, i)); }
};

template <>
struct Sql<std::optional<std::string>> {
  static constexpr const char* decl = "TEXT";
  static void bind(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
    if (v) {
      bind_text(st, i, *v);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  static void read(sqlite3_stmt* st, int i, std::optional<std::string>& v) {
    // The type is asked before the text is fetched, since SQLite leaves it undefined after a
    // conversion. NULL becomes nullopt; an empty text stays a present, empty string.
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      v.reset();
    } else {
      v.emplace(column_text(st, i));
    }
  }
};

template <>
struct Sql<std::int64_t> {
  static constexpr const char* decl = "INTEGER NOT NULL DEFAULT 0";
  static void bind(sqlite3_stmt* st, int i, std::int64_t v) { sqlite3_bind_int64(st, i, v); }
  static void read(sqlite3_stmt* st, int i, std::int64_t& v) { v = sqlite3_column_int64(st, i); }
};

template <>
struct Sql<std::optional<std::int64_t>> {
  static constexpr const char* decl = "INTEGER";
  static void bind(sqlite3_stmt* st, int i, const std::optional<std::int64_t>& v) {
    if (v) {
      sqlite3_bind_int64(st, i, *v);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  static void read(sqlite3_stmt* st, int i, std::optional<std::int64_t>& v) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      v.reset();
    } else {
      v = sqlite3_column_int64(st, i);
    }
  }
};

template <>
struct Sql<bool> {
  static constexpr const char* decl = "BOOLEAN NOT NULL DEFAULT 0";
  static void bind(sqlite3_stmt* st, int i, bool v) { sqlite3_bind_int(st, i, v ? 1 : 0); }
  static void read(sqlite3_stmt* st, int i, bool& v) { v = sqlite3_column_int(st, i) != 0; }
};

template <>
struct Sql<double> {
  static constexpr const char* decl = "REAL NOT NULL DEFAULT 0";
  static void bind(sqlite3_stmt* st, int i, double v) { sqlite3_bind_double(st, i, v); }
  static void read(sqlite3_stmt* st, int i, double& v) { v = sqlite3_column_double(st, i); }
};

template <>
struct Sql<std::optional<double>> {
  static constexpr const char* decl = "REAL";
  static void bind(sqlite3_stmt* st, int i, const std::optional<double>& v) {
    if (v) {
      sqlite3_bind_double(st, i, *v);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  static void read(sqlite3_stmt* st, int i, std::optional<double>& v) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      v.reset();
    } else {
      v = sqlite3_column_double(st, i);
    }
  }
};

// JSON documents are stored as their compact text; a null document is SQL NULL.
template <>
struct Sql<Json> {
  static constexpr const char* decl = "TEXT";
  static void bind(sqlite3_stmt* st, int i, const Json& v) {
    if (v.is_null()) {
      sqlite3_bind_null(st, i);
    } else {
      bind_text(st, i, v.dump());
    }
  }
  static void read(sqlite3_stmt* st, int i, Json& v) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      v = nullptr;
      return;
    }
    std::string_view t = column_text(st, i);
    if (t == "{}") {
      if (!v.is_object() || !v.empty()) v = Json::object();
    } else if (t == "[]") {
      v = Json::array();
    } else {
      // A document that does not parse is kept as its text rather than failing the whole load.
      v = Json::parse(t, nullptr, false);
      // With exceptions off, a failed parse yields a discarded value; the raw text then takes its
      // place as a JSON string.
      if (v.is_discarded()) v = std::string(t);
    }
  }
};

template <>
struct Sql<std::vector<std::string>> {
  static constexpr const char* decl = "TEXT NOT NULL DEFAULT '[]'";
  static void bind(sqlite3_stmt* st, int i, const std::vector<std::string>& v) {
    bind_text(st, i, Json(v).dump());
  }
  static void read(sqlite3_stmt* st, int i, std::vector<std::string>& v) {
    v.clear();
    Json j = Json::parse(column_text(st, i), nullptr, false);
    // Text that does not parse, or is not an array, leaves the vector empty. Elements that are not
    // strings are passed over: ["a",1,"b"] reads as a and b.
    if (!j.is_array()) return;
    for (const auto& e : j) {
      if (e.is_string()) v.push_back(e.get<std::string>());
    }
  }
};

template <>
struct Sql<std::optional<std::vector<std::string>>> {
  static constexpr const char* decl = "TEXT";
  static void bind(sqlite3_stmt* st, int i, const std::optional<std::vector<std::string>>& v) {
    if (v) {
      Sql<std::vector<std::string>>::bind(st, i, *v);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  static void read(sqlite3_stmt* st, int i, std::optional<std::vector<std::string>>& v) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      v.reset();
    } else {
      v.emplace();
      Sql<std::vector<std::string>>::read(st, i, *v);
    }
  }
};

// ---- columns ----------------------------------------------------------------------------------

template <auto Member>
struct MemberTraits;
template <class C, class V, V C::*Member>
struct MemberTraits<Member> {
  using Class = C;
  using Value = V;
};

// One set of functions per member pointer. The casts to C are unchecked, so a descriptor may be
// used only with rows of its own table's class.
template <auto Member>
struct Field {
  using C = typename MemberTraits<Member>::Class;
  using V = typename MemberTraits<Member>::Value;
  static void bind(const RowBase& r, sqlite3_stmt* st, int i) {
    Sql<V>::bind(st, i, static_cast<const C&>(r).*Member);
  }
  static void read(RowBase& r, sqlite3_stmt* st, int i, const Resolver&) {
    Sql<V>::read(st, i, static_cast<C&>(r).*Member);
  }
  static void copy(RowBase& dst, const RowBase& src, const Resolver&) {
    C& c = static_cast<C&>(dst);
    c.change_field_(column_of(c), Member, static_cast<const C&>(src).*Member);
  }
  static int column_of(const C& c) {
    // Found on the first call and kept from then on, so the table's columns must be complete and
    // in their final order by then. The address of bind identifies the column.
    static const int idx = [&] {
      const auto& cols = c.table().columns;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].bind == &Field::bind) return static_cast<int>(i);
      }
      return -1;
    }();
    return idx;
  }
};

template <auto Member>
ColumnDesc field(std::string name, std::string decl = {}, bool indexed = false) {
  using F = Field<Member>;
  ColumnDesc d;
  d.name = std::move(name);
  d.decl = decl.empty() ? std::string(Sql<typename F::V>::decl) : std::move(decl);
  d.bind = &F::bind;
  d.read = &F::read;
  d.copy = &F::copy;
  d.indexed = indexed;
  return d;
}

// ---- relationships ----------------------------------------------------------------------------

// List changes record their undo before they change anything, so a refused record (no open
// session) leaves the rows as they were.
template <class P, class C>
void list_push(P& parent, RowList<C> P::*list, C& child) {
  // Taken before anything else: it throws if no shared_ptr owns the child, and the list is still
  // untouched then.
  auto keep = std::static_pointer_cast<C>(child.shared_from_this());
  Tracker* g = RowBase::Internal::graph(parent);
  if (g != nullptr && parent.stored()) {
    // The undo looks the child up by address, because its position may have changed since, and
    // starts from the back, where it was appended.
    g->record(parent, -1, [p = &parent, list, c = &child] {
      auto& v = p->*list;
      for (std::size_t i = v.size(); i-- > 0;) {
        if (v[i].get() == c) {
          v.erase(i);
          break;
        }
      }
    });
  }
  auto& v = parent.*list;
  if (v.capacity() == 0) v.reserve(4);  // most lists are short; skip the 1-2-4 steps
  v.push_back(std::move(keep));
}

template <class P, class C>
void list_erase(P& parent, RowList<C> P::*list, C& child) {
  auto& v = parent.*list;
  // Looked for from both ends at once: a cascade takes children from the back and removals in
  // creation order take them from the front, and neither then walks the list to find them.
  std::size_t pos = v.size();
  // With five children the rounds look at 0 and 4, 1 and 3, then 2 twice. A child at 3 is found
  // after four comparisons. One that is not in the list leaves pos at size().
  for (std::size_t lo = 0, hi = v.size(); lo < hi; ++lo) {
    if (v[lo].get() == &child) {
      pos = lo;
      break;
    }
    if (v[--hi].get() == &child) {
      pos = hi;
      break;
    }
  }
  if (pos == v.size()) return;
  Tracker* g = RowBase::Internal::graph(parent);
  if (g != nullptr && parent.stored()) {
    // The undo holds a shared pointer, so the child outlives its removal while the record exists.
    // The position is capped because the list may be shorter when the undo runs.
    g->record(parent, -1, [p = &parent, list, pos, keep = v[pos]] {
      auto& w = p->*list;
      w.insert(std::min(pos, w.size()), keep);
    });
  }
  v.erase(pos);
}

// A foreign key: `Ptr` is the child's pointer to its parent, `List` the parent's list of children.
template <auto Ptr, auto List>
struct Ref;
template <class C, class P, P* C::*Ptr, class LC, RowList<LC> P::*List>
struct Ref<Ptr, List> {
  static void set(RowBase& rb, RowBase* tb) {
    C& c = static_cast<C&>(rb);
    P* t = static_cast<P*>(tb);
    P* old = c.*Ptr;
    // Setting the same parent again does nothing, so the child keeps its place in the list.
    if (old == t) return;
    const int column = column_of(c);
    const ColumnDesc& col = c.table().columns[static_cast<std::size_t>(column)];
    Tracker* g = RowBase::Internal::graph(c);
    // Before any change, the first of child, old parent and new parent that has a graph is asked
    // for an open session. A refusal here leaves the pointer and both lists as they were.
    for (const RowBase* r : {static_cast<const RowBase*>(&c), static_cast<const RowBase*>(old),
                             static_cast<const RowBase*>(t)}) {
      if (r != nullptr && RowBase::Internal::graph(*r) != nullptr) {
        RowBase::Internal::graph(*r)->require_session();
        break;
      }
    }
    if (old != nullptr) list_erase(*old, List, c);
    if (g != nullptr && c.stored()) {
      // This undo restores the pointer alone; list_erase and list_push record their own for the
      // lists.
      g->record(c, column, [pc = &c, old] { pc->*Ptr = old; });
    }
    c.*Ptr = t;
    if (t != nullptr) list_push(*t, List, c);
    Tracker* tg = t != nullptr ? RowBase::Internal::graph(*t) : nullptr;
    // When just one side is in a graph, it draws the other in: a new child follows its parent, or
    // a new parent its child. With both or neither in a graph nothing is added.
    if (t != nullptr && tg != nullptr && g == nullptr) {
      tg->cascade_add(c.shared_from_this());
    } else if (t != nullptr && g != nullptr && tg == nullptr) {
      g->cascade_add(t->shared_from_this());
    }
    // A child is orphaned only when its pointer is cleared; moving it to another parent does not
    // count.
    if (t == nullptr && col.delete_orphan && g != nullptr) g->orphaned(c);
  }
  // Takes the child out of its parent's list, keeping the pointer (the row is being deleted).
  static void unlink(RowBase& rb) {
    C& c = static_cast<C&>(rb);
    if (P* p = c.*Ptr; p != nullptr) list_erase(*p, List, c);
  }
  static int column_of(const C& c) {
    // As in Field, but the address of set identifies the column. set uses the result as an index,
    // so ref() must have registered this pair first.
    static const int idx = [&] {
      const auto& cols = c.table().columns;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].set_ref == &Ref::set) return static_cast<int>(i);
      }
      return -1;
    }();
    return idx;
  }
};

template <auto Ptr, auto List>
void ref(TableDesc& child, TableDesc& parent, std::string column, std::string list_name,
         OnDelete on_delete, bool delete_orphan = false) {
  using R = Ref<Ptr, List>;
  using C = typename MemberTraits<Ptr>::Class;
  using PP = typename MemberTraits<Ptr>::Value;
  using P = std::remove_pointer_t<PP>;
  ColumnDesc d;
  d.name = std::move(column);
  // The deferred constraint is checked at commit, so within a transaction a child may be written
  // before its parent.
  d.decl = "VARCHAR(36) REFERENCES " + parent.name + "(id) ON DELETE " +
           (on_delete == OnDelete::cascade ? "CASCADE" : "SET NULL") + " DEFERRABLE INITIALLY DEFERRED";
  // The addresses of both tables are kept, here and in l.child, so the descriptors must stay where
  // they are.
  d.target = &parent;
  d.on_delete = on_delete;
  d.delete_orphan = delete_orphan;
  d.bind = [](const RowBase& r, sqlite3_stmt* st, int i) {
    const P* p = static_cast<const C&>(r).*Ptr;
    if (p == nullptr) {
      sqlite3_bind_null(st, i);
    } else {
      bind_text(st, i, p->id());
    }
  };
  // Loading bypasses set, so nothing is recorded. Children join the list in the order their rows
  // are read; an id the resolver cannot find leaves the pointer null and joins no list.
  d.read = [](RowBase& r, sqlite3_stmt* st, int i, const Resolver& res) {
    C& c = static_cast<C&>(r);
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      c.*Ptr = nullptr;
      return;
    }
    RowBase* t = res.find(P::static_table(), column_text(st, i));
    c.*Ptr = static_cast<P*>(t);
    if (t != nullptr) {
      auto& v = static_cast<P*>(t)->*List;
      if (v.capacity() == 0) v.reserve(4);
      v.push_back(std::static_pointer_cast<C>(c.shared_from_this()));
    }
  };
  // Does the pointer half of read and returns the parent; the list half is left to join_parent,
  // with reserve_children to make room first.
  d.load_ref = [](RowBase& r, sqlite3_stmt* st, int i, const Resolver& res) -> RowBase* {
    C& c = static_cast<C&>(r);
    if (sqlite3_column_type(st, i) == SQLITE_NULL) {
      c.*Ptr = nullptr;
      return nullptr;
    }
    RowBase* t = res.find(P::static_table(), column_text(st, i));
    c.*Ptr = static_cast<P*>(t);
    return t;
  };
  d.reserve_children = [](RowBase& parent, std::size_t more) {
    auto& v = static_cast<P&>(parent).*List;
    v.reserve(v.size() + more);
  };
  d.join_parent = [](RowBase& parent, const std::shared_ptr<RowBase>& child) {
    (static_cast<P&>(parent).*List).push_back(std::static_pointer_cast<C>(child));
  };
  d.copy = [](RowBase& dst, const RowBase& src, const Resolver& res) {
    const P* p = static_cast<const C&>(src).*Ptr;
    RowBase* t = p == nullptr ? nullptr : res.find(P::static_table(), p->id());
    // When the resolver has no counterpart, the copy points at the source's own parent, which then
    // gains dst as a child through set.
    if (p != nullptr && t == nullptr) t = const_cast<P*>(p);
    R::set(dst, t);
  };
  d.get_ref = [](const RowBase& r) -> RowBase* { return static_cast<const C&>(r).*Ptr; };
  d.set_ref = &R::set;
  d.unlink = &R::unlink;
  d.drop_ref = [](RowBase& r) { static_cast<C&>(r).*Ptr = nullptr; };
  // Taken before the push, so it is the index the new column is about to get: 3 in a table that
  // has columns 0 to 2.
  const int child_column = static_cast<int>(child.columns.size());
  child.columns.push_back(std::move(d));
  ListDesc l;
  l.name = std::move(list_name);
  l.child = &child;
  l.child_column = child_column;
  // A copy of shared pointers, so a caller can walk the children while they leave the list.
  l.snapshot = [](const RowBase& r) {
    const auto& v = static_cast<const P&>(r).*List;
    return std::vector<std::shared_ptr<RowBase>>(v.begin(), v.end());
  };
  parent.lists.push_back(std::move(l));
}

}  // namespace orvek_core::models::detail
