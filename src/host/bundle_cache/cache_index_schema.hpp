#pragma once
// The bundle cache's index: its schema, and a new index made from it. A first start writes
// out the copy the build made with this code (`fresh_cache_index_image`) instead of
// running the statements, which is a millisecond of the start-up's CPU.
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/sqlite/sqlite.hpp"

namespace kyr::host {

// How the index is opened: every use of its connection holds the cache's own lock.
core::sqlite::OpenOptions cache_index_options();

// The index's tables, made where missing; rows kept in an older form move to the current one.
core::sqlite::SqliteResult<void> apply_cache_index_schema(core::sqlite::Database& db);

// Makes the index at `path` with the schema code, never the image; answers whether it made
// it (false when something is at `path` already).
core::sqlite::SqliteResult<bool> create_cache_index_with_schema(const std::filesystem::path& path);

// The bytes of an empty index as `create_cache_index_with_schema` made it at build time.
std::span<const std::uint8_t> fresh_cache_index_image();

}  // namespace kyr::host
