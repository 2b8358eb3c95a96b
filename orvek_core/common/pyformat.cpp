/*
 * Renders values as Python prints them and applies %-style templates to them. The to_pyarg
 * overloads turn JSON values and exceptions into PyArg, a tagged value. py_format_args scans the
 * template from left to right, parses a conversion into a Spec and takes arguments in order,
 * rendering them through str, repr, format_integer or format_float. The body is built first and
 * pad applies the width last, counting code points. Text is handled as UTF-8 bytes, and a template
 * that does not fit its arguments ends in a TypeError or ValueError.
 */
#include "orvek_core/common/pyformat.h"

#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::common {

namespace {

// Writes the lowest `digits` hex digits of v, highest first. The count is 2, 4 or 8 and selects
// the x, u or U form. For v = 0xAD and 2 digits the shifts are 4 and 0, which gives \xad.
void append_hex_escape(std::string& out, unsigned v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += '\\';
  out += digits == 2 ? 'x' : (digits == 4 ? 'u' : 'U');
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  std::uint32_t min;
  // The high bits of the lead byte give the length and its low bits start the code point. min is
  // the smallest value that needs this length, kept for the overlong check at the end.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid. Testing it here keeps the loop from reading
  // past the view.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. The bytes C0 80, for
  // example, decode to 0, which is below the min of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string repr_str_impl(std::string_view s, bool ascii_only) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes, unless the text holds a single quote and no double quote: it's is shown as
  // "it's". Text with both kinds stays in single quotes, and its single quotes are escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_seq(s, i, cp);
    if (n == 0) {  // a byte that is no valid text: shown as its escape
      append_hex_escape(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is skipped, so a valid sequence right after the bad byte is still decoded.
      ++i;
      continue;
    }
    if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD) {
      // Control characters, the no-break space and the soft hyphen are escaped even when other
      // non-ASCII text is kept. None of them exceeds 0xFF, so two digits are enough.
      append_hex_escape(out, cp, 2);
    } else if (ascii_only && cp >= 0x80) {
      append_hex_escape(out, cp, cp <= 0xFF ? 2 : (cp <= 0xFFFF ? 4 : 8));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += quote;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes, so é, stored in two bytes, counts once.
// The text is not validated.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts at the first byte of the code point that follows the wanted ones, so a character is not
// split. With a, é, b and count 2 the cut falls at byte 3. The result is a view into s and lives
// only as long as its text.
std::string_view prefix_code_points(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// Serves both JSON types: members follow the iteration order of J, which is insertion order for
// ordered_json and sorted keys for json. Nested values recurse, so strings inside containers are
// quoted.
template <class J>
std::string repr_json_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return py_repr_float(v.template get<double>());
    case nlohmann::json::value_t::string:
      return py_repr_str(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += repr_json_impl(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += py_repr_str(it.key());
        out += ": ";
        out += repr_json_impl(it.value());
      }
      return out + "}";
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "None";
}

}  // namespace

std::string py_repr_str(std::string_view s) { return repr_str_impl(s, false); }

// Prints the value in scientific form, splits that into sign, digits and exponent, then places the
// point itself. Special values return early, since they have no digits to split; the sign of
// negative zero is kept.
std::string py_repr_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's choice between fixed and exponent notation.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // Exponent form is used below 1e-4 and from 1e16 on. 1.5e-7 has digits 15 and exp -7, which
  // gives 1.5e-07; a single digit gets no point, as in 1e+16.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  } else if (exp < 0) {
    // exp is -4 to -1 here. For 0.00012 the digits are 12 and exp is -4, so three zeros follow the
    // point.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // exp + 1 digits stand before the point. 1234.5 has digits 12345 and exp 3, so it splits after
    // the fourth. 100.0 has the single digit 1 and exp 2, so two zeros are added, and .0 still
    // marks it as a float.
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

std::string py_repr_json(const nlohmann::ordered_json& v) { return repr_json_impl(v); }
std::string py_repr_json(const nlohmann::json& v) { return repr_json_impl(v); }
// Only the outermost string loses its quotes; strings inside a list or dictionary keep them.
std::string py_str_json(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr_json_impl(v);
}

// The order of the tests matters: boost's system_error derives from std::runtime_error and would
// be named RuntimeError if that test came first. Error leads because it carries its own name.
std::string py_exception_name(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return std::string(err->name());
  if (dynamic_cast<const boost::system::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

std::string py_exception_str(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->str();
  return e.what();
}

std::string py_exception_repr(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->repr();
  return py_exception_name(e) + "(" + py_repr_str(e.what()) + ")";
}

// The 64 bits are kept in int_, and the flag marks values too large for a signed reading. The
// largest uint64 has the same bits as -1, so readers must check big_unsigned_ before using int_.
PyArg PyArg::unsigned_integer(std::uint64_t v) {
  PyArg a;
  a.kind_ = Kind::kInt;
  a.int_ = static_cast<std::int64_t>(v);
  a.big_unsigned_ = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return a;
}

std::string PyArg::str() const {
  switch (kind_) {
    case Kind::kNone:
      return "None";
    case Kind::kBool:
      return int_ ? "True" : "False";
    case Kind::kInt:
      return big_unsigned_ ? std::to_string(uint_value()) : std::to_string(int_);
    case Kind::kFloat:
      return py_repr_float(float_);
    case Kind::kStr:
    case Kind::kObject:
      return str_;
  }
  return {};
}

std::string PyArg::repr() const {
  switch (kind_) {
    case Kind::kStr:
      return py_repr_str(str_);
    case Kind::kObject:
      return repr_;
    default:
      return str();
  }
}

// Kinds must match first, so integer 1, True and 1.0 are all different here, unlike in Python. The
// flag is compared as well, which keeps -1 apart from the largest uint64. A NaN is not equal to
// itself.
bool operator==(const PyArg& a, const PyArg& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case PyArg::Kind::kNone:
      return true;
    case PyArg::Kind::kBool:
    case PyArg::Kind::kInt:
      return a.int_ == b.int_ && a.big_unsigned_ == b.big_unsigned_;
    case PyArg::Kind::kFloat:
      return a.float_ == b.float_;
    case PyArg::Kind::kStr:
      return a.str_ == b.str_;
    case PyArg::Kind::kObject:
      return a.str_ == b.str_ && a.repr_ == b.repr_;
  }
  return false;
}

// Scalars keep their kind, so %d and %f accept numbers taken from JSON.
PyArg to_pyarg(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return PyArg::none();
    case nlohmann::json::value_t::boolean:
      return PyArg::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return PyArg::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return PyArg::unsigned_integer(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return PyArg::floating(j.get<double>());
    case nlohmann::json::value_t::string:
      return PyArg::string(j.get<std::string>());
    default: {
      // For a list or dictionary str and repr are the same text, so it is rendered once and
      // copied.
      std::string r = py_repr_json(j);
      std::string s = r;
      return PyArg::object(std::move(s), std::move(r));
    }
  }
}

PyArg to_pyarg(const nlohmann::json& j) { return to_pyarg(nlohmann::ordered_json(j)); }

PyArg to_pyarg(const std::exception& e) {
  return PyArg::object(py_exception_str(e), py_exception_repr(e));
}

// Rethrowing gives access to the exception's type. A null pointer becomes None, and a thrown
// object that is not a std::exception has no text, so its str is empty.
PyArg to_pyarg(const std::exception_ptr& e) {
  if (!e) return PyArg::none();
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return to_pyarg(ex);
  } catch (...) {
    return PyArg::object("", "Exception()");
  }
}

// ---- the % operator ---------------------------------------------------------------------------

namespace {

// A width or precision of -1 means none was given, which differs from 0: %f prints six decimals,
// %.0f prints none.
struct Spec {
  bool alt = false, zero = false, left = false, space = false, plus = false;
  int width = -1;
  int precision = -1;
  char type = 's';
};

// Widens body to the width and never shortens it. The left flag wins over zero, so %-05d of 42
// gives 42 and three spaces. Zeros apply only to numbers; text is filled with spaces.
std::string pad(std::string body, const Spec& sp, bool numeric) {
  auto len = static_cast<int>(count_code_points(body));
  if (sp.width <= len) return body;
  auto fill = static_cast<std::size_t>(sp.width - len);
  if (sp.left) return body + std::string(fill, ' ');
  if (numeric && sp.zero) {
    // zeros go after the sign and the base prefix
    std::size_t at = 0;
    // Finds where the zeros go. %06d of -42 has fill 3 and inserts after the sign, giving -00042;
    // %#06x of 255 has fill 2 and inserts after 0x, giving 0x00ff.
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    if (body.size() >= at + 2 && body[at] == '0' &&
        (body[at + 1] == 'x' || body[at + 1] == 'X' || body[at + 1] == 'o'))
      at += 2;
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

const char* type_name(const PyArg& a) {
  switch (a.kind()) {
    case PyArg::Kind::kNone:
      return "NoneType";
    case PyArg::Kind::kBool:
      return "bool";
    case PyArg::Kind::kInt:
      return "int";
    case PyArg::Kind::kFloat:
      return "float";
    case PyArg::Kind::kStr:
      return "str";
    case PyArg::Kind::kObject:
      return "object";
  }
  return "object";
}

// Reduces the argument to a sign and an unsigned magnitude, then prints the magnitude in the
// chosen base. Booleans count as 0 and 1. Floats are accepted by d, i and u only and lose their
// fraction, so -2.7 gives -2.
std::string format_integer(const PyArg& a, const Spec& sp) {
  bool neg = false;
  std::uint64_t mag = 0;
  if (a.kind() == PyArg::Kind::kInt || a.kind() == PyArg::Kind::kBool) {
    if (a.is_big_unsigned()) {
      mag = a.uint_value();
    } else {
      std::int64_t v = a.int_value();
      neg = v < 0;
      // Negating the lowest int64 directly would overflow. Adding 1 first gives 2^63 - 1 after
      // negation, and the final + 1 is done unsigned, giving 2^63.
      mag = neg ? (static_cast<std::uint64_t>(-(v + 1)) + 1) : static_cast<std::uint64_t>(v);
    }
  } else if (a.kind() == PyArg::Kind::kFloat && (sp.type == 'd' || sp.type == 'i' ||
                                                 sp.type == 'u')) {
    double v = std::trunc(a.float_value());
    // trunc leaves NaN and infinity as they are. They must be stopped before the cast to an
    // integer below, which is undefined for them.
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    neg = v < 0;
    // 2^64 is the first value that does not fit mag, so it takes the text path instead of the
    // cast.
    if (std::fabs(v) >= 18446744073709551616.0) {
      // beyond 64 bits: the exact decimal digits of the truncated value
      char big[400];
      // The largest double has 309 digits before the point, so the buffer is big enough.
      std::snprintf(big, sizeof big, "%.0f", std::fabs(v));
      std::string digits(big);
      if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
        digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
      std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
      return pad(sign + digits, sp, true);
    }
    mag = static_cast<std::uint64_t>(std::fabs(v));
  } else {
    if (sp.type == 'd' || sp.type == 'i' || sp.type == 'u')
      throw TypeError(std::string("%") + sp.type + " format: a real number is required, not " +
                      type_name(a));
    throw TypeError(std::string("%") + sp.type + " format: an integer is required, not " +
                    type_name(a));
  }
  char buf[32];
  switch (sp.type) {
    case 'x':
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(mag));
      break;
    case 'X':
      std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(mag));
      break;
    case 'o':
      std::snprintf(buf, sizeof buf, "%llo", static_cast<unsigned long long>(mag));
      break;
    default:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(mag));
  }
  std::string digits(buf);
  // Precision is a minimum number of digits: %.3d of 7 gives 007. The prefix is not counted, so
  // %#.4x of 255 gives 0x00ff.
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  std::string prefix;
  if (sp.alt && sp.type == 'x') prefix = "0x";
  if (sp.alt && sp.type == 'X') prefix = "0X";
  if (sp.alt && sp.type == 'o') prefix = "0o";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  // The sign stands before an unsigned magnitude, so %x of -255 gives -ff and not a two's
  // complement pattern.
  return pad(sign + prefix + digits, sp, true);
}

std::string format_float(const PyArg& a, const Spec& sp) {
  double v;
  if (a.kind() == PyArg::Kind::kFloat) {
    v = a.float_value();
  } else if (a.kind() == PyArg::Kind::kInt || a.kind() == PyArg::Kind::kBool) {
    v = a.is_big_unsigned() ? static_cast<double>(a.uint_value())
                            : static_cast<double>(a.int_value());
  } else {
    throw TypeError(std::string("must be real number, not ") + type_name(a));
  }
  // Builds a C format from the alt, plus and space flags and the type. Width, zero and left are
  // kept out because pad applies them; passing them here too would pad twice.
  std::string f = "%";
  if (sp.alt) f += '#';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  f += ".*";
  f += sp.type;
  int prec = sp.precision < 0 ? 6 : sp.precision;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, f.c_str(), prec, v);
  std::string body;
  // snprintf returns the length it needed, so a result that did not fit, such as %.600f, is
  // printed again into n + 1 bytes. The extra byte holds the terminating null and is dropped by
  // resize.
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), prec, v);
    big.resize(static_cast<std::size_t>(n));
    body = std::move(big);
  } else {
    body.assign(buf, static_cast<std::size_t>(n));
  }
  // Python spells non-finite values in lower case for e/f/g and upper case for E/F/G, as C does;
  // zero padding never applies to them.
  Spec s2 = sp;
  if (!std::isfinite(v)) s2.zero = false;
  return pad(std::move(body), s2, true);
}

}  // namespace

