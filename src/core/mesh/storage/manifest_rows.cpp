/*
 * Reads and writes the module_manifests and module_deployments rows. A storage method first turns
 * its arguments into plain strings and second counts, packs them into a body that works on a
 * MeshConnection, and hands that body to run with the caller's Txn and a message format for
 * failures. Inside a body a failed SQLite call leaves at once through db_error. Manifests pass
 * through as opaque JSON text, while a deployment is turned into JSON by deployment_record_json
 * before its body is made.
 */
#include "core/mesh/storage/manifest_rows.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/rfc3339.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/types/deployment_config_json.hpp"

namespace kyr::core::mesh {

namespace {

// The table's key is name plus version, so storing the same pair again replaces the whole row,
// registered_at included; unlike the manifest insert, nothing of the old row is carried over.
constexpr std::string_view kStoreDeploymentSql =
    "INSERT OR REPLACE INTO module_deployments\n"
    "                 (module_name, module_version, deployment_json, registered_at, last_updated)\n"
    "                 VALUES (?, ?, ?, ?, ?)";

// A rewrite takes a fresh rowid (so the newest of one second lists first) and keeps
// the row's first creation time.
constexpr std::string_view kStoreManifestSql =
    "INSERT OR REPLACE INTO module_manifests (module_id, manifest_json, created_at, updated_at)\n"
    "                 VALUES (?1, ?2, COALESCE((SELECT created_at FROM module_manifests WHERE module_id = ?1), ?3), ?3)";

// Rounds down even before the epoch: 1.9 s gives 1 and -0.5 s gives -1, where a duration_cast
// would cut the latter to 0.
std::int64_t whole_seconds(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

ResultOf<std::string, std::string> deployment_record_json(const DeploymentRecord& record) {
  auto config = serialize_deployment_config(record.deployment_config);
  if (!config) return fail(config.error().to_string());
  // ordered_json keeps the keys in the order they are set here, where plain json would sort them
  // by name.
  nlohmann::ordered_json out;
  out["module_name"] = record.module_name;
  out["module_version"] = record.module_version;
  out["deployment_config"] = std::move(*config);
  // The formatter gets the full nanosecond times; the table's own time columns get whole_seconds
  // of the same values.
  out["registered_at"] = format_rfc3339(record.registered_at, UtcOffsetForm::Z);
  out["last_updated"] = format_rfc3339(record.last_updated, UtcOffsetForm::Z);
  std::string text;
  text.reserve(128);
  // dump throws on a string that is not valid UTF-8. The catch turns that into an error result,
  // which store_deployment reports as a serialization error.
  try {
    text = out.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
  return text;
}

// A missing manifest is a success holding an empty optional, so callers can tell it from a failed
// read.
boost::asio::awaitable<StorageResult<std::optional<std::string>>> SqliteStorage::get_manifest_json(const ModuleId& id,
                                                                                                 Txn txn) {
  // The body owns its key string and so does not depend on the id reference while the coroutine is
  // suspended.
  auto body = [key = module_key(id)](MeshConnection& c) -> StorageResult<std::optional<std::string>> {
    auto stmt = c.cache.prepare(c.db, "SELECT manifest_json FROM module_manifests WHERE module_id = ?");
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    if (auto r = (*stmt)->bind_text(1, key); !r) return fail(db_error(std::move(r.error())));
    auto row = (*stmt)->step();
    if (!row) return fail(db_error(std::move(row.error())));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>((*stmt)->column_text(0));
  };
  co_return co_await run<std::optional<std::string>>("Failed to get manifest: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<std::vector<std::pair<ModuleId, std::string>>>>
SqliteStorage::list_manifest_jsons(Txn txn) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  auto body = [](MeshConnection& c) -> StorageResult<Rows> {
    auto stmt =
        c.cache.prepare(c.db, "SELECT module_id, manifest_json FROM module_manifests ORDER BY updated_at DESC, rowid DESC");
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    Rows rows;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return fail(db_error(std::move(row.error())));
      if (!*row) break;
      rows.emplace_back((*stmt)->column_text(0), (*stmt)->column_text(1));
    }
    return rows;
  };
  // The body collects raw keys and texts; the keys become ModuleIds after run has returned, which
  // keeps the parsing out of the database work. An empty table gives an empty vector.
  auto rows = co_await run<Rows>("Failed to list manifests: {}", txn, std::move(body));
  if (!rows) co_return fail(std::move(rows.error()));
  std::vector<std::pair<ModuleId, std::string>> out;
  out.reserve(rows->size());
  for (auto& [key, json] : *rows) out.emplace_back(parse_module_key(key), std::move(json));
  co_return out;
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::store_manifest_json(const ModuleId& id, std::string json,
                                                                            Txn txn) {
  // The clock is read once, when the body is made. Its value is bound to ?3, which serves as
  // updated_at and, for a new row, as created_at too: a manifest stored at 100 and again at 250
  // ends with created_at 100 and updated_at 250.
  auto body = [key = module_key(id), json = std::move(json),
               now = whole_seconds(std::chrono::system_clock::now())](MeshConnection& c) -> StorageResult<void> {
    auto stmt = c.cache.prepare(c.db, kStoreManifestSql);
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    if (auto r = (*stmt)->bind_text(1, key); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_text(2, json); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_int64(3, now); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->run(); !r) return fail(db_error(std::move(r.error())));
    return {};
  };
  co_return co_await run<void>("Failed to store manifest: {}", txn, std::move(body));
}

// The record is turned into JSON before any database work, so one that cannot be serialized leaves
// the table untouched.
boost::asio::awaitable<StorageResult<void>> SqliteStorage::store_deployment(const DeploymentRecord& record, Txn txn) {
  auto json = deployment_record_json(record);
  if (!json) co_return fail(StorageError::serialization(std::move(json.error())));
  // Everything the body needs is copied out of the record here, so the reference is not used once
  // run has been called. It must still be valid when the awaitable starts, which is when it is
  // first awaited.
  auto body = [name = record.module_name, version = record.module_version, json = std::move(*json),
               registered = whole_seconds(record.registered_at),
               updated = whole_seconds(record.last_updated)](MeshConnection& c) -> StorageResult<void> {
    auto stmt = c.cache.prepare(c.db, kStoreDeploymentSql);
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    if (auto r = (*stmt)->bind_text(1, name); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_text(2, version); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_text(3, json); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_int64(4, registered); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_int64(5, updated); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->run(); !r) return fail(db_error(std::move(r.error())));
    return {};
  };
  co_return co_await run<void>("Failed to store deployment: {}", txn, std::move(body));
}

}  // namespace kyr::core::mesh
