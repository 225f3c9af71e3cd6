#pragma once
// The admin reads of the trust tables: signing-key trust policies and the trust part of
// the audit trail. Every value from the caller is a bound parameter, never statement
// text. Each read runs as one job under the connection's lock.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/security/trust_store.hpp"
#include "core/types/trust_policy.hpp"

namespace kyr::core::mesh {

// Policies newest `added_at` first; revoked ones only with `show_revoked`; with `tier`,
// only that tier (the column holds the tier's JSON text, its name in quotes). A row
// whose tier or on_revoke text names no value fails the whole read.
boost::asio::awaitable<StorageResult<std::vector<TrustPolicy>>> query_trust_policies(SqliteStorage& storage,
                                                                                     bool show_revoked,
                                                                                     std::optional<TrustTier> tier);

// The first policy whose fingerprint is `key`, else whose fingerprint starts with it,
// else the newest whose name starts with it (LIKE patterns: "%" and "_" in the key are
// wildcards, ASCII letters match either case). Revoked policies count.
boost::asio::awaitable<StorageResult<std::optional<TrustPolicy>>> find_trust_policy(SqliteStorage& storage,
                                                                                    std::string key);

// The status of the signing key whose fingerprint is `fingerprint` (compared exactly) at
// `now`, whole Unix seconds: revoked whatever its expiry, expired once `expires_at` is
// not after `now`, no policy without a row. All three columns are read before deciding,
// so a row with a NULL on_revoke fails even when not revoked; so does a revoked row
// whose on_revoke is not a JSON string naming an action. Errors are in the database form.
boost::asio::awaitable<StorageResult<security::KeyTrustStatus>> lookup_trust_policy_status(SqliteStorage& storage,
                                                                                          std::string fingerprint,
                                                                                          std::int64_t now);

// The trust store's error for a failed lookup: a job that never ran is a task join
// error, any other failure the storage's.
[[nodiscard]] security::SigningTrustError signing_trust_error(const StorageError& error);

// The bundle loader's key check over this database's trust policies, the time read from
// `now`.
[[nodiscard]] std::shared_ptr<security::SigningKeyTrustStore> signing_key_trust_store(
    std::shared_ptr<SqliteStorage> storage, std::function<std::int64_t()> now);

struct TrustAuditEntry {
  enum class Operation { Add, Update, Revoke };
  std::int64_t id = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
  Operation operation = Operation::Add;
  std::string fingerprint;  // the target id; empty when none was stored
  std::string performed_by;  // the actor name; "system" when none was stored
  std::optional<std::string> details;
  bool operator==(const TrustAuditEntry&) const = default;
};

// "Add", "Update", "Revoke".
[[nodiscard]] std::string_view trust_audit_operation_name(TrustAuditEntry::Operation operation);

// Audit rows whose operation starts with "trust.", newest first, at most `limit`; with
// `key`, only those whose target id equals it.
boost::asio::awaitable<StorageResult<std::vector<TrustAuditEntry>>> query_trust_audit_log(
    SqliteStorage& storage, std::optional<std::string> key, std::uint64_t limit);

}  // namespace kyr::core::mesh
