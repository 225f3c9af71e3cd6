#include "core/mesh/storage/registry_rows.hpp"

#include <array>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/json/parse.hpp"

#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/mesh/storage/kv_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/types/module_metadata_json.hpp"

namespace kyr::core::mesh {

namespace {

constexpr std::string_view kRegisterRegistrySql =
    "INSERT OR REPLACE INTO registry (module_id, node_id, metadata, state, version, updated_at)\n"
    "                     VALUES (?, ?, ?, ?, 1, ?)";
constexpr std::string_view kRegisterViewSql =
    "INSERT OR REPLACE INTO kv_store (module_id, key, value, created_at, updated_at)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?4)";
constexpr std::string_view kUpdateStateSql =
    "INSERT INTO registry (module_id, node_id, metadata, state, version, updated_at)\n"
    "                 VALUES (?, 'unknown', '{}', ?, 1, ?)\n"
    "                 ON CONFLICT(module_id) DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at";

constexpr std::array<std::string_view, 14> kMetadataFields = {
    "name",      "version",        "runtime_type", "config",          "provides_services",       "dependencies",
    "replication_factor", "wasm_path", "placement_constraints", "platforms", "bundle_checksum", "bundle_size",
    "signing_key_fingerprint", "ext"};

using Bytes = std::vector<std::uint8_t>;

sqlite::SqliteResult<void> bind_run(sqlite::StatementCache::Lease& stmt) { return stmt->run(); }

// Runs `steps` in a transaction of its own, or inside the caller's as a savepoint.
template <class Steps>
sqlite::SqliteResult<void> atomically(MeshConnection& c, Steps steps) {
  const bool nested = c.db.in_transaction();
  if (auto ok = c.db.execute_script(nested ? "SAVEPOINT registry_rows" : "BEGIN DEFERRED"); !ok) return ok;
  if (auto ok = steps(); !ok) {
    if (nested) {
      if (c.db.execute_script("ROLLBACK TO SAVEPOINT registry_rows")) {
        (void)c.db.execute_script("RELEASE SAVEPOINT registry_rows");
      }
    } else if (c.db.in_transaction()) {
      (void)c.db.execute_script("ROLLBACK");
    }
    return ok;
  }
  if (auto ok = c.db.execute_script(nested ? "RELEASE SAVEPOINT registry_rows" : "COMMIT"); !ok) {
    if (!nested && c.db.in_transaction()) (void)c.db.execute_script("ROLLBACK");
    return ok;
  }
  return {};
}

}  // namespace

std::string module_key(const ModuleId& id) { return id.name + "@" + id.version + "/" + id.instance; }

ModuleId parse_module_key(std::string_view key) {
  ModuleId id;
  const auto at = key.find('@');
  if (at == std::string_view::npos) {
    id.name = std::string(key);
    id.version = "1.0.0";
    id.instance = Uuid::new_v4().to_string();
    return id;
  }
  id.name = std::string(key.substr(0, at));
  const std::string_view rest = key.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    id.version = std::string(rest);
    id.instance = Uuid::new_v4().to_string();
  } else {
    id.version = std::string(rest.substr(0, slash));
    id.instance = std::string(rest.substr(slash + 1));
  }
  return id;
}

std::size_t module_metadata_field(std::string_view name) {
  for (std::size_t i = 0; i < kMetadataFields.size(); ++i) {
    if (kMetadataFields[i] == name) return i;
  }
  return kMetadataFields.size();
}

StorageResult<ModuleRegistration> prepare_module_registration(const security::ValueKey& value_key, const ModuleId& id,
                                                              std::string_view node_id, const ModuleMetadata& metadata,
                                                              UnixSeconds now) {
  // The path is the one member whose bytes come from a file system, not from text.
  if (metadata.wasm_path && !is_valid_utf8(metadata.wasm_path->native())) {
    return fail(StorageError::custom("path contains invalid UTF-8 characters"));
  }
  auto written = serialize_module_metadata(metadata);
  if (!written) return fail(StorageError::custom(written.error().to_string()));
  ModuleRegistration out;
  out.key = module_key(id);
  out.node_id = std::string(node_id);
  out.metadata_text = written->dump();
  out.now = now;
  nlohmann::json view;  // members in ascending order, nested objects too
  view["metadata"] = nlohmann::json::parse(out.metadata_text);
  view["node_id"] = std::string(node_id);
  view["state"] = "Loading";
  view["updated_at"] = now;
  const std::string view_text = view.dump();
  auto sealed = security::encrypt_value(value_key, Bytes(view_text.begin(), view_text.end()));
  if (!sealed) return fail(StorageError::custom(sealed.error().to_string()));
  out.sealed_view = std::move(*sealed);
  return out;
}

