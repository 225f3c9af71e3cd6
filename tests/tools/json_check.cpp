// json-check: exits 0 when our JSON reader accepts the file, 1 with the error text on
// standard error when it refuses it, 2 when the file cannot be read.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/formats/json/parse.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: json-check FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "json-check: cannot read " << argv[1] << "\n";
    return 2;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = kyr::core::json::parse(text);
  if (!value) {
    std::cerr << value.error().to_string() << "\n";
    return 1;
  }
  return 0;
}
