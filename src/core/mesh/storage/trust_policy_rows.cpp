/*
 * Reads trust policies and trust audit entries from SQLite and turns their rows into typed values.
 * Each query is a coroutine that packs its parameters into a lambda and awaits `storage.run`,
 * which calls the lambda with a `MeshConnection`. The lambda prepares, binds and steps a
 * statement, and checks each column's type before using it, so a wrong type is not silently
 * converted. Full policy rows share one column list, on whose order the row reader depends. The
 * status lookup reads just three columns and also serves as the callback behind the signing-key
 * trust store.
 */
#include "core/mesh/storage/trust_policy_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "core/formats/record/json_text.hpp"
#include "core/log/log.hpp"
#include "core/types/trust_records_json.hpp"

namespace kyr::core::mesh {

namespace {

// The order is a contract with `read_trust_policy_row`, which reads by position: `fingerprint` is
// 0, `public_key` 1, `revoked` 10, `revoked_by` 12. A column added or moved here shifts the
// indexes there. The text ends after the table name so that callers can append their own WHERE and
// ORDER BY.
constexpr std::string_view kColumns =
    "SELECT fingerprint, public_key, name, tier, on_revoke, contact, added_at, added_by, expires_at, notes, revoked, "
    "revoked_at, revoked_by FROM trust_policies";

std::string_view type_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::Integer: return "Integer";
    case sqlite::ColumnType::Float: return "Real";
    case sqlite::ColumnType::Text: return "Text";
    case sqlite::ColumnType::Blob: return "Blob";
    case sqlite::ColumnType::Null: return "Null";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Null";
}

// For a NULL name column the text is "Invalid column type Null at index: 2, name: name". The index
// counts from 0, as SQLite's column functions do.
StorageError column_type_error(const sqlite::Statement& st, int index) {
  return StorageError::serialization(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                 type_name(st.column_type(index)), index, st.column_name(index)));
}

StorageResult<std::string> text_at(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != sqlite::ColumnType::Text) return std::unexpected(column_type_error(st, index));
  return st.column_text(index);
}

