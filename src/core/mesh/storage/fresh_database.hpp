#pragma once
// A new node database from a copy made at build time by the schema code itself: a first
// start then writes the file out instead of parsing some forty statements, which is
// milliseconds on the start-up's path.
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/errors/storage_error.hpp"

namespace kyr::core::mesh {

// The bytes of an empty node database as `create_database_with_schema` makes it, used by
// every later first start in this process. Empty: the schema code runs again.
void use_fresh_database_image(std::span<const std::uint8_t> image);

// The page size a node database is made with; one made by an earlier build keeps its own.
inline constexpr int kNodePageSize = 1024;

// Makes the node database at `path` with the schema code, never the image; answers
// whether it made it (false when something is at `path` already).
StorageResult<bool> create_database_with_schema(const std::filesystem::path& path);

}  // namespace kyr::core::mesh
