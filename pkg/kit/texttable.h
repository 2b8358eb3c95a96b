#pragma once
// A plain-text table for terminals: a header, rows, column widths from the widest cell, optional
// separator lines between rows and optional merging of equal cells down a column.
//
//   pkg::kit::TextTable t({"Node Label", "Device", "Address"});
//   t.SetMergeCells(true);
//   t.SetRowSeparators(true);
//   t.Append({"r1", "serial0", "TCP/9000"});
//   t.Append({"r1", "vnc", "TCP/5900"});
//   std::cout << t.Render();
//
// Merging is hierarchical: a cell is left blank (and the separator above it left open) when it
// equals the cell above and every cell to its left in the row was merged too, so a node label
// shared by two labs is not joined across them. Widths count UTF-8 code points.
#include <string>
#include <vector>

namespace pkg::kit {

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);

  void SetMergeCells(bool on) { merge_ = on; }
  void SetRowSeparators(bool on) { separators_ = on; }
  // A row shorter than the header is padded with empty cells; a longer one widens the table.
  void Append(std::vector<std::string> row);
  size_t rows() const { return rows_.size(); }

  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  bool merge_ = false;
  bool separators_ = false;
};

}  // namespace pkg::kit
