/*
 * Lays out rows of UTF-8 text in columns. Cells are first cut to the limit, if there is one, then
 * each column is measured over the header and the cells as shown, and finally the lines are padded
 * and joined.
 */
#include "cli/text_table.hpp"

#include <algorithm>


namespace kyr::cli {

namespace {

// Columns count code points, so names with accents still line up.
std::size_t width_of(const std::string& text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 code point and are not counted, so a two-byte "é"
  // is one column.
  for (const unsigned char c : text) n += (c & 0xC0U) != 0x80U ? 1 : 0;
  return n;
}

}  // namespace

std::string cut_to_width(const std::string& text, std::size_t width) {
  // A width of 0 means no limit.
  if (width == 0 || width_of(text) <= width) return text;
  // Keep width - 1 code points whole, then the ellipsis.
  std::size_t kept = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0U) != 0x80U) {
      // Stops at the first byte of the next code point, so the last kept one is never split:
      // "abcdef" at width 4 gives "abc…".
      if (kept == width - 1) break;
      ++kept;
    }
  }
  return text.substr(0, end) + "\u2026";
}

std::string format_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         std::size_t max_cell_width) {
  std::vector<std::vector<std::string>> cut;
  // Points at the caller's rows unless cutting is asked for, which spares a copy.
  const std::vector<std::vector<std::string>>* shown = &rows;
  if (max_cell_width > 0) {
    cut = rows;
    for (auto& row : cut) {
      for (auto& cell : row) cell = cut_to_width(cell, max_cell_width);
    }
    shown = &cut;
  }
  std::vector<std::size_t> widths(header.size(), 0);
  const auto measure = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's columns are ignored; rows that are too short are filled with empty
    // cells when printed.
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
  };
  measure(header);
  for (const auto& row : *shown) measure(row);
  std::string out;
  const auto put = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      line += cell;
      // The subtraction can't wrap below zero, because each printed cell was measured into
      // `widths` first.
      if (i + 1 < widths.size()) line.append(widths[i] - width_of(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  put(header);
  for (const auto& row : *shown) put(row);
  return out;
}

}  // namespace kyr::cli
