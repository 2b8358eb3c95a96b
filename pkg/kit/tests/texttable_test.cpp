/*
 * Renders small tables and compares the whole text, so that widths, rules and merged cells are
 * checked together. Merging and row separators are switched on before rows are appended; a plain
 * table has rules just around the header and at the end.
 */
#include "pkg/kit/texttable.h"

#include <gtest/gtest.h>

namespace pkg::kit {
namespace {

// A cell is blanked when it equals the one above and the columns to its left were merged as well,
// and the rule above it is left open. In the last row "r2" repeats, but its parent changed from
// "alpha" to "beta", so it is printed again.
TEST(TextTable, MergesDownColumnsOnlyUnderMergedParents) {
  TextTable t({"Lab Title", "Node Label", "Device", "Address"});
  t.SetMergeCells(true);
  t.SetRowSeparators(true);
  t.Append({"alpha", "r1", "serial0", "TCP/9000"});
  t.Append({"alpha", "r1", "vnc", "TCP/5900"});
  t.Append({"alpha", "r2", "serial0", "TCP/9001"});
  t.Append({"beta", "r2", "serial0", "TCP/9002"});
  EXPECT_EQ(t.Render(),
            "+-----------+------------+---------+----------+\n"
            "| Lab Title | Node Label | Device  | Address  |\n"
            "+-----------+------------+---------+----------+\n"
            "| alpha     | r1         | serial0 | TCP/9000 |\n"
            "+           +            +---------+----------+\n"
            "|           |            | vnc     | TCP/5900 |\n"
            "+           +------------+---------+----------+\n"
            "|           | r2         | serial0 | TCP/9001 |\n"
            "+-----------+------------+---------+----------+\n"
            "| beta      | r2         | serial0 | TCP/9002 |\n"
            "+-----------+------------+---------+----------+\n");
}

TEST(TextTable, PlainRowsWidthsAndOddInput) {
  TextTable t({"Node Label", "Device"});
  // The two bytes C3 A9 are one character and take one column of padding.
  t.Append({"r\xC3\xA9", "serial0", "extra"});  // a wider row widens the table
  t.Append({"r1"});                              // a shorter one is padded
  // The line end is rendered as a blank, which keeps the row on one line.
  t.Append({"two\nlines", ""});
  EXPECT_EQ(t.Render(),
            "+------------+---------+-------+\n"
            "| Node Label | Device  |       |\n"
            "+------------+---------+-------+\n"
            "| ré         | serial0 | extra |\n"
            "| r1         |         |       |\n"
            "| two lines  |         |       |\n"
            "+------------+---------+-------+\n");
  EXPECT_EQ(TextTable({"A"}).Render(), "+---+\n| A |\n+---+\n");
}

// The empty first cells do not merge, so the equal "x" beside them has no merged parent and is
// printed twice.
TEST(TextTable, EqualEmptyCellsAreNotMerged) {
  TextTable t({"A", "B"});
  t.SetMergeCells(true);
  t.SetRowSeparators(true);
  t.Append({"", "x"});
  t.Append({"", "x"});
  EXPECT_EQ(t.Render(),
            "+---+---+\n| A | B |\n+---+---+\n|   | x |\n+---+---+\n|   | x |\n+---+---+\n");
}

}  // namespace
}  // namespace pkg::kit
