/*
 * Parses command-line flags into typed values and prints their help, with its own number, duration
 * and quoting rules. The number parsers return an error text, empty on success, and leave the
 * output untouched on failure. Each flag is a FlagValue owned by values_; formal_ maps names to
 * Flags that point at those values, and actual_ records the ones that were set. Parse calls
 * parseOne until it returns false, and what is left becomes args_. AddLogFlags registers the
 * logger's flags and keeps pointers to them, which ApplyLogFlags reads after parsing.
 */
#include "pkg/kit/flags.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <locale.h>
#include <sstream>
#include <stdexcept>

#include "pkg/kit/log.h"

namespace pkg::kit {

namespace flagsyntax {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 lower-cases ASCII letters but alters other characters too, so the result means
// something only when compared with a letter.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the last character: ^ at the start, 0 for a digit or base prefix, _ for
  // an underscore, ! for anything else. "0x_1f" passes because the prefix counts as a digit;
  // "1__0" fails at the second underscore.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Larger than every base, so callers need only one comparison to refuse the character.
  return 99;
}

}  // namespace

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// The base comes from the prefix: "0b101" is 5, "0x1f" is 31, "0o17" and "017" are both 15. A sign
// is refused as a bad digit.
std::string ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return std::string(kParseError);
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The length test makes a bare "0b" fall through to the octal branch, where b is a bad digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) return std::string(kParseError);
    // Tested before multiplying, so n can't wrap. With n at 1844674407370955161 in base 10, a next
    // digit 5 just fits and 6 is out of range.
    if (n > (max - static_cast<uint64_t>(d)) / base) return std::string(kRangeError);
    n = n * base + static_cast<uint64_t>(d);
  }
  // The rule needs the full text, because the removed prefix may stand right before an underscore.
  if (underscores && !underscoreOK(s0)) return std::string(kParseError);
  out = n;
  return {};
}

// One sign is taken off here and ParseUint reads the rest, so base prefixes work after a sign
// ("-0x10" is -16) and a second sign is a parse error.
std::string ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return std::string(kParseError);
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t un = 0;
  std::string err = ParseUint(body, un);
  if (!err.empty()) return err;
  // The sign is part of the text the underscore rule looks at; ParseUint checked the rest.
  const uint64_t cutoff = uint64_t{1} << 63;
  // The positive side ends at 2^63 - 1, the negative side one further at 2^63.
  if (!neg && un >= cutoff) return std::string(kRangeError);
  if (neg && un > cutoff) return std::string(kRangeError);
  // Negating as unsigned is defined even for 2^63, which becomes the smallest int64_t.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return {};
}

