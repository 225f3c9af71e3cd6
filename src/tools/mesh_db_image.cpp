// Build step: writes the C++ source of an empty node database, made by the schema code
// of this very build, for the host to write out on a first start.
//   kyr-mesh-db-image OUTPUT.cpp
#include <cstdio>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/mesh/storage/fresh_database.hpp"

namespace {

// One string literal, every byte that is not plain text as a three-digit octal escape:
// an escape never takes in the character after it.
std::string literal(const std::vector<std::uint8_t>& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  char escape[8];
  for (const std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?') {
      out += static_cast<char>(b);
      column += 1;
    } else {
      std::snprintf(escape, sizeof escape, "\\%03o", b);
      out += escape;
      column += 4;
    }
    if (column >= 96) {
      out += "\"\n\"";
      column = 0;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  auto dir = kyr::core::TempDir::create("kyr-db-image-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().to_string().c_str());
    return 1;
  }
  const auto path = dir->path() / "node.db";
  auto made = kyr::core::mesh::create_database_with_schema(path);
  if (!made || !*made) {
    std::fprintf(stderr, "could not make the database: %s\n", made ? "the name was taken" : made.error().to_string().c_str());
    return 1;
  }
  auto bytes = kyr::core::read_file<std::vector<std::uint8_t>>(path, kyr::core::FollowLinks::No);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().to_string().c_str());
    return 1;
  }
  std::string source =
      "// Made at build time by kyr-mesh-db-image: an empty node database.\n"
      "#include \"host/startup/fresh_mesh_db.hpp\"\n\n"
      "namespace kyr::host {\n\n"
      "namespace {\n"
      "constexpr char kImage[] =\n";
  source += literal(*bytes);
  source += ";\n}  // namespace\n\n"
            "std::span<const std::uint8_t> fresh_mesh_db_image() {\n"
            "  return {reinterpret_cast<const std::uint8_t*>(kImage), sizeof kImage - 1};\n"
            "}\n\n"
            "}  // namespace kyr::host\n";
  auto written = kyr::core::write_file_atomic(argv[1], source, {.durable = false});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
    return 1;
  }
  return 0;
}
