#include "core/sqlite/create_whole.hpp"

#include <sqlite3.h>

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/common/files.hpp"

namespace kyr::core::sqlite {

SqliteResult<bool> create_whole(const std::filesystem::path& path, OpenOptions options,
                                const std::function<SqliteResult<void>(Database&)>& fill) {
  configure_library();
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || std::string_view(vfs->zName).substr(0, 4) != "unix") return false;
  std::error_code ec;
  // Anything at the name, or a name that cannot be looked at: the ordinary road opens it
  // and reports what is wrong.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) return false;
  std::filesystem::path temp = path;
  temp += ".new";
  // True when none of the sibling's files is left.
  const auto remove_temp = [&temp] {
    bool gone = true;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::filesystem::path part = temp;
      part += suffix;
      std::error_code failed;
      std::filesystem::remove(part, failed);
      gone = gone && !failed;
    }
    return gone;
  };
  // What cannot be cleared from the sibling's name (a directory with content, say) must
  // not keep the database from opening: the ordinary road does not use that name.
  if (!remove_temp()) return false;
  options.create = true;
  options.read_only = false;
  options.wal = false;
  options.pragmas.clear();
  // The connection is closed at the end of the block, before the file is synced.
  auto made = [&]() -> SqliteResult<void> {
    auto db = Database::open(temp, options);
    if (!db) return std::unexpected(std::move(db.error()));
    auto ok = db->execute_script("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
    if (ok) ok = fill(*db);
    if (ok) ok = db->execute_script("PRAGMA journal_mode = WAL;");
    return ok;
  }();
  if (!made) {
    (void)remove_temp();
    return std::unexpected(std::move(made.error()));
  }
  auto published = publish_file(temp, path);
  if (!published) {
    (void)remove_temp();
    return std::unexpected(SqliteError(SqliteError::Kind::Open, SQLITE_CANTOPEN,
                                       fmt::format("Failed to create database {}: {}", path.native(),
                                                   published.error().to_string())));
  }
  return *published;
}

}  // namespace kyr::core::sqlite