namespace {

// word must be lower case, since only s is folded. Callers compare the lengths first, which makes
// this a whole-word match.
bool equalFoldPrefix(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

// Checks the float literal grammar (after sign and underscores are dealt with).
bool validFloatSyntax(std::string_view s) {
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    hex = true;
    i = 2;
  }
  auto isDigit = [&](char c) {
    return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
  };
  bool digits = false, dot = false;
  // The mantissa is digits with at most one point anywhere among them, so "5." and ".5" pass and
  // "." fails for want of a digit.
  for (; i < s.size(); i++) {
    char c = s[i];
    if (isDigit(c)) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // hex floats need their p exponent
  char e = lower(s[i]);
  if (hex ? e != 'p' : e != 'e') return false;
  i++;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i == s.size()) return false;
  for (; i < s.size(); i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// strtod in the "C" locale, whatever the process's locale is.
#if defined(_WIN32)
// No newlocale on Windows. hatchway, the one program built there, never leaves the "C" locale,
// and mingw's strtod reads the same syntax (hex floats included).
double StrtodC(const char* s, char** end) { return std::strtod(s, end); }
#else
double StrtodC(const char* s, char** end) {
  // Created on the first call and kept until the process ends. A locale with a decimal comma would
  // otherwise make strtod stop at the point.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s, end, loc);
}
#endif

}  // namespace

std::string ParseFloat(std::string_view s, double& out) {
  if (s.empty()) return std::string(kParseError);
  std::string_view body = s;
  bool neg = false;
  bool signed_ = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  // Special values, letter case ignored.
  if (body.size() == 8 && equalFoldPrefix(body, "infinity")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  if (body.size() == 3 && equalFoldPrefix(body, "inf")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  // Unlike infinity, nan is not accepted with a sign.
  if (!signed_ && body.size() == 3 && equalFoldPrefix(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  std::string clean;
  clean.reserve(body.size() + 1);
  bool underscores = false;
  for (char c : body) {
    if (c == '_') {
      underscores = true;
    } else {
      clean.push_back(c);
    }
  }
  if (underscores && !underscoreOK(s)) return std::string(kParseError);
  if (!validFloatSyntax(clean)) return std::string(kParseError);
  char* end = nullptr;
  errno = 0;
  double v = StrtodC(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::string(kParseError);
  // A finite literal that overflows comes back infinite, as with "1e999"; the infinity words have
  // returned already.
  if (std::isinf(v)) return std::string(kRangeError);
  out = neg ? -v : v;
  return {};
}

namespace {

// One more than the largest positive int64_t count, because a negative duration may have this
// magnitude.
constexpr uint64_t kMaxDur = uint64_t{1} << 63;

// Leading decimal digits; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  // Having no digits is not an error: x is 0 and s keeps its length, which is how the caller
  // notices.
  size_t i = 0;
  x = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Keeps x * 10 within 2^63, so adding a digit can't wrap before the second test looks at the
    // sum.
    if (x > kMaxDur / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxDur) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits beyond what fits are consumed and ignored.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The fraction is x / scale: "25" gives 25 and 100. After the digits stop fitting, both stay as
  // they are and the rest only moves the position.
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxDur - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxDur) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// 0 stands for an unknown unit. Microseconds have three spellings: us, and the micro sign or the
// Greek mu before s, which look alike but differ in bytes.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

// Adds up groups of number and unit, such as "1h15m30.5s". One leading sign covers the whole text.
std::string ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return std::string(kParseError);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::string(kParseError);
    // The length before and after reading shows whether there were digits; ".5s" and "5.s" pass,
    // ".s" does not.
    size_t pl = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return std::string(kParseError);
    bool pre = pl != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      leadingFraction(s, f, scale);
      post = fl != s.size();
    }
    if (!pre && !post) return std::string(kParseError);
    size_t i = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return std::string(kParseError);  // missing unit
    uint64_t unit = unitOf(s.substr(0, i));
    s.remove_prefix(i);
    if (unit == 0) return std::string(kParseError);
    // Division tests the product before it is made, so v * unit can't wrap.
    if (v > kMaxDur / unit) return std::string(kParseError);
    v *= unit;
    if (f > 0) {
      // For "1.5s" f is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 ns. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return std::string(kParseError);
    }
    d += v;
    if (d > kMaxDur) return std::string(kParseError);
  }
  if (neg) {
    // Unsigned negation lets d reach 2^63, the smallest count.
    out = std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    return {};
  }
  if (d > kMaxDur - 1) return std::string(kParseError);
  out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return {};
}

namespace {

// Writes the fraction v/10^prec without trailing zeros (and without the point when it is 0) to
// the front of out, which is built back to front.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, and print turns on at the first one that isn't 0. With v 1500 and
  // prec 3 that writes 5 and the point and returns 1, which reads 1.5 once turned round.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

// Writes the text from its last character to its first and turns it round at the end, so each
// suffix is pushed before its number. 5400 s gives "1h30m0s" and 1500000 ns gives "1.5ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned also works for the smallest count, whose positive value doesn't fit
  // int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // reversed
  if (u < 1000000000) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev.push_back('\xb5');  // "µ" reversed: 0xc2 0xb5
      rev.push_back('\xc2');
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Shortest digits that read back exactly, laid out as %g does with a precision of 6 for the
  // choice between exponent and fixed form.
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as f. The parts
  // of this form are then laid out again by hand.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  int nd = static_cast<int>(digits.size());
  // 1234.5 arrives as 1.2345e+03: digits is "12345", nd 5, exp 3 and dp 4, so the point goes after
  // the fourth digit.
  int dp = exp + 1;  // position of the decimal point after the first dp digits
  constexpr int eprec = 6;
  std::string out = neg ? "-" : "";
  // So 100000 stays in fixed form while 1000000 becomes 1e+06, and 0.0001 stays while 0.00001
  // becomes 1e-05.
  if (exp < -4 || exp >= eprec) {
    // d.ddde±XX with at least two exponent digits
    out += digits.substr(0, 1);
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // Fixed form with exactly the shortest digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 1200 has the digits 12 and dp 4, so two zeros are added. Zero itself comes out as "0".
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid (then r is undefined).
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // Lead bytes c0 and c1 are left out, since they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    r = (uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    r = (uint32_t{c} & 0x0F) << 12 | (uint32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Refuses values that fit a shorter sequence, and the UTF-16 surrogates.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = (uint32_t{c} & 0x07) << 18 | (uint32_t{b(i + 1)} & 0x3F) << 12 |
        (uint32_t{b(i + 2)} & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable in the sense of unicode.IsPrint, for the code points defaults can reasonably hold:
// ASCII graphic characters and space, and non-ASCII characters except controls, separators,
// format characters and noncharacters.
bool isPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;                        // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;          // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;      // spaces and format characters
  if (r >= 0x2028 && r <= 0x202F) return false;      // separators, bidi controls
  if (r >= 0x205F && r <= 0x206F) return false;      // math space, invisible operators
  if (r == 0x3000 || r == 0xFEFF) return false;      // ideographic space, BOM
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;      // interlinear annotation
  // The mask looks at the low 16 bits, so this covers the last two code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;          // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xF0000) return false;                    // supplementary private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      auto c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int k = 12; k >= 0; k -= 4) out += kHex[(r >> k) & 0xF];
          } else {
            out += "\\U";
            for (int k = 28; k >= 0; k -= 4) out += kHex[(r >> k) & 0xF];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace flagsyntax

namespace {

using namespace flagsyntax;

// Any text is accepted, the empty one too. The default is shown quoted in the help, and an empty
// default is left out.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string v) : v_(std::move(v)) {}
  std::string Set(std::string_view t) override {
    v_ = std::string(t);
    return {};
  }
  std::string String() const override { return v_; }
  std::string_view TypeName() const override { return "string"; }
  bool IsZero(std::string_view t) const override { return t.empty(); }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

// IsBool lets parseOne take the flag without a value and set it to "true". The empty type name
// keeps the help from showing a value after the flag.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool v) : v_(v) {}
  std::string Set(std::string_view t) override {
    bool b = false;
    if (!ParseBool(t, b)) return "parse error";
    v_ = b;
    return {};
  }
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  bool IsZero(std::string_view t) const override { return t == "false"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

// The old value stays when the text doesn't parse. Set goes through ParseInt, so "0x10" sets 16.
class IntValue final : public FlagValue {
 public:
  explicit IntValue(int64_t v) : v_(v) {}
  std::string Set(std::string_view t) override {
    int64_t x = 0;
    std::string err = ParseInt(t, x);
    if (err.empty()) v_ = x;
    return err;
  }
  std::string String() const override { return std::to_string(v_); }
  std::string_view TypeName() const override { return "int"; }
  bool IsZero(std::string_view t) const override { return t == "0"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

class UintValue final : public FlagValue {
 public:
  explicit UintValue(uint64_t v) : v_(v) {}
  std::string Set(std::string_view t) override {
    uint64_t x = 0;
    std::string err = ParseUint(t, x);
    if (err.empty()) v_ = x;
    return err;
  }
  std::string String() const override { return std::to_string(v_); }
  std::string_view TypeName() const override { return "uint"; }
  bool IsZero(std::string_view t) const override { return t == "0"; }
  uint64_t* ptr() { return &v_; }

 private:
  uint64_t v_;
};

class FloatValue final : public FlagValue {
 public:
  explicit FloatValue(double v) : v_(v) {}
  std::string Set(std::string_view t) override {
    double x = 0;
    std::string err = ParseFloat(t, x);
    if (err.empty()) v_ = x;
    return err;
  }
  std::string String() const override { return FormatFloat(v_); }
  std::string_view TypeName() const override { return "float"; }
  bool IsZero(std::string_view t) const override { return t == "0"; }
  double* ptr() { return &v_; }

 private:
  double v_;
};

// FormatDuration writes zero as "0s", which is why IsZero compares with that and not with "0".
class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds v) : v_(v) {}
  std::string Set(std::string_view t) override {
    std::chrono::nanoseconds x{};
    // Any duration syntax error reads as a parse error, as in Go's flag package.
    if (!ParseDuration(t, x).empty()) return "parse error";
    v_ = x;
    return {};
  }
  std::string String() const override { return FormatDuration(v_); }
  std::string_view TypeName() const override { return "duration"; }
  bool IsZero(std::string_view t) const override { return t == "0s"; }
  std::chrono::nanoseconds* ptr() { return &v_; }

 private:
  std::chrono::nanoseconds v_;
};

// Back-quoted word in the help text names the value; otherwise the value's kind.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // "write to `file`" gives the name file and the text "write to file". Only the first pair
  // counts, and a lone back quote stays in the text.
  const std::string& usage = f.usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {std::string(f.value->TypeName()), usage};
}

}  // namespace

// Errors go to standard error and requested help to standard output. The streams are only pointed
// at, so one set later must outlive its use here.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr), help_out_(&std::cout) {}
FlagSet::~FlagSet() = default;

// Redirects help too, so a separate SetHelpOutput has to come after this call.
void FlagSet::SetOutput(std::ostream& out) {
  out_ = &out;
  help_out_ = &out;
}
void FlagSet::SetHelpOutput(std::ostream& out) { help_out_ = &out; }
std::ostream& FlagSet::Output() const { return *out_; }

// A usage function set earlier would take precedence in UsageTo and hide the header, so it is
// cleared.
void FlagSet::SetUsageHeader(std::function<void(std::ostream&)> header) {
  header_ = std::move(header);
  usage_ = nullptr;
}
void FlagSet::SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

void FlagSet::UsageTo(std::ostream& out) const {
  if (usage_) {
    usage_(out);
  } else {
    if (header_) {
      header_(out);
    } else if (name_.empty()) {
      out << "Usage:\n";
    } else {
      out << "Usage of " << name_ << ":\n";
    }
    PrintDefaults(out);
  }
  out.flush();
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : formal_) {
    std::string b = "  -" + f.name;
    auto [type, usage] = unquoteUsage(f);
    if (!type.empty()) {
      b += ' ';
      b += type;
    }
    // One-letter switches keep their help on the same line.
    if (b.size() <= 4) {
      // Four characters are two spaces, the dash and a one-letter name with no value word.
      b += '\t';
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    // def_value is the text from the time of definition, so the help shows the default even after
    // the flag was set.
    if (!f.value->IsZero(f.def_value)) {
      b += " (default ";
      b += f.value->QuoteDefault() ? Quote(f.def_value) : f.def_value;
      b += ')';
    }
    out << b << '\n';
  }
}

std::string FlagSet::DefaultsText() const {
  std::ostringstream os;
  PrintDefaults(os);
  return os.str();
}

Flag& FlagSet::define(std::unique_ptr<FlagValue> v, std::string name, std::string usage) {
  // These names could not be typed: parseOne cuts the name at = and refuses a further dash. The
  // throw marks a mistake in the program, not in its arguments.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos)
    throw std::logic_error("flag " + Quote(name) + " has an invalid name");
  if (formal_.count(name)) throw std::logic_error(name_ + " flag redefined: " + name);
  // The object stays where it is when the unique_ptr moves into values_, so this pointer and those
  // handed to callers remain good as long as the FlagSet.
  FlagValue* raw = v.get();
  values_.push_back(std::move(v));
  std::string def = raw->String();
  auto [it, _] = formal_.emplace(name, Flag{name, std::move(usage), std::move(def), raw});
  return it->second;
}

// The pointer is taken before the value moves into define. It points at the flag's storage, so it
// reads the default now and the parsed value after Parse.
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  auto* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  auto* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}
int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  auto* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}
uint64_t* FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  auto v = std::make_unique<UintValue>(def);
  auto* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  auto v = std::make_unique<FloatValue>(def);
  auto* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}
std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string usage) {
  auto v = std::make_unique<DurationValue>(def);
  auto* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}
FlagValue* FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  FlagValue* p = value.get();
  define(std::move(value), std::move(name), std::move(usage));
  return p;
}

void FlagSet::fail(ParseResult& r, std::string msg) {
  *out_ << msg << '\n';
  Usage();
  r.status = ParseStatus::kError;
  r.error = std::move(msg);
}

// One flag from the front of rest. Returns false when the flags end (or on help/error, with r
// set accordingly).
bool FlagSet::parseOne(std::vector<std::string>& rest, ParseResult& r) {
  if (rest.empty()) return false;
  const std::string s = rest.front();
  // A word without a dash, or a lone "-", ends the flags and stays in rest as an argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest.erase(rest.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Catches "---x" and "-=x". The word has not been taken from rest yet, so it is still there
  // after the error.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fail(r, "bad flag syntax: " + s);
    return false;
  }
  rest.erase(rest.begin());
  bool has_value = false;
  std::string value;
  // Only the first = splits, so "-name=a=b" gives the value "a=b"; "-name=" gives an empty value,
  // which still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the program has not defined help or h itself.
    if (name == "help" || name == "h") {
      UsageTo(*help_out_);
      r.status = ParseStatus::kHelp;
      return false;
    }
    fail(r, "flag provided but not defined: -" + name);
    return false;
  }
  Flag& f = it->second;
  if (f.value->IsBool()) {
    // A boolean takes its value only after =: in "-x false" the word false is the first argument
    // after the flags.
    if (has_value) {
      if (std::string err = f.value->Set(value); !err.empty()) {
        fail(r, "invalid boolean value " + Quote(value) + " for -" + name + ": " + err);
        return false;
      }
    } else if (std::string err = f.value->Set("true"); !err.empty()) {
      fail(r, "invalid boolean flag " + name + ": " + err);
      return false;
    }
  } else {
    // The next word is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && !rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
      has_value = true;
    }
    if (!has_value) {
      fail(r, "flag needs an argument: -" + name);
      return false;
    }
    if (std::string err = f.value->Set(value); !err.empty()) {
      fail(r, "invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      return false;
    }
  }
  // Done only after Set succeeded, so a refused value doesn't mark the flag as set.
  actual_[f.name] = &f;
  return true;
}

