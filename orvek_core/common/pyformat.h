#pragma once
// Python-compatible text rendering for the controller modules.
//
// The controller's log lines and error texts are %-style templates whose readers expect Python's
// rendering: str() for %s, repr() for %r, None/True/False spelled as Python spells them, strings
// quoted by %r the way repr() quotes them. `PyArg` is one rendered-ready argument; `py_format`
// applies a template to a list of them with the semantics of Python's `%` operator.
//
// A value becomes a PyArg through `to_pyarg`, which knows the scalar types, strings, optionals,
// sequences, JSON values and exceptions. Other types opt in with member functions
// `std::string py_str() const` (and optionally `py_repr()`), or with free functions
// `py_str(const T&)` / `py_repr(const T&)` found by argument-dependent lookup.
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek_core::common {

// Python's repr() of a text: single quotes unless the text holds a single quote and no double
// quote; backslash, quotes and control characters escaped; invalid UTF-8 bytes as \xNN.
std::string py_repr_str(std::string_view s);
// Python's repr()/str() of a float: shortest round-trip digits, "1.0", "1e+16", "inf", "nan".
std::string py_repr_float(double v);
// Python's repr() of a JSON value read as the matching Python value: {'a': 1, 'b': None}.
std::string py_repr_json(const nlohmann::ordered_json& v);
std::string py_repr_json(const nlohmann::json& v);
// Python's str() of a JSON value: a string is itself, everything else its repr.
std::string py_str_json(const nlohmann::ordered_json& v);
// The Python class name under which a C++ exception is shown ("LabNotFound", "ValueError", ...).
std::string py_exception_name(const std::exception& e);
// str() and repr() of an exception, as Python shows them.
std::string py_exception_str(const std::exception& e);
std::string py_exception_repr(const std::exception& e);

class PyArg {
 public:
  enum class Kind { kNone, kBool, kInt, kFloat, kStr, kObject };

  PyArg() = default;  // None
  static PyArg none() { return PyArg(); }
  static PyArg boolean(bool b) {
    PyArg a;
    a.kind_ = Kind::kBool;
    a.int_ = b ? 1 : 0;
    return a;
  }
  static PyArg integer(std::int64_t v) {
    PyArg a;
    a.kind_ = Kind::kInt;
    a.int_ = v;
    return a;
  }
  static PyArg unsigned_integer(std::uint64_t v);
  static PyArg floating(double v) {
    PyArg a;
    a.kind_ = Kind::kFloat;
    a.float_ = v;
    return a;
  }
  static PyArg string(std::string s) {
    PyArg a;
    a.kind_ = Kind::kStr;
    a.str_ = std::move(s);
    return a;
  }
  // Any other object, by its str() and repr() texts.
  static PyArg object(std::string str, std::string repr) {
    PyArg a;
    a.kind_ = Kind::kObject;
    a.str_ = std::move(str);
    a.repr_ = std::move(repr);
    return a;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_none() const noexcept { return kind_ == Kind::kNone; }
  // Integer value of a bool or int (unsigned values above INT64_MAX keep their magnitude in
  // `uint_value`).
  std::int64_t int_value() const noexcept { return int_; }
  bool is_big_unsigned() const noexcept { return big_unsigned_; }
  std::uint64_t uint_value() const noexcept { return static_cast<std::uint64_t>(int_); }
  double float_value() const noexcept { return float_; }
  // The text of a str (kStr); the str() text of an object (kObject).
  const std::string& text() const noexcept { return str_; }

  std::string str() const;
  std::string repr() const;

  friend bool operator==(const PyArg& a, const PyArg& b);

 private:
  Kind kind_ = Kind::kNone;
  std::int64_t int_ = 0;
  bool big_unsigned_ = false;
  double float_ = 0.0;
  std::string str_;
  std::string repr_;
};

// ---- conversion of C++ values ----------------------------------------------------------------

namespace detail {
template <class T>
concept HasMemberPyStr = requires(const T& t) {
  { t.py_str() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMemberPyRepr = requires(const T& t) {
  { t.py_repr() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasAdlPyStr = requires(const T& t) {
  { py_str(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasAdlPyRepr = requires(const T& t) {
  { py_repr(t) } -> std::convertible_to<std::string>;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_sequence : std::false_type {};
template <class T, class A>
struct is_sequence<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
PyArg to_pyarg(const T& v);

inline PyArg to_pyarg(const PyArg& v) { return v; }
inline PyArg to_pyarg(std::nullptr_t) { return PyArg::none(); }
inline PyArg to_pyarg(std::nullopt_t) { return PyArg::none(); }
inline PyArg to_pyarg(bool b) { return PyArg::boolean(b); }
inline PyArg to_pyarg(const char* s) { return s ? PyArg::string(s) : PyArg::none(); }
inline PyArg to_pyarg(std::string_view s) { return PyArg::string(std::string(s)); }
inline PyArg to_pyarg(const std::string& s) { return PyArg::string(s); }
PyArg to_pyarg(const nlohmann::ordered_json& j);
PyArg to_pyarg(const nlohmann::json& j);
PyArg to_pyarg(const std::exception& e);
PyArg to_pyarg(const std::exception_ptr& e);

template <class T>
PyArg to_pyarg(const T& v) {
  if constexpr (std::is_same_v<T, char>) {
    return PyArg::string(std::string(1, v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return PyArg::integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return PyArg::unsigned_integer(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return PyArg::floating(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                       !detail::HasMemberPyStr<T> && !detail::HasAdlPyStr<T>) {
    return PyArg::string(std::string(std::string_view(v)));
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? to_pyarg(*v) : PyArg::none();
  } else if constexpr (detail::HasMemberPyStr<T>) {
    std::string s = v.py_str();
    if constexpr (detail::HasMemberPyRepr<T>) {
      return PyArg::object(std::move(s), v.py_repr());
    } else {
      std::string r = s;
      return PyArg::object(std::move(s), std::move(r));
    }
  } else if constexpr (detail::HasAdlPyStr<T>) {
    std::string s = py_str(v);
    if constexpr (detail::HasAdlPyRepr<T>) {
      return PyArg::object(std::move(s), py_repr(v));
    } else {
      std::string r = s;
      return PyArg::object(std::move(s), std::move(r));
    }
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return to_pyarg(static_cast<const std::exception&>(v));
  } else if constexpr (detail::is_sequence<T>::value || detail::is_set<T>::value) {
    // list repr for sequences, set repr for sets; an empty set is "set()" as in Python
    std::string out;
    constexpr bool kSet = detail::is_set<T>::value;
    if (kSet && v.empty()) return PyArg::object("set()", "set()");
    out += kSet ? '{' : '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      out += to_pyarg(e).repr();
    }
    out += kSet ? '}' : ']';
    std::string r = out;
    return PyArg::object(std::move(out), std::move(r));
  } else if constexpr (detail::is_map<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ", ";
      first = false;
      out += to_pyarg(k).repr();
      out += ": ";
      out += to_pyarg(val).repr();
    }
    out += '}';
    std::string r = out;
    return PyArg::object(std::move(out), std::move(r));
  } else {
    static_assert(sizeof(T) == 0,
                  "no Python rendering for this type: give it py_str()/py_repr() or add a "
                  "to_pyarg overload");
  }
}

// str() and repr() of any convertible value.
template <class T>
std::string py_str_of(const T& v) {
  return to_pyarg(v).str();
}
template <class T>
std::string py_repr_of(const T& v) {
  return to_pyarg(v).repr();
}

// Applies a %-template to the arguments as Python's `template % tuple(args)` does. Supports the
// conversions d i u o x X e E f F g G c r s a % with the flags # 0 - space +, width and
// precision (also given as *). Throws `TypeError` (exceptions.h) with Python's texts when the
// arguments do not fit the template.
std::string py_format_args(std::string_view tmpl, const std::vector<PyArg>& args);

template <class... A>
std::string py_format(std::string_view tmpl, const A&... a) {
  return py_format_args(tmpl, std::vector<PyArg>{to_pyarg(a)...});
}

}  // namespace orvek_core::common
