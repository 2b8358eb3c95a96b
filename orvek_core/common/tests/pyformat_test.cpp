/*
 * Checks printf-style formatting against the results of Python's % operator. Values of many types
 * go through py_format and the text is compared literally; errors have their own test, and
 * mismatches between template and arguments must raise TypeError or ValueError with the wording
 * Python uses.
 */
#include "orvek_core/common/pyformat.h"

#include <gtest/gtest.h>

#include <limits>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"

namespace orvek_core::common {
namespace {

enum class Color { kRed };
// Both overloads stand in the enum's own namespace, where argument-dependent lookup can find them:
// %s takes the first, %r the second.
std::string py_str(Color) { return "RED"; }
std::string py_repr(Color) { return "<Color.RED: 1>"; }

// Expected values are what Python's `template % args` gives.
TEST(PyFormat, MatchesPythonPercentOperator) {
  std::optional<std::string> none;
  struct C {
    std::string got, want;
  };
  // Some rows rest on less obvious rules. %d drops the fraction, so -3.99 gives -3. In %05d the
  // width counts the sign, so -42 becomes -0042. 2.675 is stored slightly below its decimal value
  // and gives 2.67, while 0.25 is an exact tie and rounds to the even digit, 0.2. A star takes its
  // number from the arguments: 4 is the width for 7. Valid UTF-8 stays as it is under %r, but a
  // lone 0xff byte is escaped.
  const std::vector<C> cases = {
      {py_format("%s %s %s", none, true, false), "None True False"},
      {py_format("%r %r", none, true), "None True"},
      {py_format("%r", "it's"), "\"it's\""},
      {py_format("%r", "a'b\"c"), "'a\\'b\"c'"},
      {py_format("%r", "tab\tnl\n\x01"), "'tab\\tnl\\n\\x01'"},
      {py_format("%r", "caf\xc3\xa9"), "'caf\xc3\xa9'"},
      {py_format("%r", std::string("\xff")), "'\\xff'"},
      {py_format("%d%%", 50), "50%"},
      {py_format("%d", true), "1"},
      {py_format("%d", 3.99), "3"},
      {py_format("%d", -3.99), "-3"},
      {py_format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {py_format("%+d % d", 5, 5), "+5  5"},
      {py_format("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {py_format("%x", -255), "-ff"},
      {py_format("%f", 1.5), "1.500000"},
      {py_format("%.2f", 2.675), "2.67"},
      {py_format("%s", 1.0), "1.0"},
      {py_format("%s", 0.1), "0.1"},
      {py_format("%s", 1e16), "1e+16"},
      {py_format("%s", 1.5e-5), "1.5e-05"},
      {py_format("%s", 123456789.125), "123456789.125"},
      {py_format("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |"},
      {py_format("%s", std::vector<std::string>{"a", "b"}), "['a', 'b']"},
      {py_format("%s", std::vector<int>{}), "[]"},
      {py_format("%s", Dict{{"a", 1}, {"b", nullptr}, {"c", {true, "x"}}}),
       "{'a': 1, 'b': None, 'c': [True, 'x']}"},
      {py_format("%s", Dict("plain")), "plain"},
      {py_format("%r", Dict("plain")), "'plain'"},
      {py_format("%s/%r", Color::kRed, Color::kRed), "RED/<Color.RED: 1>"},
      {py_format("%s", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {py_format("%c%c", 65, "b"), "Ab"},
      {py_format("%*d|%.*f", 4, 7, 1, 0.25), "   7|0.2"},
      {py_format("no args"), "no args"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Errors print as Python prints exceptions: %s the text, %r the class name and arguments.
TEST(PyFormat, ExceptionsRenderLikePython) {
  LLDError e("host down");
  EXPECT_EQ(py_format("Heartbeat failure suppressed: %r", e),
            "Heartbeat failure suppressed: LLDError('host down')");
  EXPECT_EQ(py_format("(%s) %s", e.name(), e), "(LLDError) host down");
  // The pointer is looked into, so the stored error's own class name and arguments appear.
  std::exception_ptr p = std::make_exception_ptr(ComputeNotSynced("c1"));
  EXPECT_EQ(py_format("%r", p), "ComputeNotSynced('c1')");
  // A standard exception is shown under the matching Python class name.
  std::runtime_error re("boom");
  EXPECT_EQ(py_format("%r", re), "RuntimeError('boom')");
}

TEST(PyFormat, ArgumentMismatchRaisesTypeErrorWithPythonText) {
  try {
    (void)py_format("%s %s", 1);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.str(), "not enough arguments for format string");
  }
  try {
    (void)py_format("%s", 1, 2);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.str(), "not all arguments converted during string formatting");
  }
  try {
    (void)py_format("%d", "x");
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.str(), "%d format: a real number is required, not str");
  }
  // An empty optional counts as None, hence NoneType in the message.
  try {
    (void)py_format("%d", std::optional<int>());
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.str(), "%d format: a real number is required, not NoneType");
  }
  EXPECT_THROW((void)py_format("%q", 1), ValueError);
  // The template is parsed even without arguments, so a trailing percent sign is an error here,
  // unlike in a log call.
  EXPECT_THROW((void)py_format("50%"), ValueError);
}

}  // namespace
}  // namespace orvek_core::common
