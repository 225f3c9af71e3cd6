// Build step: writes the C++ source of an empty database, made by the schema code of this
// very build, for the host to write out on a first start: the node database (`mesh`) or
// the bundle cache's index (`cache-index`).
//   kyr-db-image mesh|cache-index OUTPUT.cpp
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/files.hpp"
#include "core/mesh/storage/fresh_database.hpp"
#include "host/bundle_cache/cache_index_schema.hpp"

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

// The error's text of a making; an empty one once the database is at its path.
template <class Made>
std::string outcome(const Made& made) {
  if (!made) return made.error().to_string();
  return *made ? "" : "the name was taken";
}

// What each kind is made with, and the header and function its source defines.
struct Kind {
  std::string_view name;
  std::string_view header;
  std::string_view function;
  std::string_view what;
  std::string (*make)(const std::filesystem::path&);
};

constexpr Kind kKinds[] = {
    {"mesh", "host/startup/fresh_mesh_db.hpp", "fresh_mesh_db_image", "an empty node database",
     [](const std::filesystem::path& path) { return outcome(kyr::core::mesh::create_database_with_schema(path)); }},
    {"cache-index", "host/bundle_cache/cache_index_schema.hpp", "fresh_cache_index_image",
     "an empty bundle cache index",
     [](const std::filesystem::path& path) { return outcome(kyr::host::create_cache_index_with_schema(path)); }},
};

}  // namespace

int main(int argc, char** argv) {
  const Kind* kind = nullptr;
  for (const auto& k : kKinds) {
    if (argc == 3 && argv[1] == k.name) kind = &k;
  }
  if (kind == nullptr) {
    std::fprintf(stderr, "usage: %s mesh|cache-index OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  auto dir = kyr::core::TempDir::create("kyr-db-image-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().to_string().c_str());
    return 1;
  }
  const auto path = dir->path() / "image.db";
  if (const auto failed = kind->make(path); !failed.empty()) {
    std::fprintf(stderr, "could not make the database: %s\n", failed.c_str());
    return 1;
  }
  auto bytes = kyr::core::read_file<std::vector<std::uint8_t>>(path, kyr::core::FollowLinks::No);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().to_string().c_str());
    return 1;
  }
  std::string source = "// Made at build time by kyr-db-image: " + std::string(kind->what) + ".\n#include \"" +
                       std::string(kind->header) + "\"\n\nnamespace kyr::host {\n\nnamespace {\nconstexpr char kImage[] =\n";
  source += literal(*bytes);
  source += ";\n}  // namespace\n\nstd::span<const std::uint8_t> " + std::string(kind->function) +
            "() {\n  return {reinterpret_cast<const std::uint8_t*>(kImage), sizeof kImage - 1};\n}\n\n"
            "}  // namespace kyr::host\n";
  auto written = kyr::core::write_file_atomic(argv[2], source, {.durable = false});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
    return 1;
  }
  return 0;
}