StorageResult<std::optional<std::string>> optional_text_at(const sqlite::Statement& st, int index) {
  // NULL has to be handled before `text_at`, which rejects it as a wrong type. A stored empty
  // string is not NULL and comes back as a present, empty value.
  if (st.column_is_null(index)) return std::optional<std::string>{};
  auto text = text_at(st, index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

StorageResult<std::int64_t> int_at(const sqlite::Statement& st, int index) {
  if (st.column_type(index) != sqlite::ColumnType::Integer) return std::unexpected(column_type_error(st, index));
  return st.column_int64(index);
}

StorageResult<std::optional<std::int64_t>> optional_int_at(const sqlite::Statement& st, int index) {
  if (st.column_is_null(index)) return std::optional<std::int64_t>{};
  auto value = int_at(st, index);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// These columns hold JSON text, so a name must be stored with its quotes to read back. `what`
// appears only in the log line.
template <class T>
StorageResult<T> enum_at(const sqlite::Statement& st, int index, std::string_view what) {
  auto text = text_at(st, index);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = record::from_json_text<T>(*text);
  if (!value) {
    // The log line gets the column and the raw text, while the caller gets only the parser's
    // reason.
    const auto reason = value.error().to_string();
    KYR_LOG_ERROR(kStorageLogTarget, fmt::format("Corrupted trust_policy {} in database: '{}' - {}", what, *text, reason));
    return std::unexpected(StorageError::serialization(reason));
  }
  return *value;
}

// One row of kColumns.
StorageResult<TrustPolicy> read_trust_policy_row(const sqlite::Statement& st) {
  TrustPolicy p;
  if (st.column_type(1) != sqlite::ColumnType::Blob) return std::unexpected(column_type_error(st, 1));
  const auto key = st.column_blob(1);
  // The length has to match before the copy, which does not check the destination's bounds. A blob
  // of another length is reported with the column type message too, naming type Blob.
  if (key.size() != p.public_key.size()) return std::unexpected(column_type_error(st, 1));
  std::copy(key.begin(), key.end(), p.public_key.begin());
  auto tier = enum_at<TrustTier>(st, 3, "tier");
  if (!tier) return std::unexpected(std::move(tier.error()));
  p.tier = *tier;
  auto on_revoke = enum_at<OnRevokePolicy>(st, 4, "on_revoke");
  if (!on_revoke) return std::unexpected(std::move(on_revoke.error()));
  p.on_revoke = *on_revoke;
// The macro uses `st` and `p` by name and returns from the enclosing function on the first
// failure. `v` is declared in the `if`, so it is still in scope in the `else` that moves the value
// out. It ends in its own semicolon, so the uses have none.
#define KYR_READ(field, reader, index)                                      \
  if (auto v = reader(st, index); !v) return std::unexpected(std::move(v.error())); \
  else p.field = std::move(*v);
  // Indexes 1, 3 and 4 were read above. Index 10 is read by hand below, because an integer has to
  // become a bool: any non-zero value counts as revoked.
  KYR_READ(fingerprint, text_at, 0)
  KYR_READ(name, text_at, 2)
  KYR_READ(contact, optional_text_at, 5)
  KYR_READ(added_at, int_at, 6)
  KYR_READ(added_by, text_at, 7)
  KYR_READ(expires_at, optional_int_at, 8)
  KYR_READ(notes, optional_text_at, 9)
  if (auto v = int_at(st, 10); !v) return std::unexpected(std::move(v.error()));
  else p.revoked = *v != 0;
  KYR_READ(revoked_at, optional_int_at, 11)
  KYR_READ(revoked_by, optional_text_at, 12)
#undef KYR_READ
  return p;
}

StorageError sql_error(sqlite::SqliteError error) { return db_error(std::move(error)); }

// A column of the wrong type in the database form, as SQLite's own errors are shown.
StorageError column_mismatch(const sqlite::Statement& st, int index) {
  // Only the status lookup reports a bad column this way; the other reads return the serialization
  // error of `column_type_error` as it is.
  return sql_error(sqlite::SqliteError(sqlite::SqliteError::Kind::Step, SQLITE_MISMATCH,
                                       std::string(column_type_error(st, index).text())));
}

}  // namespace

// The fingerprint is taken by value so that the coroutine owns it across suspension. `storage` is
// a reference and must outlive the awaited call. The same holds for the other queries below.
boost::asio::awaitable<StorageResult<security::KeyTrustStatus>> lookup_trust_policy_status(SqliteStorage& storage,
                                                                                          std::string fingerprint,
                                                                                          std::int64_t now) {
  using security::KeyTrustStatus;
  auto body = [fingerprint = std::move(fingerprint), now](MeshConnection& c) -> StorageResult<KeyTrustStatus> {
    auto st = c.db.prepare(
        "SELECT revoked, on_revoke, expires_at FROM trust_policies\n                     WHERE fingerprint = ?1");
    if (!st) return std::unexpected(sql_error(std::move(st.error())));
    if (auto ok = st->bind_text(1, fingerprint); !ok) return std::unexpected(sql_error(std::move(ok.error())));
    // A step has three outcomes: an error, false when no row is left, and true when a row is ready
    // to read.
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) return KeyTrustStatus::no_policy();
    // SQLite converts a column that is read as another type: the text 'yes' read as an integer
    // gives 0, which would pass for not revoked. Checking the types first turns such a row into an
    // error. NULL is accepted only for `expires_at`, where it means no expiry.
    if (st->column_type(0) != sqlite::ColumnType::Integer) return std::unexpected(column_mismatch(*st, 0));
    if (st->column_type(1) != sqlite::ColumnType::Text) return std::unexpected(column_mismatch(*st, 1));
    if (!st->column_is_null(2) && st->column_type(2) != sqlite::ColumnType::Integer) {
      return std::unexpected(column_mismatch(*st, 2));
    }
    if (st->column_int64(0) != 0) {
      auto action = record::from_json_text<OnRevokePolicy>(st->column_text(1));
      if (!action) return std::unexpected(column_mismatch(*st, 1));
      return KeyTrustStatus::revoked(*action);
    }
    // The bound is inclusive: with `expires_at` 1000 the key is still trusted at 999 and expired
    // at 1000.
    if (!st->column_is_null(2) && st->column_int64(2) <= now) return KeyTrustStatus::expired();
    return KeyTrustStatus::trusted();
  };
  co_return co_await storage.run<KeyTrustStatus>("{}", nullptr, std::move(body));
}

security::SigningTrustError signing_trust_error(const StorageError& error) {
  using security::SigningTrustError;
  // The storage's frame reports a job that never ran as its one custom error.
  if (error.kind() == StorageError::Kind::Custom) return {SigningTrustError::Kind::TaskJoin, std::string(error.text())};
  // This case passes on the full `to_string()` form, the join case above only the bare text.
  return {SigningTrustError::Kind::Storage, error.to_string()};
}

std::shared_ptr<security::SigningKeyTrustStore> signing_key_trust_store(std::shared_ptr<SqliteStorage> storage,
                                                                        std::function<std::int64_t()> now) {
  // The closure shares ownership of the storage, so the database object lives as long as the
  // lookup does. A coroutine lambda reaches its captures through the closure object, so that
  // object must stay alive until a started lookup finishes.
  auto lookup = [storage = std::move(storage)](std::string fingerprint, std::int64_t at)
      -> boost::asio::awaitable<ResultOf<security::KeyTrustStatus, security::SigningTrustError>> {
    auto status = co_await lookup_trust_policy_status(*storage, std::move(fingerprint), at);
    if (!status) co_return fail(signing_trust_error(status.error()));
    co_return *status;
  };
  return std::make_shared<security::PolicySigningKeyTrustStore>(std::move(lookup), std::move(now));
}

boost::asio::awaitable<StorageResult<std::vector<TrustPolicy>>> query_trust_policies(SqliteStorage& storage,
                                                                                     bool show_revoked,
                                                                                     std::optional<TrustTier> tier) {
  // With `show_revoked` false and a tier given, the clause becomes " WHERE revoked = 0 AND tier =
  // ?1"; with `show_revoked` true and no tier there is no WHERE at all. The views point at string
  // literals, so they cannot dangle.
  std::vector<std::string_view> conditions;
  if (!show_revoked) conditions.push_back("revoked = 0");
  if (tier) conditions.push_back("tier = ?1");
  std::string sql(kColumns);
  if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  sql += " ORDER BY added_at DESC";
  std::optional<std::string> tier_text;
  // The quotes make this the JSON text that the column holds; the bare name would match no such
  // row.
  if (tier) tier_text = fmt::format("\"{}\"", trust_tier_name(*tier));
  auto body = [sql = std::move(sql), tier_text](MeshConnection& c) -> StorageResult<std::vector<TrustPolicy>> {
    auto st = c.db.prepare(sql);
    if (!st) return std::unexpected(sql_error(std::move(st.error())));
    // `?1` is in the statement only when a tier was given, and SQLite refuses to bind a parameter
    // that a statement does not have.
    if (tier_text) {
      if (auto ok = st->bind_text(1, *tier_text); !ok) return std::unexpected(sql_error(std::move(ok.error())));
    }
    std::vector<TrustPolicy> out;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      auto policy = read_trust_policy_row(*st);
      if (!policy) return std::unexpected(std::move(policy.error()));
      out.push_back(std::move(*policy));
    }
    return out;
  };
  co_return co_await storage.run<std::vector<TrustPolicy>>("Thread panic: {}", nullptr, std::move(body));
}

