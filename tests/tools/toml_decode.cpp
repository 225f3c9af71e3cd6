// toml-decode: the decoder side of the toml-test protocol. Reads TOML from standard
// input; prints the tagged JSON and exits 0, or prints the error to standard error
// and exits 1. `--toml 1.1` reads TOML 1.1 instead of 1.0.
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "core/formats/toml/parser.hpp"
#include "tools/toml_tagged_json.hpp"

int main(int argc, char** argv) {
  kyr::core::toml::ParseOptions options;
  if (argc == 3 && std::strcmp(argv[1], "--toml") == 0 && std::strcmp(argv[2], "1.1") == 0) {
    options.version = kyr::core::toml::TomlVersion::V1_1;
  } else if (argc != 1) {
    std::cerr << "usage: toml-decode [--toml 1.1] < file.toml\n";
    return 2;
  }
  std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto document = kyr::core::toml::parse(text, options);
  if (!document) {
    std::cerr << document.error().to_string();
    return 1;
  }
  auto json = kyr::test::to_tagged_json(*document);
  if (!json) {
    json.error().attach_source(text);
    std::cerr << json.error().to_string();
    return 1;
  }
  std::cout << json->dump(2) << '\n';
  return 0;
}
