/*
 * Applies Raft log entries to the node's SQLite tables, several entries to one transaction. An
 * entry passes from apply to apply_entry, which decodes it under a savepoint, answers a repeated
 * request from its stored reply or dispatches to the run overload for its command, then writes the
 * audit row and the reply. Finished entries wait in pending_ with their original bytes until
 * commit_batch stores the applied id, commits, and then sends notifications and events. If the
 * transaction is lost, open_batch applies the waiting entries again from those bytes. The
 * connection mutex stays held while a batch is open, since the transaction spans several calls.
 */
#include "core/mesh/raft/state_machine.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/mesh/raft/command_checks.hpp"
#include "core/mesh/raft/snapshot_format.hpp"
#include "core/mesh/storage/applied_request_rows.hpp"
#include "core/mesh/storage/kv_rows.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/mesh/storage/registry_view_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/storage/storage_register_module.hpp"
#include "core/types/trust_records_json.hpp"

namespace kyr::core::mesh {

namespace {

using Bytes = std::vector<std::uint8_t>;
using sqlite::SqliteError;
using sqlite::SqliteResult;

// Why a command did not apply. `transient`: roll everything back and let the engine
// retry; otherwise the refusal is recorded and the log moves on.
struct Fault {
  // True makes apply return an error with the applied index unchanged. False turns the fault into
  // a "failed" audit row and an Error reply, and the index still advances.
  bool transient = false;
  // For a refusal this becomes the audit details and the reply text, and it is stored under the
  // request id when the entry has one.
  std::string text;
};
using Step = ResultOf<void, Fault>;

// Used where the outcome follows from the command and the replicated rows, so a retry would end
// the same way.
Fault refused(std::string text) { return Fault{false, std::move(text)}; }

// Constraint failures are deterministic (every node holds the same rows); the rest
// of SQLite's failures depend on this node's disk, memory and locks.
Fault sql_fault(const SqliteError& e, std::string_view context = {}) {
  // The context is a format string with one {} for the error text. It is checked at run time, not
  // by the compiler, so a malformed one throws while an entry is being applied.
  std::string text = StorageError::database(e).to_string();
  if (!context.empty()) text = fmt::format(fmt::runtime(context), text);
  // A uniqueness violation gives transient = false and is recorded as refused; a locked database
  // gives true and is retried.
  return Fault{e.kind() != SqliteError::Kind::Constraint, std::move(text)};
}

// Marked transient whatever the cause: a failure to encrypt, decrypt or write view rows is not
// taken as a verdict on the command.
Fault storage_fault(const StorageError& e) { return Fault{true, fmt::format("Storage operation failed: {}", e.to_string())}; }

// The run overloads fill this by position, so the field order is part of their code. They set it
// before their first check, which lets a refused command still be audited under its operation and
// target.
struct Audit {
  std::string operation;
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  std::optional<std::string> actor_fingerprint;
  std::optional<std::string> actor_name;
  // Free text or JSON, depending on the operation. On a refusal apply_entry overwrites it with the
  // fault text.
  std::optional<std::string> details;
  bool written = false;  // the row was already written by the operation itself
};

// An empty optional becomes SQL NULL, which keeps "not given" apart from an empty string.
SqliteResult<void> bind_opt(sqlite::StatementCache::Lease& s, int i, const std::optional<std::string>& v) {
  return v ? s->bind_text(i, *v) : s->bind_null(i);
}
SqliteResult<void> bind_opt(sqlite::StatementCache::Lease& s, int i, const std::optional<std::int64_t>& v) {
  return v ? s->bind_int64(i, *v) : s->bind_null(i);
}

// The timestamp is the entry's proposal time, not this node's clock, so applying the entry again
// after a lost batch writes the same row. The result is "success" or "failed".
SqliteResult<void> insert_audit_entry(MeshConnection& c, std::uint64_t index, std::uint64_t term,
                                      std::int64_t timestamp_ms, const Audit& a, std::string_view result) {
  auto s = c.cache.prepare(c.db,
                           "INSERT INTO audit_entries (\n"
                           "            raft_index, raft_term, timestamp, operation,\n"
                           "            target_type, target_id, actor_fingerprint, actor_name,\n"
                           "            result, details_json\n"
                           "        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!s) return std::unexpected(std::move(s.error()));
  // Index and term are unsigned in the log but SQLite integers are signed 64-bit, hence the casts.
  if (auto ok = (*s)->bind_int64(1, static_cast<std::int64_t>(index)); !ok) return ok;
  if (auto ok = (*s)->bind_int64(2, static_cast<std::int64_t>(term)); !ok) return ok;
  if (auto ok = (*s)->bind_int64(3, timestamp_ms); !ok) return ok;
  if (auto ok = (*s)->bind_text(4, a.operation); !ok) return ok;
  if (auto ok = bind_opt(*s, 5, a.target_type); !ok) return ok;
  if (auto ok = bind_opt(*s, 6, a.target_id); !ok) return ok;
  if (auto ok = bind_opt(*s, 7, a.actor_fingerprint); !ok) return ok;
  if (auto ok = bind_opt(*s, 8, a.actor_name); !ok) return ok;
  if (auto ok = (*s)->bind_text(9, result); !ok) return ok;
  if (auto ok = bind_opt(*s, 10, a.details); !ok) return ok;
  return (*s)->run();
}

// Runs fixed SQL with the given text parameters; the number of changed rows.
template <class... Binds>
ResultOf<std::int64_t, Fault> exec(MeshConnection& c, std::string_view sql, Binds&&... binds) {
  // The cache is given the SQL text, so callers pass fixed strings and put the changing parts in
  // parameters.
  auto s = c.cache.prepare(c.db, sql);
  if (!s) return fail(sql_fault(s.error()));
  // Counts parameters from 1, as SQLite does. The fold below runs left to right, so the first
  // argument after the SQL binds to ?1, the second to ?2.
  int i = 0;
  std::optional<SqliteError> bad;
  auto bind_one = [&](const auto& v) {
    ++i;
    // After a failed bind the rest are skipped, so the first error is the one reported.
    if (bad) return;
    using V = std::decay_t<decltype(v)>;
    SqliteResult<void> ok;
    // The branch is chosen by the argument's exact type. A bool or an unsigned integer matches
    // none of the typed branches and does not compile in the text one, which is why callers
    // convert to std::int64_t first.
    if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, int>) {
      ok = (*s)->bind_int64(i, v);
    } else if constexpr (std::is_same_v<V, std::optional<std::string>> || std::is_same_v<V, std::optional<std::int64_t>>) {
      ok = bind_opt(*s, i, v);
    } else if constexpr (std::is_same_v<V, Bytes>) {
      // Byte vectors must be bound as blobs: sealed values and public keys are not text.
      ok = (*s)->bind_blob(i, v);
    } else {
      ok = (*s)->bind_text(i, std::string_view(v));
    }
    if (!ok) bad = ok.error();
  };
  (bind_one(binds), ...);
  if (bad) return fail(sql_fault(*bad));
  if (auto ok = (*s)->run(); !ok) return fail(sql_fault(ok.error()));
  // This is the count for the statement just run. Zero is still a success here, so a caller that
  // needs a row to exist must test for it.
  return c.db.changes();
}

// A fixed statement without parameters (the entry's savepoint).
Step run_fixed(MeshConnection& c, std::string_view sql) {
  // Used for SAVEPOINT, ROLLBACK TO and RELEASE, which return no rows.
  auto s = c.cache.prepare(c.db, sql);
  if (!s) return fail(sql_fault(s.error()));
  if (auto ok = (*s)->run(); !ok) return fail(sql_fault(ok.error()));
  return {};
}

// Yields an array without spaces, such as ["a","b"], and [] for an empty list, the form
// read_override parses back.
std::string compact_json_strings(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// Name "auth", version "1.0" and instance 0 give auth:1.0[0], used as the audit target when one
// instance is meant.
std::string bracket_key(const ModuleId& id) { return fmt::format("{}:{}[{}]", id.name, id.version, id.instance); }

// A tier or revocation action from an update: the bare or quoted name of a value,
// stored quoted.
template <class Enum, std::size_t N>
std::optional<std::string> quoted_name(std::string_view text, const std::array<Enum, N>& values,
                                       std::string_view (*name_of)(Enum)) {
  // At most one pair of quotes is removed. The length test matters for a lone quote character,
  // which is both front and back and must not be cut twice.
  std::string_view bare = text;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  // The comparison is exact, including case. For a value whose name is x, both x and "x" return
  // "x" with its quotes; other text returns nothing and the caller refuses the command.
  for (Enum v : values) {
    if (name_of(v) == bare) return fmt::format("\"{}\"", bare);
  }
  return std::nullopt;
}

// Expects the quoted form that the add and update commands store. A bare name is not recognised
// here, so the writers and this reader must keep the same form.
std::optional<OnRevokePolicy> parse_on_revoke(std::string_view stored) {
  for (OnRevokePolicy p : {OnRevokePolicy::BlockFuture, OnRevokePolicy::Quarantine, OnRevokePolicy::Terminate}) {
    if (stored == fmt::format("\"{}\"", on_revoke_policy_name(p))) return p;
  }
  return std::nullopt;
}

// Names that RevokeCapabilities will not take away. The array size is written out, so it has to
// change together with the list.
constexpr std::array<std::string_view, 3> kProtectedCapabilities = {"sys.self.info", "sys.self.node",
                                                                   "sys.self.capabilities"};

// Everything one apply needs and collects.
struct ApplyScope {
  // Valid to use while the state machine holds the connection mutex, which it does for the length
  // of an apply.
  MeshConnection& c;
  const security::ValueKey& key;
  std::uint64_t index;
  std::uint64_t term;
  // Both times derive from the proposal time in the envelope. Reading the local clock instead
  // would let nodes disagree on whether a key or a policy has expired.
  std::int64_t now_ms;
  UnixSeconds now_s;
  Audit audit;
  // An overload replaces this when its command has a result of its own, such as whether a swap
  // took place. A refusal replaces it with an Error.
  CommandResponse reply{CommandResponse::Success{}};
  // Pairs of "module:key" and the clear value, or no value for a deletion. They are held back
  // until the batch commits, so listeners do not hear of a write that was rolled back.
  std::vector<std::pair<std::string, std::optional<Bytes>>> notifications;
  // Module ids changed by a trust revocation, handed on with the entry's event. The terminated
  // ones also tell write_view_rows which module keys to forget.
  std::vector<std::string> quarantined;
  std::vector<std::string> terminated;
};

// The `modules` table writer over the applying connection, for the shared
// StorageRegisterModule routine.
class ScopeModuleRowStore final : public ModuleRowStore {
 public:
  // Keeps a reference, so the store must not outlive the scope it was built on.
  explicit ScopeModuleRowStore(ApplyScope& scope) : scope_(scope) {}
  ResultOf<void, ErrorChain> register_module_row(std::string_view name, std::string_view version,
                                                 std::string_view metadata_json, std::int64_t now_unix_secs,
                                                 std::uint64_t raft_index, std::uint64_t raft_term) override {
    // The name alone is the key: registering version 2 of a module replaces the row of version 1.
    // registered_at is missing from the update list and so keeps the time of the first
    // registration.
    auto upsert = exec(scope_.c,
                       "INSERT INTO modules (name, version, metadata_json, registered_at, updated_at)\n"
                       "                     VALUES (?1, ?2, ?3, ?4, ?5)\n"
                       "                     ON CONFLICT(name) DO UPDATE SET\n"
                       "                         version = excluded.version,\n"
                       "                         metadata_json = excluded.metadata_json,\n"
                       "                         updated_at = excluded.updated_at",
                       std::string(name), std::string(version), std::string(metadata_json), now_unix_secs,
                       now_unix_secs);
    if (!upsert) return fail(ErrorChain(upsert.error().text));
    // The audit row is written here because the name and version are known at this point; the
    // command itself carries them inside its metadata JSON. The calling run then sets written, so
    // apply_entry does not add a second row.
    Audit a{"module.register", "module", fmt::format("{}:{}", name, version), std::nullopt, std::nullopt,
            std::nullopt};
    if (auto ok = insert_audit_entry(scope_.c, raft_index, raft_term, scope_.now_ms, a, "success"); !ok) {
      return fail(ErrorChain(StorageError::database(ok.error()).to_string()));
    }
    KYR_LOG_INFO(kStateMachineLogTarget, "Module registered in UnifiedStorage via Raft",
                 {{"module_name", name}, {"version", version}, {"raft_index", raft_index}, {"raft_term", raft_term}});
    return {};
  }

 private:
  ApplyScope& scope_;
};

// Seals the value and upserts its row, with or without an expiry. The put, swap and batch commands
// share it, so each of them stores sealed bytes and queues the same kind of notification. Callers
// check the module id first; this function does not.
Step put_value(ApplyScope& s, const std::string& module_id, const std::string& key, const Bytes& value,
               UnixSeconds timestamp, std::optional<UnixSeconds> expires_at) {
  auto sealed = security::encrypt_value(s.key, value);
  if (!sealed) return fail(storage_fault(sealed.error()));
  // On conflict value, updated_at and expires_at change while created_at stays. Parameter ?4 fills
  // both times of a new row.
  if (expires_at) {
    auto ok = exec(s.c,
                   "INSERT INTO kv_store (module_id, key, value, created_at, updated_at, expires_at)\n"
                   "                 VALUES (?1, ?2, ?3, ?4, ?4, ?5)\n"
                   "                 ON CONFLICT(module_id, key)\n"
                   "                 DO UPDATE SET value = ?3, updated_at = ?4, expires_at = ?5",
                   module_id, key, *sealed, timestamp, *expires_at);
    if (!ok) return fail(ok.error());
  } else if (auto ok = kv_put_row(s.c, module_id, key, *sealed, timestamp); !ok) {
    return fail(sql_fault(ok.error()));
  }
  // Listeners get the clear value, not the sealed bytes, under the combined name: module "m" and
  // key "k" give "m:k".
  s.notifications.emplace_back(fmt::format("{}:{}", module_id, key), value);
  return {};
}

// `__system__` holds this node's Raft state and `__table__:` names the carried tables
// in snapshots: a command writing there would corrupt one or stall the other.
Step check_kv_module(const std::string& module_id) {
  // The system id must match exactly, while the table prefix refuses every id that begins with it.
  if (module_id == kSystemModule || module_id.starts_with(kTableModulePrefix)) {
    return fail(refused(fmt::format("Reserved module id: {}", module_id)));
  }
  return {};
}

// Looks up the policy for the key and refuses when it is missing, revoked or expired, tested in
// that order. These are permanent refusals, since they rest on replicated rows and the entry's
// time; a failed query goes through sql_fault instead.
Step check_signing_key_trust(ApplyScope& s, const std::string& fingerprint) {
  auto st = s.c.cache.prepare(s.c.db, "SELECT revoked, expires_at FROM trust_policies WHERE fingerprint = ?1");
  if (!st) return fail(sql_fault(st.error()));
  if (auto ok = (*st)->bind_text(1, fingerprint); !ok) return fail(sql_fault(ok.error()));
  auto row = (*st)->step();
  if (!row) return fail(sql_fault(row.error()));
  auto refuse = [](std::string text) {
    return fail(refused(fmt::format("Trust policy enforcement failed: Database error: {}", text)));
  };
  if (!*row) return refuse(fmt::format("Module signing key {} is not trusted (not in trust store)", fingerprint));
  if ((*st)->column_int64(0) != 0) return refuse(fmt::format("Module signing key {} has been revoked", fingerprint));
  // A NULL expiry means no end date. The comparison is strict: with an expiry of 1000, an entry
  // proposed at second 1000 passes and one at 1001 is refused.
  if (!(*st)->column_is_null(1) && s.now_s > (*st)->column_int64(1)) {
    return refuse(fmt::format("Module signing key {} trust policy has expired", fingerprint));
  }
  return {};
}

// The metadata comes by value because record_bundle writes into it, and the command must stay as
// proposed for the event that carries it later. Preparation and writing are separate steps, so
// nothing has been written when the metadata is refused.
Step register_entry(ApplyScope& s, const ModuleId& id, std::string_view node, ModuleMetadata metadata,
              const std::string& checksum, std::uint64_t size) {
  record_bundle(metadata, checksum, size);
  auto prepared = prepare_module_registration(s.key, id, node, metadata, s.now_s);
  // A metadata record that cannot be written is the same on every node.
  if (!prepared) return fail(refused(fmt::format("Storage operation failed: {}", prepared.error().to_string())));
  // Classified by sql_fault: a constraint violation refuses the command, other failures cause a
  // retry.
  if (auto ok = write_module_registration(s.c, *prepared); !ok) {
    return fail(sql_fault(ok.error(), "Storage operation failed: {}"));
  }
  return {};
}

Step check_bundle(const std::string& checksum, std::uint64_t size) {
  if (auto refusal = bundle_refusal(checksum, size)) return fail(refused(std::move(*refusal)));
  return {};
}

// ---- one function per variant ----

Step run(ApplyScope& s, const KyrCommand::RegisterModule& c) {
  // Set ahead of the checks so that a bad bundle or an untrusted key is still recorded against
  // this module.
  s.audit = {"module.mesh_register", "module", c.module_id.to_string(), {}, {}, fmt::format("checksum={}", c.bundle_checksum)};
  if (auto ok = check_bundle(c.bundle_checksum, c.bundle_size); !ok) return ok;
  // The trust store is consulted when the metadata names a signing key. This runs before the
  // registration, so a refused key leaves no row behind.
  if (c.metadata.signing_key_fingerprint) {
    if (auto ok = check_signing_key_trust(s, *c.metadata.signing_key_fingerprint); !ok) return ok;
    KYR_LOG_INFO(kStateMachineLogTarget,
                 fmt::format("Trust policy check PASSED for module {} with key {}", c.module_id.to_string(),
                             *c.metadata.signing_key_fingerprint));
  }
  return register_entry(s, c.module_id, c.node_id, c.metadata, c.bundle_checksum, c.bundle_size);
}

Step run(ApplyScope& s, const KyrCommand::UpdateModuleState& c) {
  s.audit = {"module.state_change", "module", bracket_key(c.module_id), {}, {}, fmt::format("new_state={}", c.state)};
  // The state arrives as a name and is stored as a code; a name without a code is refused before
  // the table is touched.
  auto code = module_state_code(c.state);
  if (!code) return fail(refused(fmt::format("Invalid module state: {}", c.state)));
  if (auto ok = update_module_state_row(s.c, c.module_id, *code, s.now_s); !ok) {
    return fail(sql_fault(ok.error(), "Storage operation failed: {}"));
  }
  return {};
}

Step run(ApplyScope& s, const KyrCommand::RemoveModule& c) {
  // The target includes the instance in brackets, since the removal is for one instance of the
  // module.
  s.audit = {"module.mesh_remove", "module", bracket_key(c.module_id), {}, {}, {}};
  if (auto ok = remove_module_rows(s.c, c.module_id); !ok) return fail(sql_fault(ok.error(), "Storage operation failed: {}"));
  return {};
}

Step run(ApplyScope& s, const KyrCommand::BulkRegisterModules& c) {
  s.audit = {"module.bulk_register", "module", fmt::format("bulk:{}", c.modules.size()), {}, {},
             fmt::format("count={}", c.modules.size())};
  // The first failure ends the loop, and the entry's savepoint then undoes the modules already
  // written. If the second of three is refused, none of the three stays registered.
  for (const auto& e : c.modules) {
    if (auto ok = register_entry(s, e.module_id, c.node_id, e.metadata, e.bundle_checksum, e.bundle_size); !ok) return ok;
  }
  return {};
}

Step run(ApplyScope& s, const KyrCommand::UpdateModule& c) {
  s.audit = {"module.mesh_update", "module", c.module_id.to_string(), {}, {}, fmt::format("new_checksum={}", c.new_checksum)};
  if (auto ok = check_bundle(c.new_checksum, c.new_size); !ok) return ok;
  // An update goes through the same registration as a new module, with the fixed text "update" in
  // the node argument.
  return register_entry(s, c.module_id, "update", c.new_metadata, c.new_checksum, c.new_size);
}

Step run(ApplyScope& s, const KyrCommand::KvPut& c) {
  // The audit row keeps the size of the value, not its content.
  s.audit = {"kv.put", "kv", fmt::format("{}:{}", c.module_id, c.key), {}, {}, fmt::format("size={}", c.value.size())};
  if (auto ok = check_kv_module(c.module_id); !ok) return ok;
  return put_value(s, c.module_id, c.key, c.value, c.timestamp, std::nullopt);
}

Step run(ApplyScope& s, const KyrCommand::KvPutWithTtl& c) {
  s.audit = {"kv.put_ttl", "kv", fmt::format("{}:{}", c.module_id, c.key), {}, {},
             fmt::format("size={},ttl={}s", c.value.size(), c.ttl_seconds)};
  if (auto ok = check_kv_module(c.module_id); !ok) return ok;
  // Saturating: a hostile TTL must not wrap into the past.
  const auto ttl = static_cast<std::int64_t>(std::min<std::uint64_t>(c.ttl_seconds, INT64_MAX));
  // Timestamp 100 with a TTL of 30 gives 130. A TTL of UINT64_MAX is first capped to INT64_MAX;
  // then 100 > INT64_MAX - ttl, which is 0, and the result is INT64_MAX. Comparing before adding
  // avoids signed overflow, and the subtraction cannot overflow because ttl is not negative.
  const std::int64_t expires = c.timestamp > INT64_MAX - ttl ? INT64_MAX : c.timestamp + ttl;
  return put_value(s, c.module_id, c.key, c.value, c.timestamp, expires);
}

Step run(ApplyScope& s, const KyrCommand::KvDelete& c) {
  s.audit = {"kv.delete", "kv", fmt::format("{}:{}", c.module_id, c.key), {}, {}, {}};
  if (auto ok = check_kv_module(c.module_id); !ok) return ok;
  // Deleting an absent key is a success: the reply and the audit row say it did not exist, and no
  // notification is queued.
  auto existed = kv_delete_row(s.c, c.module_id, c.key);
  if (!existed) return fail(sql_fault(existed.error(), "Storage operation failed: {}"));
  s.audit.details = fmt::format("existed={}", *existed);
  if (*existed) s.notifications.emplace_back(fmt::format("{}:{}", c.module_id, c.key), std::nullopt);
  s.reply.value = CommandResponse::KvDeleteResult{*existed};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::KvCompareAndSwap& c) {
  // Starts as not swapped and is corrected below after the write succeeds.
  s.audit = {"kv.cas", "kv", fmt::format("{}:{}", c.module_id, c.key), {}, {}, "swapped=false"};
  if (auto ok = check_kv_module(c.module_id); !ok) return ok;
  // Read with the entry's time, not the wall clock, so that replicas compare against the same
  // state.
  auto stored = kv_get_row(s.c, c.module_id, c.key, s.now_s);
  if (!stored) return fail(sql_fault(stored.error(), "Storage operation failed: {}"));
  std::optional<Bytes> current;
  if (*stored) {
    auto clear = security::decrypt_value(s.key, **stored);
    // A stored value that cannot be opened leads to a retry, because comparing without it could
    // give an answer other nodes do not share.
    if (!clear) return fail(storage_fault(clear.error()));
    current = std::move(*clear);
  }
  // An absent key compares as an empty optional, which differs from a stored value of zero length.
  const bool matches = current == c.expected;
  // A mismatch is an ordinary outcome, not a fault: nothing is written, the entry counts as
  // applied and the reply carries false.
  if (matches) {
    if (auto ok = put_value(s, c.module_id, c.key, c.new_value, s.now_s, std::nullopt); !ok) return ok;
    s.audit.details = "swapped=true";
  }
  s.reply.value = CommandResponse::KvCompareAndSwapResult{matches};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::KvBatch& c) {
  s.audit = {"kv.batch", "kv", c.module_id, {}, {}, {}};
  if (auto ok = check_kv_module(c.module_id); !ok) return ok;
  std::uint64_t count = 0;
  // Operations run in list order, so a put followed by a delete of the same key leaves it gone. A
  // failure in the middle fails the command, and the savepoint removes the operations before it.
  for (const auto& op : c.ops) {
    if (const auto* put = std::get_if<KvBatchOp::Put>(&op.value)) {
      if (auto ok = put_value(s, c.module_id, put->key, put->value, c.timestamp, std::nullopt); !ok) return ok;
    } else {
      const auto& del = std::get<KvBatchOp::Delete>(op.value);
      auto gone = kv_delete_row(s.c, c.module_id, del.key);
      if (!gone) return fail(sql_fault(gone.error(), "Storage operation failed: {}"));
      // Queued whether or not the key existed, unlike in the single delete above.
      s.notifications.emplace_back(fmt::format("{}:{}", c.module_id, del.key), std::nullopt);
    }
    ++count;
  }
  // Counts operations, not changed rows: two puts and one delete of a missing key give ops=3.
  s.audit.details = fmt::format("ops={}", count);
  s.reply.value = CommandResponse::KvBatchResult{count};
  return {};
}

// Prepares the audit row and nothing else. Having succeeded, the command is then passed to
// write_view_rows, as every successful command is.
Step run(ApplyScope& s, const KyrCommand::RegisterModuleWithConfig& c) {
  s.audit = {"module.config_register", "module", fmt::format("{}:{}", c.module_name, c.module_version), {}, {},
             fmt::format("replicas={}", c.deployment_config.replicas)};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::UpdateModuleConfig& c) {
  s.audit = {"module.config_update", "module", fmt::format("{}:{}", c.module_name, c.module_version), {}, {},
             fmt::format("replicas={}", c.deployment_config.replicas)};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::AddTrustPolicy& c) {
  const auto& p = c.policy;
  // If the policy cannot be serialized, the audit details are left NULL and the command goes on.
  auto json = serialize_trust_policy(p);
  s.audit = {"trust.add", "trust", p.fingerprint, p.added_by, p.name,
             json ? std::optional<std::string>(json->dump()) : std::nullopt};
  // Looking for the fingerprint first gives a duplicate its own message instead of a general
  // constraint error. It also means that adding a policy again does not overwrite the existing
  // one.
  auto count = s.c.cache.prepare(s.c.db, "SELECT COUNT(*) FROM trust_policies WHERE fingerprint = ?1");
  if (!count) return fail(sql_fault(count.error()));
  if (auto ok = (*count)->bind_text(1, p.fingerprint); !ok) return fail(sql_fault(ok.error()));
  auto row = (*count)->step();
  if (!row) return fail(sql_fault(row.error()));
  if (*row && (*count)->column_int64(0) > 0) {
    return fail(refused(fmt::format("Failed to add trust policy: Database error: Trust policy already exists: {}", p.fingerprint)));
  }
  // Tier and revocation action are stored with quotes around the name, matching what quoted_name
  // produces on update and parse_on_revoke expects on revocation. The key is copied into a byte
  // vector so that exec binds it as a blob.
  auto ok = exec(s.c,
                 "\n                    INSERT INTO trust_policies (\n"
                 "                        fingerprint, public_key, name, tier, on_revoke,\n"
                 "                        contact, added_at, added_by, expires_at, notes,\n"
                 "                        revoked, revoked_at, revoked_by\n"
                 "                    ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)\n"
                 "                    ",
                 p.fingerprint, Bytes(p.public_key.begin(), p.public_key.end()), p.name,
                 fmt::format("\"{}\"", trust_tier_name(p.tier)), fmt::format("\"{}\"", on_revoke_policy_name(p.on_revoke)),
                 p.contact, p.added_at, p.added_by, p.expires_at, p.notes, std::int64_t{p.revoked ? 1 : 0}, p.revoked_at,
                 p.revoked_by);
  // Adds the operation to the message but keeps the original transient flag, which decides between
  // a refusal and a retry.
  if (!ok) return fail(Fault{ok.error().transient, "Failed to add trust policy: " + ok.error().text});
  KYR_LOG_INFO(kStateMachineLogTarget, "Trust policy added",
               {{"policy_name", p.name}, {"fingerprint", p.fingerprint}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

// Changes just the fields that the command gives. The SET list is built at run time from fixed
// column names, and the values go in as parameters.
Step run(ApplyScope& s, const KyrCommand::UpdateTrustPolicy& c) {
  s.audit = {"trust.update", "trust", c.fingerprint, {}, {}, {}};
  std::optional<std::string> tier;
  std::optional<std::string> action;
  // Tier and action are validated before the SQL is built, so an unknown name is refused without
  // touching the row.
  if (c.tier) {
    tier = quoted_name(*c.tier, std::array{TrustTier::Core, TrustTier::Trusted, TrustTier::Vendor, TrustTier::Deprecated},
                       &trust_tier_name);
    if (!tier) return fail(refused(fmt::format("Invalid trust tier: {}", *c.tier)));
  }
  if (c.on_revoke) {
    action = quoted_name(*c.on_revoke,
                         std::array{OnRevokePolicy::BlockFuture, OnRevokePolicy::Quarantine, OnRevokePolicy::Terminate},
                         &on_revoke_policy_name);
    if (!action) return fail(refused(fmt::format("Invalid on_revoke policy: {}", *c.on_revoke)));
  }
  // sets and texts run in parallel: entry i of one belongs to entry i of the other, and both are
  // bound at position i + 1.
  std::vector<std::string> sets;
  std::vector<std::optional<std::string>> texts;
  nlohmann::json changed = nlohmann::json::object();  // sorted member names
  // The stored text goes to the database and the shown text to the audit details. They differ for
  // tier and on_revoke, where the stored one is quoted and the shown one is as the command gave
  // it.
  auto add_text = [&](const char* column, const std::optional<std::string>& stored, const std::optional<std::string>& shown) {
    if (!stored) return;
    sets.push_back(fmt::format("{} = ?", column));
    texts.push_back(stored);
    changed[column] = *shown;
  };
  add_text("name", c.name, c.name);
  add_text("tier", tier, c.tier);
  add_text("on_revoke", action, c.on_revoke);
  add_text("contact", c.contact, c.contact);
  // Remembers where the one integer column will land. With name and contact given, two entries
  // exist already, so the slot is 2 and the value is bound at position 3.
  const std::size_t expires_slot = sets.size();
  if (c.expires_at) {
    sets.push_back("expires_at = ?");
    // An empty placeholder keeps texts aligned with sets. Without it the text for notes would sit
    // one place too early.
    texts.emplace_back();
    changed["expires_at"] = *c.expires_at;
  }
  add_text("notes", c.notes, c.notes);
  // With no fields the statement would read "SET  WHERE", so the command is refused before it is
  // built.
  if (sets.empty()) return fail(refused("Failed to update trust policy: Database error: Invalid query"));
  std::string sql = "UPDATE trust_policies SET ";
  // Name and expiry together give "SET name = ?, expires_at = ? WHERE fingerprint = ?", with the
  // fingerprint at position 3, one past the last field.
  for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE fingerprint = ?";
  auto st = s.c.cache.prepare(s.c.db, sql);
  if (!st) return fail(sql_fault(st.error()));
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    // Reading texts at the expiry slot would dereference an empty optional, so that slot is tested
    // first.
    auto ok = (c.expires_at && i == expires_slot) ? (*st)->bind_int64(at, *c.expires_at) : (*st)->bind_text(at, *texts[i]);
    if (!ok) return fail(sql_fault(ok.error()));
  }
  if (auto ok = (*st)->bind_text(static_cast<int>(sets.size() + 1), c.fingerprint); !ok) return fail(sql_fault(ok.error()));
  if (auto ok = (*st)->run(); !ok) return fail(Fault{sql_fault(ok.error()).transient, "Failed to update trust policy: " + sql_fault(ok.error()).text});
  // SQLite counts matched rows even when the new values equal the old ones, so zero means that no
  // policy has this fingerprint.
  if (s.c.db.changes() == 0) {
    return fail(refused("Failed to update trust policy: Database error: Query returned no rows"));
  }
  s.audit.details = changed.dump();
  KYR_LOG_INFO(kStateMachineLogTarget, "Trust policy updated",
               {{"fingerprint", c.fingerprint}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

// Marks the policy revoked and then acts on the modules signed with its key, as the policy's
// stored action says. Everything happens under the entry's savepoint, so a failure part way leaves
// neither the revocation nor a half-treated set of modules.
Step run(ApplyScope& s, const KyrCommand::RevokeTrustPolicy& c) {
  s.audit = {"trust.revoke", "trust", c.fingerprint, c.revoked_by, {}, {}};
  auto st = s.c.cache.prepare(s.c.db, "SELECT on_revoke, revoked FROM trust_policies WHERE fingerprint = ?1");
  if (!st) return fail(sql_fault(st.error()));
  if (auto ok = (*st)->bind_text(1, c.fingerprint); !ok) return fail(sql_fault(ok.error()));
  auto row = (*st)->step();
  if (!row) return fail(sql_fault(row.error()));
  if (!*row) return fail(refused("Failed to revoke trust policy: Database error: Query returned no rows"));
  // Both columns are taken out before the reset, after which the row can no longer be read. The
  // reset ends the read before the same table is updated.
  const std::string stored = (*st)->column_text(0);
  const bool revoked = (*st)->column_int64(1) != 0;
  (*st)->reset();
  // A second revocation is refused, which keeps the time and author of the first.
  if (revoked) {
    return fail(refused(fmt::format("Failed to revoke trust policy: Database error: Trust policy already revoked: {}", c.fingerprint)));
  }
  // The action is decoded before the update, so an unreadable one refuses the command while the
  // policy is still unrevoked.
  auto action = parse_on_revoke(stored);
  if (!action) {
    KYR_LOG_ERROR(kStateMachineLogTarget,
                  fmt::format("Corrupted trust_policy on_revoke in DB: '{}' - {}", stored, "unknown variant"));
    return fail(refused(fmt::format("Failed to revoke trust policy: Invalid on_revoke policy: {}", stored)));
  }
  auto ok = exec(s.c, "UPDATE trust_policies SET revoked = 1, revoked_at = ?1, revoked_by = ?2 WHERE fingerprint = ?3",
                 std::int64_t{s.now_s}, c.revoked_by, c.fingerprint);
  if (!ok) return fail(ok.error());
  s.audit.details = nlohmann::json{{"on_revoke", on_revoke_policy_name(*action)}}.dump();
  KYR_LOG_WARN(kStateMachineLogTarget, "Trust policy REVOKED",
               {{"fingerprint", c.fingerprint}, {"revoked_by", c.revoked_by}, {"raft_index", s.index}, {"raft_term", s.term}});
  // With this action the registered modules are left as they are. Later registrations naming the
  // key fail in check_signing_key_trust.
  if (*action == OnRevokePolicy::BlockFuture) {
    KYR_LOG_INFO(kStateMachineLogTarget,
                 fmt::format("OnRevokePolicy::BlockFuture - future deployments blocked for {}", c.fingerprint));
    return {};
  }
  // Modules signed with the key, in table order.
  std::vector<std::string> signed_ids;
  {
    // The ids are collected first and changed afterwards, in a second loop. Updating or deleting
    // in registry while this scan is stepping through it could make it skip or repeat rows.
    auto scan = s.c.cache.prepare(s.c.db, "SELECT module_id, metadata FROM registry");
    if (!scan) return fail(sql_fault(scan.error()));
    while (true) {
      auto more = (*scan)->step();
      // A scan cut short would revoke for some of the key's modules and report success.
      if (!more) return fail(sql_fault(more.error(), "Failed to revoke trust policy: {}"));
      if (!*more) break;
      // Rows with other column types are passed over, as is metadata that does not parse to an
      // object, so one odd row does not block the revocation.
      if ((*scan)->column_type(0) != sqlite::ColumnType::Text || (*scan)->column_type(1) != sqlite::ColumnType::Text) continue;
      // With exceptions turned off, a parse failure yields a discarded value, and is_object is
      // false for it.
      auto meta = nlohmann::json::parse((*scan)->column_text(1), nullptr, false);
      if (!meta.is_object()) continue;
      auto it = meta.find("signing_key_fingerprint");
      if (it != meta.end() && it->is_string() && it->get<std::string>() == c.fingerprint) {
        signed_ids.push_back((*scan)->column_text(0));
      }
    }
  }
  const bool quarantine = *action == OnRevokePolicy::Quarantine;
  if (quarantine) {
    KYR_LOG_WARN(kStateMachineLogTarget,
                 fmt::format("OnRevokePolicy::Quarantine - quarantining modules signed with {}", c.fingerprint));
  } else {
    KYR_LOG_ERROR(kStateMachineLogTarget,
                  fmt::format("OnRevokePolicy::Terminate - terminating modules signed with {}", c.fingerprint));
  }
  // The ids are recorded in the order in which they are treated, and reach the event if the entry
  // is not refused.
  for (const auto& id : signed_ids) {
    if (quarantine) {
      if (auto r = exec(s.c, "UPDATE registry SET state = 5 WHERE module_id = ?1", id); !r) return fail(r.error());
      KYR_LOG_WARN(kStateMachineLogTarget, fmt::format("Module {} QUARANTINED due to trust policy revocation", id));
      s.quarantined.push_back(id);
    } else {
      // Termination removes the module's row, while quarantine keeps it and changes its state.
      if (auto r = exec(s.c, "DELETE FROM registry WHERE module_id = ?1", id); !r) return fail(r.error());
      // The registry view row goes with it, so no reader sees a terminated module.
      if (auto r = exec(s.c, "DELETE FROM kv_store WHERE module_id = '__registry__' AND key = ?1", id); !r) {
        return fail(r.error());
      }
      KYR_LOG_ERROR(kStateMachineLogTarget, fmt::format("Module {} TERMINATED due to trust policy revocation", id));
      s.terminated.push_back(id);
    }
  }
  return {};
}

Step run(ApplyScope& s, const KyrCommand::RegisterEventSubscription& c) {
  // No table is written by this overload; it supplies the audit row, with the topic pattern as
  // target and the module in the details.
  s.audit = {"event.subscribe", "event", c.metadata.topic_pattern, {}, {},
             fmt::format("module={}", c.metadata.module_id.to_string())};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::UnregisterEventSubscription& c) {
  // The target is the id in UUID text form inside SubscriptionId(...), since the command holds it
  // in raw form.
  s.audit = {"event.unsubscribe", "event", fmt::format("SubscriptionId({})", Uuid(c.subscription_id).to_string()), {}, {}, {}};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::AddOperator& c) {
  const auto& op = c.operator_;
  s.audit = {"operator.add", "operator", op.fingerprint, {}, {}, nlohmann::json{{"name", op.name}}.dump()};
  // Adding a known fingerprint again updates name, key and capabilities but leaves created_at as
  // it was. The capabilities go into one column as a JSON array.
  auto ok = exec(s.c,
                 "\n                    INSERT INTO operators (fingerprint, name, public_key_pem, capabilities_json, "
                 "created_at, updated_at)\n"
                 "                    VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                 "                    ON CONFLICT(fingerprint) DO UPDATE SET\n"
                 "                        name = excluded.name,\n"
                 "                        public_key_pem = excluded.public_key_pem,\n"
                 "                        capabilities_json = excluded.capabilities_json,\n"
                 "                        updated_at = excluded.updated_at\n"
                 "                    ",
                 op.fingerprint, op.name, op.public_key_pem, compact_json_strings(op.capabilities), op.created_at,
                 op.updated_at);
  if (!ok) return fail(Fault{ok.error().transient, "Failed to add operator: " + ok.error().text});
  KYR_LOG_INFO(kStateMachineLogTarget, "Operator added via Raft",
               {{"fingerprint", op.fingerprint}, {"name", op.name}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::RemoveOperator& c) {
  s.audit = {"operator.remove", "operator", c.fingerprint, {}, {}, {}};
  // An unknown fingerprint deletes no rows and the command still succeeds, so removing an operator
  // twice is harmless.
  auto ok = exec(s.c, "DELETE FROM operators WHERE fingerprint = ?1", c.fingerprint);
  if (!ok) return fail(Fault{ok.error().transient, "Failed to remove operator: " + ok.error().text});
  KYR_LOG_INFO(kStateMachineLogTarget, "Operator removed via Raft",
               {{"fingerprint", c.fingerprint}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::StorageRegisterModule& c) {
  // The target id stays empty because the name is inside metadata_json. If reading that fails, the
  // failed audit row has no target id.
  s.audit = {"module.register", "module", {}, {}, {}, {}};
  ScopeModuleRowStore store(s);
  auto ok = apply_storage_register_module(store, storage_module_metadata_reader(), c.metadata_json, s.index, s.term,
                                          s.now_s);
  if (!ok) {
    // Unreadable metadata is the same text on every node and so is refused. Other kinds come from
    // writing the rows and are retried, constraint errors included.
    const bool transient = ok.error().kind() != StorageRegisterError::Kind::Read;
    return fail(Fault{transient, fmt::format("Failed to register module: Database error: {}", ok.error().to_string())});
  }
  // Tells apply_entry that the success row exists already. If the entry is refused later, that row
  // is rolled back and a failed one is written regardless of this flag.
  s.audit.written = true;
  return {};
}

Step run(ApplyScope& s, const KyrCommand::StorageUnregisterModule& c) {
  s.audit = {"module.unregister", "module", c.name, {}, {}, {}};
  // Deletes by name, whatever version is registered; a name that is not there still counts as
  // success.
  auto ok = exec(s.c, "DELETE FROM modules WHERE name = ?1", c.name);
  if (!ok) return fail(Fault{ok.error().transient, "Failed to unregister module: " + ok.error().text});
  KYR_LOG_INFO(kStateMachineLogTarget, "Module unregistered from UnifiedStorage via Raft",
               {{"module_name", c.name}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::RegisterServiceProvider& c) {
  // The node, module and endpoint are kept in the audit details; this overload writes no row of
  // its own.
  s.audit = {"service.register", "service", c.service_name, {}, {},
             fmt::format("node={},module={},endpoint={}", c.node_id, c.module_id, c.endpoint)};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::UnregisterServiceProvider& c) {
  s.audit = {"service.unregister", "service", c.service_name, {}, {}, fmt::format("node={}", c.node_id)};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::ReplaceModulePlacement& c) {
  // Records which node failed and which one takes over. The registry table is not changed by this
  // overload.
  s.audit = {"module.replace_placement", "module", bracket_key(c.module_id), {}, {},
             fmt::format("failed_node={}, new_node={}", c.failed_node_id, c.new_node_id)};
  return {};
}

Step run(ApplyScope& s, const KyrCommand::MarkNodeFailed& c) {
  s.audit = {"node.failed", "node", c.node_id, {}, {}, fmt::format("reason={}", c.reason)};
  // Logged as a warning with the detection time, which the audit row does not contain.
  KYR_LOG_WARN(kStateMachineLogTarget, "Processing MarkNodeFailed command",
               {{"raft_index", s.index}, {"node_id", c.node_id}, {"reason", c.reason}, {"detected_at", c.detected_at}});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::MarkNodeHealthy& c) {
  s.audit = {"node.healthy", "node", c.node_id, {}, {}, {}};
  return {};
}

Audit annotation_audit(const char* op, const std::string& type, const std::string& id, const std::string& kind,
                       const ActorContext& actor) {
  // The annotation commands share this so that their audit rows have one shape: the annotated
  // object as target, the actor, and the kind as JSON details.
  return {op, type, id, actor.fingerprint, actor.name, nlohmann::json{{"kind", kind}}.dump()};
}

Step run(ApplyScope& s, const KyrCommand::AddAnnotation& c) {
  s.audit = annotation_audit("annotation.add", c.target_type, c.target_id, c.kind, c.actor);
  // Target type, target id and kind identify an annotation. Adding the same combination again
  // replaces content and author and moves updated_at, while created_at stays. An empty author name
  // is stored as NULL.
  auto ok = exec(s.c,
                 "INSERT INTO annotations (target_type, target_id, kind, content, author_fingerprint, author_name, "
                 "created_at, updated_at)\n"
                 "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)\n"
                 "                 ON CONFLICT(target_type, target_id, kind) DO UPDATE SET\n"
                 "                     content = excluded.content,\n"
                 "                     author_fingerprint = excluded.author_fingerprint,\n"
                 "                     author_name = excluded.author_name,\n"
                 "                     updated_at = excluded.updated_at",
                 c.target_type, c.target_id, c.kind, c.content, c.actor.fingerprint,
                 c.actor.name.empty() ? std::optional<std::string>() : std::optional<std::string>(c.actor.name),
                 std::int64_t{s.now_s});
  if (!ok) return fail(Fault{ok.error().transient, "Failed to add annotation: " + ok.error().text});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::UpdateAnnotation& c) {
  s.audit = annotation_audit("annotation.update", c.target_type, c.target_id, c.kind, c.actor);
  // If no such annotation exists, nothing changes and the command still succeeds; it does not
  // create one.
  auto ok = exec(s.c,
                 "UPDATE annotations SET content = ?1, author_fingerprint = ?2, author_name = ?3, updated_at = ?4\n"
                 "                 WHERE target_type = ?5 AND target_id = ?6 AND kind = ?7",
                 c.content, c.actor.fingerprint,
                 c.actor.name.empty() ? std::optional<std::string>() : std::optional<std::string>(c.actor.name),
                 std::int64_t{s.now_s}, c.target_type, c.target_id, c.kind);
  if (!ok) return fail(Fault{ok.error().transient, "Failed to update annotation: " + ok.error().text});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::RemoveAnnotation& c) {
  s.audit = annotation_audit("annotation.remove", c.target_type, c.target_id, c.kind, c.actor);
  // Removes the one kind given; other kinds on the same target stay.
  auto ok = exec(s.c, "DELETE FROM annotations WHERE target_type = ?1 AND target_id = ?2 AND kind = ?3", c.target_type,
                 c.target_id, c.kind);
  if (!ok) return fail(Fault{ok.error().transient, "Failed to remove annotation: " + ok.error().text});
  return {};
}

// One row of capability_overrides in memory. Grant and revoke read it, change the lists and write
// the whole row back, so a field added to the row must be carried here too or it is lost in the
// rewrite.
struct Override {
  std::vector<std::string> grants;
  std::vector<std::string> revokes;
  // Carried through the rewrite, since write_override deletes the row and would otherwise lose the
  // original time.
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
};

// Returns three outcomes: a fault, no row (a success holding an empty optional) or the override.
// The query uses IS because NULL = NULL is not true in SQL, and a command without a version has to
// find the row whose version is NULL.
ResultOf<std::optional<Override>, Fault> read_override(ApplyScope& s, const std::string& name,
                                                       const std::optional<std::string>& version) {
  auto st = s.c.cache.prepare(s.c.db,
                              "SELECT grants_json, revokes_json, created_at, expires_at FROM capability_overrides\n"
                              "                 WHERE module_name = ? AND module_version IS ?");
  if (!st) return fail(sql_fault(st.error()));
  if (auto ok = (*st)->bind_text(1, name); !ok) return fail(sql_fault(ok.error()));
  if (auto ok = bind_opt(*st, 2, version); !ok) return fail(sql_fault(ok.error()));
  auto row = (*st)->step();
  if (!row) return fail(sql_fault(row.error()));
  if (!*row) return std::optional<Override>{};
  Override o;
  // Column 0 holds the grants and column 1 the revokes, in the order of the SELECT.
  for (int col : {0, 1}) {
    auto parsed = nlohmann::json::parse((*st)->column_text(col), nullptr, false);
    std::vector<std::string> names;
    // Text that is not a JSON array of strings refuses the command instead of being read as an
    // empty list, which would drop the existing names at the next write.
    if (!parsed.is_array() || !std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
      (*st)->reset();
      return fail(refused(fmt::format("Failed to get capability override: column {} is not a list of names", col)));
    }
    for (const auto& v : parsed) names.push_back(v.get<std::string>());
    (col == 0 ? o.grants : o.revokes) = std::move(names);
  }
  o.created_at = (*st)->column_int64(2);
  if (!(*st)->column_is_null(3)) o.expires_at = (*st)->column_int64(3);
  (*st)->reset();
  return std::optional<Override>(std::move(o));
}

// A NULL version makes the primary key distinct from every other NULL, so the one
// all-versions row is replaced by deleting it first.
Step write_override(ApplyScope& s, const std::string& name, const std::optional<std::string>& version, const Override& o,
                    const ActorContext& actor) {
  // IS works for a named version as well, so one statement covers both cases. The delete and the
  // insert share the entry's savepoint, and a failure between them brings the old row back.
  if (auto ok = exec(s.c, "DELETE FROM capability_overrides WHERE module_name = ?1 AND module_version IS ?2", name, version);
      !ok) {
    return fail(ok.error());
  }
  auto ok = exec(s.c,
                 "INSERT INTO capability_overrides\n"
                 "             (module_name, module_version, grants_json, revokes_json,\n"
                 "              actor_fingerprint, actor_name, created_at, updated_at, expires_at)\n"
                 "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 name, version, compact_json_strings(o.grants), compact_json_strings(o.revokes), actor.fingerprint,
                 actor.name.empty() ? std::optional<std::string>() : std::optional<std::string>(actor.name), o.created_at,
                 std::int64_t{s.now_s}, o.expires_at);
  if (!ok) return fail(ok.error());
  return {};
}

// Keeps the existing order and appends new names once: [a, b] with [b, c, c] becomes [a, b, c].
void add_unique(std::vector<std::string>& to, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
  }
}
// Removes every occurrence; names that are not in the list are ignored.
void remove_all(std::vector<std::string>& from, const std::vector<std::string>& names) {
  std::erase_if(from, [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); });
}

Step run(ApplyScope& s, const KyrCommand::GrantCapabilities& c) {
  // An ordered object keeps insertion order, so the capabilities come before the expiry in the
  // audit text. A missing expiry is written out as null.
  nlohmann::ordered_json details;
  details["capabilities"] = c.capabilities;
  details["expires_at"] = c.expires_at ? nlohmann::ordered_json(*c.expires_at) : nlohmann::ordered_json(nullptr);
  s.audit = {"capability.grant", "module", c.module_name, c.actor.fingerprint, c.actor.name, details.dump()};
  auto current = read_override(s, c.module_name, c.module_version);
  if (!current) return fail(current.error());
  // Without an existing row it starts from empty lists, created at the entry's time and with no
  // expiry.
  Override o = current->value_or(Override{{}, {}, s.now_s, std::nullopt});
  add_unique(o.grants, c.capabilities);
  // Granting also takes the name off the revoke list, so one name does not stand in both. Grants
  // [a] and revokes [b] with a grant of b become grants [a, b] and revokes [].
  remove_all(o.revokes, c.capabilities);
  // The expiry belongs to the whole row, not to single names. A grant that gives one replaces it
  // for earlier grants too; a grant without one leaves it alone.
  if (c.expires_at) o.expires_at = c.expires_at;
  if (auto ok = write_override(s, c.module_name, c.module_version, o, c.actor); !ok) {
    return fail(Fault{ok.error().transient, "Failed to grant capabilities: " + ok.error().text});
  }
  KYR_LOG_INFO(kStateMachineLogTarget, "Capabilities granted via Raft",
               {{"module_name", c.module_name}, {"actor", c.actor.fingerprint}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::RevokeCapabilities& c) {
  s.audit = {"capability.revoke", "module", c.module_name, c.actor.fingerprint, c.actor.name,
             nlohmann::ordered_json{{"capabilities", c.capabilities}}.dump()};
  // The full list is checked before anything is read or written, so one protected name refuses the
  // command and the other names stay untouched.
  for (const auto& name : c.capabilities) {
    if (std::find(kProtectedCapabilities.begin(), kProtectedCapabilities.end(), name) != kProtectedCapabilities.end()) {
      return fail(refused(fmt::format("Cannot revoke protected capability: {}", name)));
    }
  }
  auto current = read_override(s, c.module_name, c.module_version);
  if (!current) return fail(current.error());
  Override o = current->value_or(Override{{}, {}, s.now_s, std::nullopt});
  // The mirror of a grant: names join the revokes and leave the grants. The row's expiry is kept
  // as it was.
  add_unique(o.revokes, c.capabilities);
  remove_all(o.grants, c.capabilities);
  if (auto ok = write_override(s, c.module_name, c.module_version, o, c.actor); !ok) {
    return fail(Fault{ok.error().transient, "Failed to revoke capabilities: " + ok.error().text});
  }
  KYR_LOG_INFO(kStateMachineLogTarget, "Capabilities revoked via Raft",
               {{"module_name", c.module_name}, {"actor", c.actor.fingerprint}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

Step run(ApplyScope& s, const KyrCommand::ClearCapabilityOverrides& c) {
  s.audit = {"capability.clear", "module", c.module_name, c.actor.fingerprint, c.actor.name, {}};
  // Without a version this removes the row for all versions and leaves rows for named versions in
  // place. Clearing where nothing is set succeeds.
  auto ok = exec(s.c, "DELETE FROM capability_overrides WHERE module_name = ?1 AND module_version IS ?2", c.module_name,
                 c.module_version);
  if (!ok) return fail(Fault{ok.error().transient, "Failed to clear capability overrides: " + ok.error().text});
  KYR_LOG_INFO(kStateMachineLogTarget, "Capability overrides cleared via Raft",
               {{"module_name", c.module_name}, {"actor", c.actor.fingerprint}, {"raft_index", s.index}, {"raft_term", s.term}});
  return {};
}

// The registry records without a table of their own, so a restart or snapshot install
// rebuilds the same registry view.
Step write_view_rows(ApplyScope& s, const KyrCommand& command) {
  // Runs after the command's own step, under the same savepoint, so view rows and table rows are
  // kept or undone together.
  ViewRowWriter rows{s.c, s.key, s.now_ms};
  auto ok = rows.apply(command);
  for (const auto& gone : s.terminated) {
    // Skipped after the first error, so the result keeps the failure that came first.
    if (ok) ok = rows.forget_module_key(gone);
  }
  if (!ok) return fail(storage_fault(ok.error()));
  return {};
}

// Floor division: proposal times before 1970 stay ordered.
UnixSeconds seconds_of(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1; }

// Writes a sealed value under the reserved system module, which commands cannot reach through
// check_kv_module. It neither opens a transaction nor queues a notification; the caller decides
// what commits with it.
StorageResult<void> system_put(MeshConnection& c, const security::ValueKey& key, std::string_view name,
                               const std::string& text, UnixSeconds now) {
  auto sealed = security::encrypt_value(key, Bytes(text.begin(), text.end()));
  if (!sealed) return fail(std::move(sealed.error()));
  if (auto ok = kv_put_row(c, kSystemModule, name, *sealed, now); !ok) return fail(db_error(std::move(ok.error())));
  return {};
}

}  // namespace

StorageResult<std::optional<LogId>> read_applied_log_id(MeshConnection& c, const security::ValueKey& key) {
  // The earliest possible time is passed, so the row is not taken for expired.
  auto row = kv_get_row(c, kSystemModule, kRaftLastAppliedKey, INT64_MIN);
  if (!row) return fail(db_error(std::move(row.error())));
  // No row means that nothing has been applied yet, a normal state for a new node and not an
  // error.
  if (!*row) return std::optional<LogId>{};
  auto clear = security::decrypt_value(key, **row);
  if (!clear) return fail(std::move(clear.error()));
  auto parsed = parse_optional_log_id(std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()));
  if (!parsed) return fail(StorageError::serialization(fmt::format("Failed to deserialize last_applied_log_id: {}", parsed.error())));
  return *parsed;
}

// Must run in the transaction that holds the effects of the entries up to this id. Written apart
// from them, a crash in between could skip entries or apply them twice.
StorageResult<void> write_applied_log_id(MeshConnection& c, const security::ValueKey& key, const LogId& id,
                                         UnixSeconds now) {
  return system_put(c, key, kRaftLastAppliedKey, log_id_json(id), now);
}

// Called for an entry that brings a membership and at the end of a snapshot install, inside the
// transaction of either.
StorageResult<void> write_stored_membership(MeshConnection& c, const security::ValueKey& key,
                                            const StoredMembership& membership, UnixSeconds now) {
  return system_put(c, key, kRaftMembershipKey, stored_membership_json(membership), now);
}

KyrStateMachine::KyrStateMachine(std::filesystem::path path, const security::ValueKey& key,
                                 std::shared_ptr<MeshConnection> conn)
    : path_(std::move(path)), key_(key), conn_(std::move(conn)) {}

KyrStateMachine::~KyrStateMachine() = default;

StorageResult<std::unique_ptr<KyrStateMachine>> KyrStateMachine::open(const std::filesystem::path& path,
                                                                      const security::ValueKey& key) {
  sqlite::OpenOptions options;
  // A missing database file is an error here; creating an empty one would look like a node that
  // had applied nothing.
  options.create = false;
  // The node database's own cache and memory-mapped reads: the audit and KV tables
  // outgrow SQLite's default 2 MB cache quickly.
  options.pragmas = {{"synchronous", "NORMAL"}, {"mmap_size", "268435456"}};
  auto db = sqlite::Database::open(path, options);
  if (!db) return fail(db_error(std::move(db.error())));
  return open_on(std::make_shared<MeshConnection>(std::move(*db)), path, key, false);
}

// For a connection that the log writer uses too. The shared flag set here makes batches lower and
// restore the sync level and leaves attaching the checkpointer to the log's side.
StorageResult<std::unique_ptr<KyrStateMachine>> KyrStateMachine::open_shared(std::shared_ptr<MeshConnection> conn,
                                                                             const std::filesystem::path& path,
                                                                             const security::ValueKey& key) {
  if (!conn) return fail(StorageError::custom("The state machine needs a connection"));
  return open_on(std::move(conn), path, key, true);
}

// Reads the durable state first and builds the object afterwards, so a failed read leaves no
// half-initialised state machine.
StorageResult<std::unique_ptr<KyrStateMachine>> KyrStateMachine::open_on(std::shared_ptr<MeshConnection> conn,
                                                                         const std::filesystem::path& path,
                                                                         const security::ValueKey& key, bool shared) {
  std::optional<LogId> applied;
  RememberedRequests remembered;
  {
    // A shared connection may already be in use by the log writer, so even setup has to take its
    // turn.
    std::lock_guard lock(conn->mutex);
    // These settings belong to the connection and are not stored in the file, hence their place in
    // every open. A negative cache_size is in KiB, so -128000 is about 125 MiB.
    if (auto ok = conn->db.execute_script("PRAGMA foreign_keys = ON; PRAGMA cache_size = -128000; "
                                          "PRAGMA temp_store = MEMORY");
        !ok) {
      return fail(db_error(std::move(ok.error())));
    }
    if (auto ok = ensure_applied_requests_table(conn->db); !ok) return fail(db_error(std::move(ok.error())));
    auto read = read_applied_log_id(*conn, key);
    if (!read) return fail(std::move(read.error()));
    applied = std::move(*read);
    std::vector<RememberedRequests::Row> rows;
    auto listed = for_each_applied_request(*conn, [&](std::span<const std::uint8_t> id, std::int64_t index, std::int64_t at) {
      rows.push_back(RememberedRequests::Row::of(id, index, at));
    });
    if (!listed) return fail(db_error(std::move(listed.error())));
    // Zero when nothing has been applied. The remembered ids are checked against this index and
    // refused if they do not fit it.
    const std::uint64_t last = applied ? applied->index : 0;
    if (auto ok = remembered.reset(std::move(rows), last); !ok) {
      return fail(StorageError::custom(fmt::format("Remembered request ids unreadable: {}", ok.error())));
    }
  }
  std::unique_ptr<KyrStateMachine> sm(new KyrStateMachine(path, key, std::move(conn)));
  sm->remembered_ = std::move(remembered);
  sm->shared_ = shared;
  sm->applied_ = applied;
  // What was just read is committed by definition, so both indexes start out equal.
  sm->committed_.store(sm->applied_index(), std::memory_order_release);
  return sm;
}

void KyrStateMachine::use_checkpointer(std::shared_ptr<WalCheckpointer> checkpointer) {
  // A null checkpointer leaves the present one in place.
  if (!checkpointer) return;
  // A shared connection is the log writer's, attached already.
  if (!shared_) {
    std::lock_guard lock(conn_->mutex);
    checkpointer->attach(conn_->db.handle());
  }
  checkpointer_ = std::move(checkpointer);
}

// Relaxed order is enough for a hint: the value guards no other data, and a slightly late answer
// does no harm.
bool KyrStateMachine::log_waiting() const { return conn_->log_waiting.load(std::memory_order_relaxed) > 0; }

void KyrStateMachine::hold_connection() {
  // The batch keeps the lock between calls, so later entries arrive with it already held. Locking
  // the mutex again here would make the thread wait on itself.
  if (!hold_.owns_lock()) hold_ = std::unique_lock(conn_->mutex);
}

void KyrStateMachine::release_if_closed() {
  // While a batch is open the mutex stays locked, because another user of the connection would
  // otherwise write inside this transaction.
  if (!batch_ && hold_.owns_lock()) hold_.unlock();
}

// A shared connection normally syncs fully for the log. Applied rows can be rebuilt from the log,
// so their commits run at the lower level. It has to happen before the batch begins, as SQLite
// does not change this setting inside a transaction.
StorageResult<void> KyrStateMachine::lower_sync() {
  if (!shared_) return {};
  if (auto ok = conn_->db.execute_script("PRAGMA synchronous = NORMAL"); !ok) return fail(db_error(std::move(ok.error())));
  // Kept on the connection and not in this object, so the log's writer can see it as well.
  conn_->sync_lowered = true;
  return {};
}

void KyrStateMachine::restore_sync() {
  // Call after the transaction has ended, for the same reason that lower_sync comes before it
  // begins.
  if (!shared_ || !conn_->sync_lowered) return;
  // Left lowered on failure: the log's writer raises it before its next write.
  if (auto ok = conn_->db.execute_script("PRAGMA synchronous = FULL"); ok) conn_->sync_lowered = false;
}

void KyrStateMachine::set_event_wakeup(std::function<void()> wakeup) {
  // Under the same mutex as the queue, because push_event copies the callback from there.
  std::lock_guard lock(events_mutex_);
  wakeup_ = std::move(wakeup);
}

void KyrStateMachine::push_event(RegistryEvent event) {
  // The callback is copied under the lock and called after it is released. That lets it call
  // drain_events, which takes the same mutex, without deadlock.
  std::function<void()> wake;
  {
    std::lock_guard lock(events_mutex_);
    // A view that fell this far behind reloads everything instead.
    if (events_.size() >= kEventCapacity) {
      // A full queue is emptied and replaced by a single reload event with the newest index and
      // term. The reader loses the separate steps but not the final position, and the queue cannot
      // grow past its capacity.
      events_.clear();
      RegistryEvent reload;
      reload.kind = RegistryEvent::Kind::StateReloaded;
      reload.index = event.index;
      reload.term = event.term;
      events_.push_back(std::move(reload));
    } else {
      events_.push_back(std::move(event));
    }
    // The index of the newest event queued so far; draining the queue does not lower it.
    watermark_ = events_.back().index;
    wake = wakeup_;
  }
  if (wake) wake();
}

std::vector<RegistryEvent> KyrStateMachine::drain_events() {
  // Events are moved out in order and the queue is left empty, so each event is handed to one
  // caller.
  std::lock_guard lock(events_mutex_);
  std::vector<RegistryEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

std::uint64_t KyrStateMachine::event_watermark() const {
  std::lock_guard lock(events_mutex_);
  return watermark_;
}

// Called after a snapshot install has committed. The reload event is queued before the committed
// index is published, the same order as in commit_batch, so a reader that sees the new index can
// find the event.
void KyrStateMachine::reloaded(const LogId& applied) {
  applied_ = applied;
  RegistryEvent reload;
  reload.kind = RegistryEvent::Kind::StateReloaded;
  reload.index = applied.index;
  reload.term = applied.leader_id.term;
  push_event(std::move(reload));
  committed_.store(applied.index, std::memory_order_release);
}

// Applies one entry within the current batch and commits when the batch is due. The reply is
// returned as soon as the entry is applied, possibly before it is committed; committed_ is what
// follows the commits.
StorageResult<CommandResponse> KyrStateMachine::apply(std::uint64_t index, std::span<const std::uint8_t> envelope_bytes,
                                                      const std::optional<StoredMembership>& membership) {
  // With index 7 applied, entry 7 or lower gets a plain Success and changes nothing. Its original
  // reply is not looked up here.
  if (index <= applied_index()) return CommandResponse{CommandResponse::Success{}};
  hold_connection();
  // Runs on each way out of the function and unlocks the connection if the batch was closed,
  // whether by a commit or by a failure.
  struct Release {
    KyrStateMachine* sm;
    ~Release() { sm->release_if_closed(); }
  } release{this};
  // May also apply earlier entries again, which has to be finished before this one is added behind
  // them.
  if (auto ok = open_batch(); !ok) return fail(std::move(ok.error()));
  auto applied = apply_entry(index, envelope_bytes, membership);
  if (!applied) {
    // The entry's savepoint is gone; without the transaction the earlier entries are
    // too. An empty batch is not kept open: it would hold the write lock.
    if (!conn_->db.in_transaction() || pending_.empty()) drop_batch();
    return fail(std::move(applied.error()));
  }
  // Kept so that a failed commit can put the applied id back, including the case where there was
  // none.
  const LogId before = applied_.value_or(LogId{});
  const bool had_applied = applied_.has_value();
  pending_bytes_ += applied->pending.bytes.size();
  pending_.push_back(std::move(applied->pending));
  // Advances ahead of the commit, so the next entry in the same batch is checked against this one.
  applied_ = pending_.back().id;
  if (batch_due()) {
    if (auto ok = commit_batch(); !ok) {
      // This entry goes back to the engine for a retry; the earlier ones were answered
      // and are applied again first.
      pending_bytes_ -= pending_.back().bytes.size();
      pending_.pop_back();
      applied_ = had_applied ? std::optional<LogId>(before) : std::nullopt;
      // Worked out again after the pop. If 5, 6 and 7 are pending and the commit fails, 7 is
      // removed, the applied id returns to 6, and the next open_batch applies 5 and 6 again. If 7
      // had been alone, nothing is left to replay.
      replay_ = !pending_.empty();
      KYR_LOG_ERROR(kStateMachineLogTarget, "Apply failed, will be retried", {{"raft_index", index}, {"error", ok.error().to_string()}});
      return fail(std::move(ok.error()));
    }
  }
  return std::move(applied->reply);
}

// Ends the current batch early. Snapshot installation relies on it to bring out earlier entries
// and to free the connection for its own transaction.
StorageResult<void> KyrStateMachine::flush() {
  if (pending_.empty() && !batch_) return {};
  hold_connection();
  struct Release {
    KyrStateMachine* sm;
    ~Release() { sm->release_if_closed(); }
  } release{this};
  // A batch that holds no entries is rolled back, which gives up the write lock without an empty
  // commit.
  if (pending_.empty()) {
    drop_batch();
    return {};
  }
  // When the batch was lost, entries are pending without a transaction; this opens a new one and
  // applies them again before the commit.
  if (auto ok = open_batch(); !ok) return ok;
  return commit_batch();
}

bool KyrStateMachine::batch_due() const {
  // The configured limit is held between 1 and the fixed maximum, so a setting of 0 commits after
  // each entry.
  if (pending_.size() >= std::max<std::size_t>(1, std::min(limits_.entries, kMaxBatchEntries))) return true;
  if (pending_bytes_ >= kMaxBatchBytes) return true;
  // Age is tested when an entry is applied, not by a timer, so a batch on a quiet log stays open
  // until flush is called. The steady clock is not moved by changes to the system time.
  return std::chrono::steady_clock::now() - batch_opened_ >= limits_.age;
}

void KyrStateMachine::drop_batch() {
  const bool had = batch_.has_value();
  // SQLite can end a transaction by itself after some errors, hence the test. The rollback's
  // result is ignored because the batch is given up either way.
  if (batch_ && batch_->active()) (void)batch_->rollback();
  batch_.reset();
  // Ids remembered during this batch are forgotten along with their rows. Otherwise a replayed
  // entry would look like a repeat whose stored reply is gone.
  remembered_.undo_to(0);
  if (had) restore_sync();
  // The entries were answered already, so they stay in pending_ and are marked for another run.
  replay_ = !pending_.empty();
}

// Begins the batch when none is open; after a lost batch, applies its entries again.
StorageResult<void> KyrStateMachine::open_batch() {
  if (batch_) return {};
  if (auto ok = lower_sync(); !ok) return ok;
  // Immediate mode takes the write lock at the start, so contention shows up here and not in the
  // middle of an entry.
  auto txn = sqlite::Transaction::begin(conn_->db, sqlite::Transaction::Mode::Immediate);
  if (!txn) {
    restore_sync();
    return fail(db_error(std::move(txn.error())));
  }
  batch_ = std::move(*txn);
  batch_opened_ = std::chrono::steady_clock::now();
  if (!replay_) return {};
  // The entries run in log order from their saved bytes and with their proposal times. Their new
  // replies are dropped, since the callers already have the first ones.
  for (auto& p : pending_) {
    auto again = apply_entry(p.id.index, p.bytes, p.membership);
    if (!again) {
      // pending_ is left as it was and replay_ stays set, so the next call starts over from the
      // first entry.
      drop_batch();
      return fail(std::move(again.error()));
    }
    // Taken from the new run, so that what is announced matches what this transaction holds.
    p.notifications = std::move(again->pending.notifications);
    p.event = std::move(again->pending.event);
  }
  replay_ = false;
  return {};
}

// Needs at least one pending entry when a batch is open, since done.back() is read below. apply
// adds its entry first, and flush handles the empty case itself.
StorageResult<void> KyrStateMachine::commit_batch() {
  if (!batch_) return {};
  // The applied id is written once, with the batch's last entry: only the committed
  // value is ever seen, and it matches the effects committed with it.
  if (!pending_.empty()) {
    const auto& last = pending_.back();
    if (auto ok = write_applied_log_id(*conn_, key_, last.id, last.applied_at); !ok) {
      drop_batch();
      return fail(StorageError::custom(fmt::format("Failed to save last_applied_log_id: {}", ok.error().to_string())));
    }
  }
  if (auto ok = batch_->commit(); !ok) {
    drop_batch();
    return fail(db_error(std::move(ok.error())));
  }
  batch_.reset();
  // Makes the batch's ids permanent in memory, so a later rollback to mark 0 does not take them
  // away.
  remembered_.settle();
  restore_sync();
  std::deque<Pending> done;
  // Emptied before the callbacks run, so the finished entries cannot be replayed or counted again.
  done.swap(pending_);
  pending_bytes_ = 0;
  const std::uint64_t last = done.back().id.index;
  for (auto& p : done) {
    // Both callbacks run while this thread still holds the connection mutex, so they must not wait
    // for work that needs the connection.
    if (kv_notifier_) {
      for (const auto& [k, v] : p.notifications) kv_notifier_(k, v);
    }
    if (p.event) push_event(std::move(*p.event));
  }
  // After the events: a reader that sees an entry committed finds its events queued too.
  committed_.store(last, std::memory_order_release);
  return {};
}

// Runs one entry inside the open transaction and returns what is needed to commit, announce or
// replay it. An error return means retry, with the entry's rows and remembered id undone; a
// refused command is a normal return whose reply is an Error. It changes neither pending_ nor
// applied_, so both apply and the replay can use it.
StorageResult<KyrStateMachine::Applied> KyrStateMachine::apply_entry(std::uint64_t index,
                                                                    std::span<const std::uint8_t> envelope_bytes,
                                                                    const std::optional<StoredMembership>& membership) {
  auto& c = *conn_;
  auto envelope = decode_command_envelope(envelope_bytes);
  // An unreadable entry is refused alike on every node; its term is unknown here.
  CommandEnvelope env;
  if (envelope) env = std::move(*envelope);
  // Filled by position, so the order must follow the struct. Seconds round downwards: 1500 ms
  // gives 1, -1 ms gives -1 and -1001 ms gives -2.
  ApplyScope s{c, key_, index, env.term, env.proposed_at_ms, seconds_of(env.proposed_at_ms), {}, {}, {}, {}, {}};

  // Each entry under its own savepoint: a refusal or failure undoes this entry only,
  // never the earlier entries of the batch.
  if (auto ok = run_fixed(c, "SAVEPOINT kyr_entry"); !ok) {
    return fail(StorageError::custom(ok.error().text));
  }
  // Marks the set of remembered ids as the savepoint marks the tables, so that both can go back to
  // the same point.
  const std::size_t remembered_mark = remembered_.mark();
  auto transient = [&](std::string text) -> StorageResult<Applied> {
    KYR_LOG_ERROR(kStateMachineLogTarget, "Apply failed, will be retried", {{"raft_index", index}, {"error", text}});
    // Some SQLite errors roll back the whole transaction, and the savepoint with it. Otherwise
    // ROLLBACK TO undoes the rows but leaves the savepoint on the stack, so RELEASE has to remove
    // it. apply makes the same test to see whether the batch survived.
    if (c.db.in_transaction()) {
      (void)run_fixed(c, "ROLLBACK TO kyr_entry");
      (void)run_fixed(c, "RELEASE kyr_entry");
    }
    remembered_.undo_to(remembered_mark);
    return fail(StorageError::custom(std::move(text)));
  };

  std::optional<Fault> refusal;
  bool repeated = false;
  if (!envelope) {
    // Without a decoded command there is no operation or target to name, so a general one stands
    // in. The entry is still audited and counted as applied, which keeps the log moving.
    s.audit = {"raft.entry", {}, {}, {}, {}, {}};
    refusal = refused(envelope.error().to_string());
  } else if (env.has_request_id()) {
    // Gives the index of the entry that first carried this request id, under which its reply was
    // stored.
    if (auto at = remembered_.find(env.request_id)) {
      auto seen = find_applied_reply(c, *at, env.request_id);
      if (!seen) return transient(StorageError::database(seen.error()).to_string());
      // An id in memory without its row must not be treated as new: that would run the command a
      // second time.
      if (!*seen) return transient(fmt::format("Remembered reply of entry {} missing", *at));
      auto reply = decode_command_response(**seen);
      if (!reply) return transient(fmt::format("Stored reply unreadable: {}", reply.error().to_string()));
      s.reply = std::move(*reply);
      // A repeat returns the first reply and skips the command, the audit row, the remembering and
      // the event. Its index still advances, and a membership that comes with it is still saved.
      repeated = true;
    }
  }

  if (envelope && !repeated) {
    // Expired rows go a bounded number at a time, at the entry's own time.
    auto sweep = [&]() -> Step {
      // A probe of the index first: the delete's subquery builds a temporary table
      // every time, which costs more than the rest of a plain write's apply.
      {
        // INDEXED BY makes the statement fail if the index is missing, where a plain query would
        // fall back to scanning the table for every entry.
        auto due = c.cache.prepare(c.db,
                                   "SELECT 1 FROM kv_store INDEXED BY idx_kv_store_expires "
                                   "WHERE expires_at IS NOT NULL AND expires_at <= ?1 LIMIT 1");
        if (!due) return fail(sql_fault(due.error()));
        if (auto ok = (*due)->bind_int64(1, std::int64_t{s.now_s}); !ok) return fail(sql_fault(ok.error()));
        auto row = (*due)->step();
        if (!row) return fail(sql_fault(row.error()));
        // Nothing is due, so the delete is skipped.
        if (!*row) return {};
      }
      // Rows whose expiry equals the entry's time are due as well. If five more than the limit are
      // due, those five wait for a later entry. Swept keys cause no notification.
      auto swept = exec(c,
                        "DELETE FROM kv_store WHERE rowid IN (SELECT rowid FROM kv_store INDEXED BY "
                        "idx_kv_store_expires WHERE expires_at IS NOT NULL AND expires_at <= ?1 LIMIT ?2)",
                        std::int64_t{s.now_s}, std::int64_t{kTtlSweepLimit});
      if (!swept) return fail(swept.error());
      return {};
    };
    if (auto ok = sweep(); !ok) return transient(ok.error().text);
    // The variant's type selects the run overload, so a command without one is a compile error and
    // not a silent gap.
    auto step = std::visit([&](const auto& cmd) { return run(s, cmd); }, env.command.value);
    // View rows are written after a successful step, and a failure here is handled just like one
    // in the step itself.
    if (step) step = write_view_rows(s, env.command);
    if (!step && step.error().transient) return transient(step.error().text);
    if (!step) {
      // The entry's effects go; the sweep (deterministic over the same rows) is redone.
      refusal = step.error();
      // The savepoint stays open after this, so the failed audit row and the stored reply are
      // still written under it.
      if (auto ok = run_fixed(c, "ROLLBACK TO kyr_entry"); !ok) return transient(ok.error().text);
      if (auto ok = sweep(); !ok) return transient(ok.error().text);
      // Collected before the command failed, these describe changes that no longer exist and must
      // not be announced.
      s.notifications.clear();
      s.quarantined.clear();
      s.terminated.clear();
    }
  }

  if (refusal) {
    KYR_LOG_WARN(kStateMachineLogTarget, "Command refused", {{"raft_index", index}, {"error", refusal->text}});
    // The operation and target set by the overload stay; the details now give the reason for the
    // refusal.
    s.audit.details = refusal->text;
    s.reply.value = CommandResponse::Error{refusal->text};
  }
  // A refusal is written even if the command had written its own row, because the rollback removed
  // that one. A repeat adds none.
  if (!repeated && (refusal || !s.audit.written)) {
    if (auto ok = insert_audit_entry(c, index, s.term, s.now_ms, s.audit, refusal ? "failed" : "success"); !ok) {
      return transient(fmt::format("Audit emit failed: {}", StorageError::database(ok.error()).to_string()));
    }
  }
  if (envelope && env.has_request_id() && !repeated) {
    // Errors are stored too, so a client that repeats a refused request gets the same refusal and
    // not a second attempt.
    auto stored = encode_command_response(s.reply);
    if (auto ok = insert_applied_request(c, env.request_id, index, s.now_ms, stored); !ok) {
      return transient(StorageError::database(ok.error()).to_string());
    }
    std::vector<std::uint64_t> forgotten;
    // Remembering a new id can push out old ones, whose entry indexes come back in forgotten.
    // Their rows are deleted in the same savepoint to keep the table and the memory in step.
    remembered_.remember({env.request_id, index, s.now_ms}, forgotten);
    if (auto ok = delete_applied_requests(c, forgotten); !ok) return transient(StorageError::database(ok.error()).to_string());
  }
  const LogId id{LeaderId{env.term, env.leader_id}, index};
  if (membership) {
    // Under the savepoint as well, so a membership is not stored for an entry that is undone.
    if (auto ok = write_stored_membership(c, key_, *membership, s.now_s); !ok) {
      return transient(fmt::format("Failed to save membership: {}", ok.error().to_string()));
    }
  }
  // Merges the entry into the batch's transaction; nothing is durable until commit_batch.
  if (auto ok = run_fixed(c, "RELEASE kyr_entry"); !ok) return transient(ok.error().text);

  Applied out;
  out.reply = s.reply;
  out.pending.id = id;
  out.pending.applied_at = s.now_s;
  // A copy, because the caller's bytes need not outlive the call and a replay may need them later.
  out.pending.bytes.assign(envelope_bytes.begin(), envelope_bytes.end());
  out.pending.membership = membership;
  out.pending.notifications = std::move(s.notifications);
  // Refused, repeated and unreadable entries have no event, since they changed nothing that a
  // registry view has to follow.
  if (envelope && !repeated && !refusal) {
    RegistryEvent event;
    // Moved out at the end, after run and write_view_rows have finished reading it.
    event.command = std::move(env.command);
    event.index = index;
    event.term = env.term;
    event.proposed_at_ms = env.proposed_at_ms;
    event.quarantined = std::move(s.quarantined);
    event.terminated = std::move(s.terminated);
    out.pending.event = std::move(event);
  }
  return out;
}

}  // namespace kyr::core::mesh
