#pragma once
// The mesh database's tables, its schema version and the steps that bring an older
// database up to them. Runs on a connection its caller holds.
#include <cstdint>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::mesh {

inline constexpr std::uint32_t MESH_SCHEMA_VERSION = 6;

// Creates what is missing, migrates old rows and columns, and records the version.
// A new database is made in one transaction; on an existing one each step commits on its
// own: a failing step leaves the earlier ones done. A database of a newer version fails
// with code 17 (SQLITE_SCHEMA).
sqlite::SqliteResult<void> init_mesh_schema(sqlite::Database& db);

// The six tables the node cannot run without; the first missing one fails with code
// 17 and "Missing table: {}".
sqlite::SqliteResult<void> verify_mesh_schema(sqlite::Database& db);

// The stored version; a missing row or a value outside 32 bits is an error.
sqlite::SqliteResult<std::uint32_t> read_schema_version(sqlite::Database& db);

}  // namespace kyr::core::mesh