std::string py_format_args(std::string_view t, const std::vector<PyArg>& args) {
  std::string out;
  out.reserve(t.size() + 16 * args.size());
  std::size_t next = 0;
  // Hands out arguments strictly in order. %*.*f with 8, 2 and 3.14159 takes the width, then the
  // precision, then the value, and gives 3.14 after four spaces.
  auto take = [&]() -> const PyArg& {
    if (next >= args.size()) throw TypeError("not enough arguments for format string");
    return args[next++];
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= t.size()) throw ValueError("incomplete format");
    if (t[i] == '(') throw TypeError("format requires a mapping");
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so %05d sets zero and
    // then reads a width of 5.
    for (; i < t.size(); ++i) {
      char f = t[i];
      if (f == '#') sp.alt = true;
      else if (f == '0') sp.zero = true;
      else if (f == '-') sp.left = true;
      else if (f == ' ') sp.space = true;
      else if (f == '+') sp.plus = true;
      else break;
    }
    if (i < t.size() && t[i] == '*') {
      const PyArg& w = take();
      if (w.kind() != PyArg::Kind::kInt) throw TypeError("* wants int");
      sp.width = static_cast<int>(w.int_value());
      // A negative width from an argument means left alignment: -5 acts like the left flag with
      // width 5.
      if (sp.width < 0) {
        sp.left = true;
        sp.width = -sp.width;
      }
      ++i;
    } else {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        // The first digit replaces the -1 that means no width; later ones shift it, so 12 is read
        // as 1, then 12.
        sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (t[i] - '0');
        ++i;
      }
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      // A point without digits means precision 0, not the default.
      sp.precision = 0;
      if (i < t.size() && t[i] == '*') {
        const PyArg& p = take();
        if (p.kind() != PyArg::Kind::kInt) throw TypeError("* wants int");
        // A negative precision counts as 0, since -1 would read as not given.
        sp.precision = static_cast<int>(std::max<std::int64_t>(0, p.int_value()));
        ++i;
      } else {
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
          sp.precision = sp.precision * 10 + (t[i] - '0');
          ++i;
        }
      }
    }
    while (i < t.size() && (t[i] == 'h' || t[i] == 'l' || t[i] == 'L')) ++i;  // length: ignored
    if (i >= t.size()) throw ValueError("incomplete format");
    sp.type = t[i];
    switch (sp.type) {
      // Takes no argument; flags and digits written before the second % have no effect.
      case '%':
        out += '%';
        break;
      case 's':
      case 'r':
      case 'a': {
        const PyArg& a = take();
        // For a, text is escaped to ASCII, while other kinds use their plain repr.
        std::string s = sp.type == 's' ? a.str()
                        : sp.type == 'r'
                            ? a.repr()
                            : (a.kind() == PyArg::Kind::kStr ? repr_str_impl(a.text(), true)
                                                              : a.repr());
        // Precision cuts the text before the width is applied: %5.2s of abc gives three spaces and
        // ab.
        if (sp.precision >= 0) s = std::string(prefix_code_points(s, sp.precision));
        out += pad(std::move(s), sp, false);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += format_integer(take(), sp);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        out += format_float(take(), sp);
        break;
      case 'c': {
        const PyArg& a = take();
        std::string s;
        // Accepts text of exactly one code point, or an integer in the Unicode range, which is
        // encoded as UTF-8 below. 0x20AC takes the three-byte branch and becomes E2 82 AC.
        if (a.kind() == PyArg::Kind::kStr && count_code_points(a.text()) == 1) {
          s = a.text();
        } else if (a.kind() == PyArg::Kind::kInt && a.int_value() >= 0 &&
                   a.int_value() <= 0x10FFFF) {
          auto cp = static_cast<std::uint32_t>(a.int_value());
          if (cp < 0x80) {
            s += static_cast<char>(cp);
          } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
          } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
          }
        } else {
          throw TypeError("%c requires int or char");
        }
        out += pad(std::move(s), sp, false);
        break;
      }
      default: {
        char buf[96];
        // i is the byte offset of the type character in the template. The fixed text with the
        // longest possible index stays below 96 bytes.
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu",
                      sp.type, static_cast<unsigned char>(sp.type), i);
        throw ValueError(buf);
      }
    }
  }
  // Leftover arguments are an error too: one %s with two arguments throws, and the text built so
  // far is discarded.
  if (next < args.size()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace orvek_core::common