sqlite::SqliteResult<void> write_module_registration(MeshConnection& c, const ModuleRegistration& r) {
  return atomically(c, [&]() -> sqlite::SqliteResult<void> {
    auto stmt = c.cache.prepare(c.db, kRegisterRegistrySql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = (*stmt)->bind_text(1, r.key); !ok) return ok;
    if (auto ok = (*stmt)->bind_text(2, r.node_id); !ok) return ok;
    if (auto ok = (*stmt)->bind_text(3, r.metadata_text); !ok) return ok;
    if (auto ok = (*stmt)->bind_int64(4, 0); !ok) return ok;
    if (auto ok = (*stmt)->bind_int64(5, r.now); !ok) return ok;
    if (auto ok = bind_run(*stmt); !ok) return ok;
    auto view_stmt = c.cache.prepare(c.db, kRegisterViewSql);
    if (!view_stmt) return std::unexpected(std::move(view_stmt.error()));
    if (auto ok = (*view_stmt)->bind_text(1, kRegistryModule); !ok) return ok;
    if (auto ok = (*view_stmt)->bind_text(2, r.key); !ok) return ok;
    if (auto ok = (*view_stmt)->bind_blob(3, r.sealed_view); !ok) return ok;
    if (auto ok = (*view_stmt)->bind_int64(4, r.now); !ok) return ok;
    return bind_run(*view_stmt);
  });
}

sqlite::SqliteResult<void> update_module_state_row(MeshConnection& c, const ModuleId& id, std::int64_t code,
                                                   UnixSeconds now) {
  auto stmt = c.cache.prepare(c.db, kUpdateStateSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = (*stmt)->bind_text(1, module_key(id)); !r) return r;
  if (auto r = (*stmt)->bind_int64(2, code); !r) return r;
  if (auto r = (*stmt)->bind_int64(3, now); !r) return r;
  return (*stmt)->run();
}

