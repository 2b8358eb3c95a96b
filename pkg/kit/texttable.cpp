/*
 * Collects rows of text cells and draws them as an ASCII grid. Line breaks are taken out of cells
 * when they are stored, so Render can count on a cell filling one output line. Render works in
 * passes: it sizes the columns, marks the cells that join the one above, then draws borders and
 * rows from those two results.
 */
#include "pkg/kit/texttable.h"

#include <algorithm>

namespace pkg::kit {
namespace {

// Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" adds 1.
size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cells of a line of the table may not break it.
std::string OneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

}  // namespace

TextTable::TextTable(std::vector<std::string> header) : header_(std::move(header)) {
  for (auto& h : header_) h = OneLine(std::move(h));
}

void TextTable::Append(std::vector<std::string> row) {
  for (auto& c : row) c = OneLine(std::move(c));
  rows_.push_back(std::move(row));
}

std::string TextTable::Render() const {
  size_t cols = header_.size();
  for (const auto& r : rows_) cols = std::max(cols, r.size());
  auto cell = [](const std::vector<std::string>& r, size_t i) -> const std::string& {
    // Static because the lambda returns a reference, which must outlive the call.
    static const std::string empty;
    return i < r.size() ? r[i] : empty;
  };
  std::vector<size_t> width(cols, 0);
  for (size_t i = 0; i < cols; ++i) {
    width[i] = Width(cell(header_, i));
    for (const auto& r : rows_) width[i] = std::max(width[i], Width(cell(r, i)));
  }

  // merged[r][i]: row r's cell i joins the one above.
  std::vector<std::vector<bool>> merged(rows_.size(), std::vector<bool>(cols, false));
  if (merge_) {
    for (size_t r = 1; r < rows_.size(); ++r) {
      for (size_t i = 0; i < cols; ++i) {
        // With r1/a/x above r1/b/x only column 0 is marked: the break at column 1 keeps the equal
        // x cells apart.
        if (cell(rows_[r], i).empty() || cell(rows_[r], i) != cell(rows_[r - 1], i)) break;
        merged[r][i] = true;
      }
    }
  }

  auto rule = [&](const std::vector<bool>* open) {
    std::string line = "+";
    for (size_t i = 0; i < cols; ++i) {
      // The 2 stands for the blank on either side of the text; a width of 5 gives 7 dashes.
      line.append(width[i] + 2, open && (*open)[i] ? ' ' : '-');
      line += '+';
    }
    return line + "\n";
  };
  auto text_line = [&](const std::vector<std::string>& r, const std::vector<bool>* blank) {
    std::string line = "|";
    for (size_t i = 0; i < cols; ++i) {
      const std::string& c = blank && (*blank)[i] ? std::string() : cell(r, i);
      line += ' ';
      line += c;
      // width[i] is the column's largest Width, so this unsigned subtraction cannot wrap.
      line.append(width[i] - Width(c) + 1, ' ');
      line += '|';
    }
    return line + "\n";
  };

  std::string out = rule(nullptr);
  out += text_line(header_, nullptr);
  out += rule(nullptr);
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0 && separators_) out += rule(&merged[r]);
    out += text_line(rows_[r], &merged[r]);
  }
  if (!rows_.empty()) out += rule(nullptr);
  return out;
}

}  // namespace pkg::kit
