#pragma once
// Reading what the client printed: its lines, and a table row's cells.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kyr::test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The cells of one printed table row: columns are two or more blanks apart.
inline std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> out;
  static const std::regex gap(" {2,}");
  for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) out.push_back(*it);
  return out;
}

}  // namespace kyr::test