boost::asio::awaitable<StorageResult<std::optional<TrustPolicy>>> find_trust_policy(SqliteStorage& storage,
                                                                                    std::string key) {
  auto body = [key = std::move(key)](MeshConnection& c) -> StorageResult<std::optional<TrustPolicy>> {
    // The key "ab12" gives the pattern "ab12%". An empty key gives "%", which matches any text.
    const std::string pattern = key + "%";
    // Ordered from the most exact match to the loosest. Only the first row of each is used; the
    // prefix match on fingerprints sets no order, so among several matches SQLite decides which
    // comes first.
    const std::string statements[] = {
        fmt::format("{} WHERE fingerprint = ?1", kColumns),
        fmt::format("{} WHERE fingerprint LIKE ?1", kColumns),
        fmt::format("{} WHERE name LIKE ?1 ORDER BY added_at DESC LIMIT 1", kColumns),
    };
    // Only a failed prepare ends the search with an error. No row, a failed bind or step, or a row
    // that does not decode moves on to the next statement.
    for (int i = 0; i < 3; ++i) {
      auto st = c.db.prepare(statements[i]);
      if (!st) return std::unexpected(sql_error(std::move(st.error())));
      if (!st->bind_text(1, i == 0 ? key : pattern)) continue;
      auto row = st->step();
      if (!row || !*row) continue;
      auto policy = read_trust_policy_row(*st);
      if (policy) return std::optional<TrustPolicy>(std::move(*policy));
    }
    // Finding nothing is a success with an empty value, not an error.
    return std::optional<TrustPolicy>{};
  };
  co_return co_await storage.run<std::optional<TrustPolicy>>("Thread panic: {}", nullptr, std::move(body));
}