// Works on a copy. An error stops at that point: flags before it keep their new values and args_
// gets what was not consumed.
ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  ParseResult r;
  std::vector<std::string> rest = args;
  while (parseOne(rest, r)) {
  }
  args_ = std::move(rest);
  return r;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  ParseResult r = Parse(args);
  if (!r.ok()) {
    // std::exit doesn't destroy the caller's local streams, so what they hold is written out
    // first.
    out_->flush();
    help_out_->flush();
    std::exit(r.exit_code());
  }
}

// Does what the command line does for one flag, marking it as set, but returns the error without
// printing anything.
std::string FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return "no such flag -" + std::string(name);
  if (std::string err = it->second.value->Set(value); !err.empty()) return err;
  actual_[it->second.name] = &it->second;
  return {};
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [_, f] : formal_) fn(f);
}

// ---- the leveled logger's flags ----

namespace {

// strconv's own error text, which these values report unchanged.
std::string numErrorText(std::string_view fn, std::string_view s, const std::string& err) {
  // Only the range text is passed on; any other error reads as invalid syntax, as in strconv.Atoi:
  // parsing "x": invalid syntax.
  return std::string(fn) + ": parsing " + Quote(s) + ": " +
         (err == "value out of range" ? "value out of range" : "invalid syntax");
}

// Decimal only, 32-bit, as strconv.ParseInt(s, 10, 32).
std::string parseDecimal32(std::string_view fn, std::string_view s, int& out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return numErrorText(fn, s, "syntax");
  int64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return numErrorText(fn, s, "syntax");
    v = v * 10 + (c - '0');
    // The cap lies beyond the 32-bit range and keeps v * 10 from overflowing on long input. The
    // loop goes on, so a bad character later is still a syntax error.
    if (v > int64_t{1} << 32) v = int64_t{1} << 32;  // saturate; range checked below
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
    return numErrorText(fn, s, "value out of range");
  out = static_cast<int>(v);
  return {};
}

// Set passes the level to the logger at once, so it counts even before ApplyLogFlags.
class LevelValue final : public FlagValue {
 public:
  std::string Set(std::string_view t) override {
    int v = 0;
    std::string err = parseDecimal32("strconv.ParseInt", t, v);
    if (!err.empty()) return err;
    level = v;
    log::SetVerbosity(v);
    return {};
  }
  std::string String() const override { return std::to_string(level); }
  int level = 0;
};

// Takes a severity name in any letter case, whose place in the table is its number, or a number.
// The number isn't limited here; ApplyLogFlags clamps it to 0 to 3.
class SeverityValue final : public FlagValue {
 public:
  SeverityValue() = default;
  std::string Set(std::string_view t) override {
    static constexpr std::string_view kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    for (int i = 0; i < 4; i++) {
      std::string_view n = kNames[i];
      if (n.size() == t.size()) {
        bool eq = true;
        for (size_t k = 0; k < n.size(); k++)
          if ((t[k] & ~0x20) != n[k]) eq = false;
        if (eq) {
          severity = i;
          return {};
        }
      }
    }
    int v = 0;
    std::string err = parseDecimal32("strconv.Atoi", t, v);
    if (!err.empty()) return err;
    severity = v;
    return {};
  }
  std::string String() const override { return std::to_string(severity); }
  int severity = 2;  // errors and worse reach standard error when logging to files
};

// pattern=N[,pattern=N...]; kept for compatibility of command lines, per-file levels are not
// applied by this logger.
class ModuleSpecValue final : public FlagValue {
 public:
  std::string Set(std::string_view t) override {
    std::string_view rest = t;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      // Each part needs exactly one = with something before it; a level below 0 is refused too.
      if (eq == std::string_view::npos || eq == 0 || part.find('=', eq + 1) != std::string_view::npos)
        return "syntax error: expect comma-separated list of filename=N";
      int v = 0;
      if (!parseDecimal32("strconv.ParseInt", part.substr(eq + 1), v).empty() || v < 0)
        return "syntax error: expect comma-separated list of filename=N";
    }
    spec = std::string(t);
    return {};
  }
  std::string String() const override { return spec; }
  std::string spec;
};

