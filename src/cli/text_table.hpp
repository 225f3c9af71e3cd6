#pragma once
// Aligned text columns for the client's listings.
#include <cstddef>
#include <string>
#include <vector>

namespace kyr::cli {

// Rows of cells under a header, each column as wide as its widest cell, two spaces
// between columns, no trailing blanks; each line ends with a line feed. With
// `max_cell_width`, a longer cell is cut to that many columns, the last one "…".
[[nodiscard]] std::string format_table(const std::vector<std::string>& header,
                                       const std::vector<std::vector<std::string>>& rows,
                                       std::size_t max_cell_width = 0);

// `text` cut to at most `width` columns (code points), its last column "…" when cut.
[[nodiscard]] std::string cut_to_width(const std::string& text, std::size_t width);

}  // namespace kyr::cli