sqlite::SqliteResult<void> remove_module_rows(MeshConnection& c, const ModuleId& id) {
  const std::string key = module_key(id);
  return atomically(c, [&]() -> sqlite::SqliteResult<void> {
    for (std::string_view sql : {std::string_view("DELETE FROM registry WHERE module_id = ?"),
                                 std::string_view("DELETE FROM kv_store WHERE module_id = '__registry__' AND key = ?")}) {
      auto stmt = c.cache.prepare(c.db, sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = (*stmt)->bind_text(1, key); !r) return r;
      if (auto r = (*stmt)->run(); !r) return r;
    }
    return {};
  });
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::register_module(const ModuleId& id,
                                                                           std::string_view node_id,
                                                                           const ModuleMetadata& metadata,
                                                                           UnixSeconds now, Txn txn) {
  // JSON and encryption before the job: the connection is held for SQL only.
  auto prepared = prepare_module_registration(key_, id, node_id, metadata, now);
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto body = [r = std::move(*prepared)](MeshConnection& c) -> StorageResult<void> {
    if (auto ok = write_module_registration(c, r); !ok) {
      return fail(StorageError::custom(db_error(std::move(ok.error())).to_string()));
    }
    return {};
  };
  co_return co_await run<void>("Failed to register module: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::update_module_state(const ModuleId& id,
                                                                               RegistryModuleState state,
                                                                               UnixSeconds now, Txn txn) {
  auto body = [id, code = static_cast<std::int64_t>(state), now](MeshConnection& c) -> StorageResult<void> {
    if (auto r = update_module_state_row(c, id, code, now); !r) return fail(db_error(std::move(r.error())));
    return {};
  };
  co_return co_await run<void>("Task join error: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<std::optional<RegistryModuleState>>> SqliteStorage::get_module_state(
    const ModuleId& id, Txn txn) {
  auto body = [key = module_key(id)](MeshConnection& c) -> StorageResult<std::optional<RegistryModuleState>> {
    auto stmt = c.cache.prepare(c.db, "SELECT state FROM registry WHERE module_id = ?");
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    if (auto r = (*stmt)->bind_text(1, key); !r) return fail(db_error(std::move(r.error())));
    auto row = (*stmt)->step();
    if (!row) return fail(db_error(std::move(row.error())));
    if (!*row) return std::optional<RegistryModuleState>{};
    if ((*stmt)->column_type(0) != sqlite::ColumnType::Integer) {
      return fail(db_error(sqlite::SqliteError(sqlite::SqliteError::Kind::Step, 20,
                                               "Invalid column type at index 0, name state")));
    }
    const std::int64_t code = (*stmt)->column_int64(0);
    if (code < INT32_MIN || code > INT32_MAX) {
      return fail(db_error(sqlite::SqliteError(sqlite::SqliteError::Kind::Step, 20,
                                               fmt::format("Integer {} out of range at index 0", code))));
    }
    return std::optional<RegistryModuleState>(registry_state_from_code(code));
  };
  co_return co_await run<std::optional<RegistryModuleState>>("Failed to get module state: {}", txn, std::move(body));
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::remove_module(const ModuleId& id, Txn txn) {
  auto body = [id](MeshConnection& c) -> StorageResult<void> {
    if (auto ok = remove_module_rows(c, id); !ok) return fail(db_error(std::move(ok.error())));
    return {};
  };
  co_return co_await run<void>("Task join error: {}", txn, std::move(body));
}

namespace {
// A view row without a registry row has never had its state changed: Loading.
RegistryModuleState state_of(const std::map<std::string, std::int64_t>& states, const std::string& key) {
  const auto found = states.find(key);
  return found == states.end() ? RegistryModuleState::Loading : registry_state_from_code(found->second);
}
}  // namespace

boost::asio::awaitable<StorageResult<std::vector<RegistryEntry>>> SqliteStorage::list_all_modules(Txn txn) {
  struct Rows {
    std::vector<std::pair<std::string, Bytes>> view;
    std::vector<std::array<std::string, 3>> registry;  // read only when the view is empty
    std::map<std::string, std::int64_t> states;         // module key -> stored state code
  };
  auto body = [](MeshConnection& c) -> StorageResult<Rows> {
    Rows rows;
    auto stmt = c.cache.prepare(c.db, "SELECT key, value FROM kv_store WHERE module_id = '__registry__'");
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return fail(db_error(std::move(row.error())));
      if (!*row) break;
      rows.view.emplace_back((*stmt)->column_text(0), (*stmt)->column_blob(1));
    }
    auto states = c.cache.prepare(c.db, "SELECT module_id, state FROM registry");
    if (!states) return fail(db_error(std::move(states.error())));
    for (;;) {
      auto row = (*states)->step();
      if (!row) return fail(db_error(std::move(row.error())));
      if (!*row) break;
      rows.states[(*states)->column_text(0)] = (*states)->column_int64(1);
    }
    if (!rows.view.empty()) return rows;
    auto reg = c.cache.prepare(c.db, "SELECT module_id, node_id, metadata FROM registry");
    if (!reg) return fail(db_error(std::move(reg.error())));
    for (;;) {
      auto row = (*reg)->step();
      if (!row) return fail(db_error(std::move(row.error())));
      if (!*row) break;
      rows.registry.push_back({(*reg)->column_text(0), (*reg)->column_text(1), (*reg)->column_text(2)});
    }
    return rows;
  };
  auto rows = co_await run<Rows>("Failed to list all modules: {}", txn, std::move(body));
  if (!rows) co_return fail(std::move(rows.error()));
  // A row that does not decode is skipped, so one bad row cannot hide the others.
  auto skip = [](const std::string& key, std::string_view cause) {
    KYR_LOG_WARN(kStorageLogTarget, "Skipped an undecodable registry row", {{"key", key}, {"cause", cause}});
  };
  std::vector<RegistryEntry> entries;
  for (const auto& [key, sealed] : rows->view) {
    auto clear = security::decrypt_value(key_, sealed);
    if (!clear) {
      skip(key, clear.error().to_string());
      continue;
    }
    auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()));
    if (!doc) {
      skip(key, doc.error().to_string());
      continue;
    }
    if (!doc->is_object() || !doc->contains("node_id") || !(*doc)["node_id"].is_string()) {
      skip(key, "Missing node_id");
      continue;
    }
    const nlohmann::ordered_json metadata_value =
        doc->contains("metadata") ? (*doc)["metadata"] : nlohmann::ordered_json(nullptr);
    auto metadata = deserialize_module_metadata(metadata_value);
    if (!metadata) {
      skip(key, metadata.error().to_string());
      continue;
    }
    entries.push_back({parse_module_key(key), (*doc)["node_id"].get<std::string>(), std::move(*metadata),
                       state_of(rows->states, key)});
  }
  KYR_LOG_DEBUG(kStorageLogTarget,
                fmt::format("[PHASE1-DEBUG] list_all_modules: found {} modules in kv_store", entries.size()));
  if (!rows->view.empty()) co_return entries;
  for (const auto& [key, node_id, metadata_text] : rows->registry) {
    auto metadata = deserialize_module_metadata(metadata_text);
    if (!metadata) {
      skip(key, metadata.error().to_string());
      continue;
    }
    entries.push_back({parse_module_key(key), node_id, std::move(*metadata), state_of(rows->states, key)});
  }
  co_return entries;
}

}  // namespace kyr::core::mesh
