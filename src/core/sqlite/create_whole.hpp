#pragma once
// A database file made whole before it takes its name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::sqlite {

// Makes a database that does not exist yet under a sibling name (`path` + ".new") with
// its journal in memory and no syncs, lets `fill` write its schema, leaves it in WAL
// mode, then syncs it once and renames it into place: made at its own name, the WAL
// switch and the first commits cost several synced writes. A crash meanwhile leaves only
// the sibling, which the next try replaces, never a half-made database at `path`.
// Answers whether it made the database. False, with nothing made, when anything is at
// `path` (a link too), the sibling's name cannot be cleared, or SQLite's default files
// are not the operating system's (the rename needs real files): the caller then opens
// `path` as usual. `options` opens the sibling; its journal mode and pragmas are not used.
SqliteResult<bool> create_whole(const std::filesystem::path& path, OpenOptions options,
                                const std::function<SqliteResult<void>(Database&)>& fill);

// create_whole with the file's bytes given whole (a copy of a database that
// create_whole made, journal mode and all) in place of a fill: the statements' parsing
// is most of a new schema's cost. Bytes that do not begin as an SQLite database are
// refused, with nothing made.
SqliteResult<bool> create_whole_from(const std::filesystem::path& path, std::span<const std::uint8_t> image);

// SQLite starts a WAL database's log at its first write, syncing the log's new header
// and, for this connection's first sync, the directory. Rewriting the version as it is
// does that write, changing nothing: a caller runs it where the syncs cost least, before
// the first write that something waits for.
SqliteResult<void> start_log(Database& db);

}  // namespace kyr::core::sqlite