// file.go:N; accepted and kept, stack traces on a line are not emitted by this logger.
class TraceLocationValue final : public FlagValue {
 public:
  std::string Set(std::string_view t) override {
    if (t.empty()) {
      loc.clear();
      return {};
    }
    // The last colon splits, so the file part may contain colons itself. The line number must be
    // at least 1.
    size_t colon = t.rfind(':');
    int line = 0;
    if (colon == std::string_view::npos || colon == 0 ||
        !parseDecimal32("strconv.Atoi", t.substr(colon + 1), line).empty() || line <= 0)
      return "syntax error: expect file.go:234";
    loc = std::string(t);
    return {};
  }
  std::string String() const override { return loc; }
  std::string loc;
};

// Pointers into the values of the FlagSet last given to AddLogFlags, which must still exist when
// ApplyLogFlags runs.
struct LogFlags {
  LevelValue* v = nullptr;
  SeverityValue* threshold = nullptr;
  bool* logtostderr = nullptr;
  bool* alsologtostderr = nullptr;
  std::string* log_dir = nullptr;
  std::string program;
};
LogFlags g_log_flags;

}  // namespace

void AddLogFlags(FlagSet& fs) {
  auto level = std::make_unique<LevelValue>();
  // Starting from the logger's present level keeps ApplyLogFlags from changing it when -v isn't
  // given.
  level->level = log::Verbosity();
  g_log_flags.v = static_cast<LevelValue*>(fs.Var(std::move(level), "v", "log level for V logs"));
  fs.Var(std::make_unique<ModuleSpecValue>(), "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  g_log_flags.logtostderr = fs.Bool("logtostderr", false, "log to standard error instead of files");
  g_log_flags.alsologtostderr =
      fs.Bool("alsologtostderr", false, "log to standard error as well as files");
  g_log_flags.threshold = static_cast<SeverityValue*>(
      fs.Var(std::make_unique<SeverityValue>(), "stderrthreshold",
             "logs at or above this threshold go to stderr"));
  g_log_flags.log_dir = fs.String("log_dir", "", "If non-empty, write log files in this directory");
  fs.String("log_link", "", "If non-empty, add symbolic links in this directory to the log files");
  fs.Var(std::make_unique<TraceLocationValue>(), "log_backtrace_at",
         "when logging hits line file:N, emit a stack trace");
  fs.Int("logbuflevel", 0,
         "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
         "buffer INFO only; ...). Has limited applicability on non-prod platforms.");
  // A path as the set's name is cut to its last element: "/usr/bin/fabric" logs as fabric.
  std::string prog = fs.Name();
  if (size_t slash = prog.rfind('/'); slash != std::string::npos) prog.erase(0, slash + 1);
  g_log_flags.program = prog.empty() ? "program" : prog;
}

void ApplyLogFlags() {
  // AddLogFlags sets all the pointers together, so testing this one covers the others.
  if (!g_log_flags.v) return;
  log::SetVerbosity(g_log_flags.v->level);
  int sev = g_log_flags.threshold->severity;
  if (*g_log_flags.alsologtostderr) sev = 0;
  sev = std::clamp(sev, 0, 3);
  log::SetStderrThreshold(static_cast<log::Severity>(sev));
  // -logtostderr wins over -log_dir: the directory isn't passed to the logger then. A directory
  // that can't be used is reported and the program goes on.
  if (!g_log_flags.log_dir->empty() && !*g_log_flags.logtostderr) {
    if (!log::SetLogDir(*g_log_flags.log_dir, g_log_flags.program))
      log::Error("cannot open a log file in {}; logging to standard error",
                 *g_log_flags.log_dir);
  }
}

}  // namespace pkg::kit
