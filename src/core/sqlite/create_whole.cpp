#include "core/sqlite/create_whole.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/common/files.hpp"

namespace kyr::core::sqlite {

namespace {

SqliteError open_failure(const std::filesystem::path& path, std::string_view cause) {
  return SqliteError(SqliteError::Kind::Open, SQLITE_CANTOPEN,
                     fmt::format("Failed to create database {}: {}", path.native(), cause));
}

// The road both forms share: `make` writes the database under the sibling name, which
// then takes `path` once synced.
SqliteResult<bool> make_then_publish(const std::filesystem::path& path,
                                     const std::function<SqliteResult<void>(const std::filesystem::path&)>& make) {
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
  if (auto made = make(temp); !made) {
    (void)remove_temp();
    return std::unexpected(std::move(made.error()));
  }
  auto published = publish_file(temp, path);
  if (!published) {
    (void)remove_temp();
    return std::unexpected(open_failure(path, published.error().to_string()));
  }
  return *published;
}

}  // namespace

SqliteResult<bool> create_whole(const std::filesystem::path& path, OpenOptions options,
                                const std::function<SqliteResult<void>(Database&)>& fill) {
  options.create = true;
  options.read_only = false;
  options.wal = false;
  options.pragmas.clear();
  return make_then_publish(path, [&](const std::filesystem::path& temp) -> SqliteResult<void> {
    // The connection is closed at the end of this call, before the file is synced.
    auto db = Database::open(temp, options);
    if (!db) return std::unexpected(std::move(db.error()));
    auto ok = db->execute_script("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
    if (ok) ok = fill(*db);
    if (ok) ok = db->execute_script("PRAGMA journal_mode = WAL;");
    return ok;
  });
}

SqliteResult<bool> create_whole_from(const std::filesystem::path& path, std::span<const std::uint8_t> image) {
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  if (image.size() < 100 || std::memcmp(image.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected(open_failure(path, "the image is not an SQLite database"));
  }
  return make_then_publish(path, [&](const std::filesystem::path& temp) -> SqliteResult<void> {
    // A fresh file, never written through a link or onto a FIFO; the sync and the final
    // name are the shared road's.
    auto written = write_file_atomic(temp, image, {.mode = 0600, .durable = false});
    if (!written) return std::unexpected(open_failure(temp, written.error().to_string()));
    return {};
  });
}

SqliteResult<void> start_log(Database& db) {
  std::int64_t version = 0;
  {
    auto read = db.prepare("PRAGMA user_version");
    if (!read) return std::unexpected(read.error());
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    if (*row) version = read->column_int64(0);
  }
  return db.execute_script("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace kyr::core::sqlite
