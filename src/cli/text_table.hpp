#pragma once
// Aligned text columns for the client's listings.
#include <string>
#include <vector>

namespace kyr::cli {

// Rows of cells under a header, each column as wide as its widest cell, two spaces
// between columns, no trailing blanks; each line ends with a line feed.
[[nodiscard]] std::string format_table(const std::vector<std::string>& header,
                                       const std::vector<std::vector<std::string>>& rows);

}  // namespace kyr::cli