// These names differ from the stored text, which has the form "trust.update".
std::string_view trust_audit_operation_name(TrustAuditEntry::Operation operation) {
  switch (operation) {
    case TrustAuditEntry::Operation::Add: return "Add";
    case TrustAuditEntry::Operation::Update: return "Update";
    case TrustAuditEntry::Operation::Revoke: return "Revoke";
  }
  return "Add";
}

boost::asio::awaitable<StorageResult<std::vector<TrustAuditEntry>>> query_trust_audit_log(
    SqliteStorage& storage, std::optional<std::string> key, std::uint64_t limit) {
  std::string sql =
      "SELECT id, timestamp, operation, target_id, actor_name, details_json FROM audit_entries "
      "WHERE operation LIKE 'trust.%'";
  // The parameters are numbered so that the limit stays `?1` whether or not the key condition is
  // present.
  if (key) sql += " AND target_id = ?2";
  sql += " ORDER BY timestamp DESC LIMIT ?1";
  // SQLite reads a negative limit as none: keep the largest ones positive.
  const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  auto body = [sql = std::move(sql), key = std::move(key), bound](MeshConnection& c)
      -> StorageResult<std::vector<TrustAuditEntry>> {
    auto st = c.db.prepare(sql);
    if (!st) return std::unexpected(sql_error(std::move(st.error())));
    if (auto ok = st->bind_int64(1, bound); !ok) return std::unexpected(sql_error(std::move(ok.error())));
    if (key) {
      if (auto ok = st->bind_text(2, *key); !ok) return std::unexpected(sql_error(std::move(ok.error())));
    }
    std::vector<TrustAuditEntry> out;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      TrustAuditEntry e;
      // Id, timestamp and operation must be present, while the next three columns may be NULL. One
      // unreadable row fails the whole read, and the entries gathered so far are dropped.
      auto id = int_at(*st, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto timestamp = int_at(*st, 1);
      if (!timestamp) return std::unexpected(std::move(timestamp.error()));
      auto operation = text_at(*st, 2);
      if (!operation) return std::unexpected(std::move(operation.error()));
      auto target = optional_text_at(*st, 3);
      if (!target) return std::unexpected(std::move(target.error()));
      auto actor = optional_text_at(*st, 4);
      if (!actor) return std::unexpected(std::move(actor.error()));
      auto details = optional_text_at(*st, 5);
      if (!details) return std::unexpected(std::move(details.error()));
      e.id = *id;
      e.timestamp = *timestamp;
      // The comparison is exact, and every operation other than these two is reported as Add, not
      // just "trust.add".
      e.operation = *operation == "trust.update"   ? TrustAuditEntry::Operation::Update
                    : *operation == "trust.revoke" ? TrustAuditEntry::Operation::Revoke
                                                   : TrustAuditEntry::Operation::Add;
      e.fingerprint = target->value_or("");
      // The fallback replaces only NULL: an actor stored as an empty string stays empty. `details`
      // keeps the difference between NULL and empty, which `fingerprint` loses.
      e.performed_by = actor->value_or("system");
      e.details = std::move(*details);
      out.push_back(std::move(e));
    }
    return out;
  };
  co_return co_await storage.run<std::vector<TrustAuditEntry>>("Thread panic: {}", nullptr, std::move(body));
}

}  // namespace kyr::core::mesh
