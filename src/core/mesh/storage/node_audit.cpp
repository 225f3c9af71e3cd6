#include "core/mesh/storage/node_audit.hpp"

#include <chrono>

namespace kyr::core::mesh {

namespace {

StorageResult<void> bind_optional(sqlite::Statement& st, int index, const std::optional<std::string>& value) {
  auto ok = value ? st.bind_text(index, *value) : st.bind_null(index);
  if (!ok) return std::unexpected(db_error(std::move(ok.error())));
  return {};
}

}  // namespace

boost::asio::awaitable<StorageResult<void>> record_node_audit(SqliteStorage& storage, std::string operation,
                                                              std::string target_id,
                                                              std::optional<std::string> actor_fingerprint,
                                                              std::optional<std::string> actor_name,
                                                              std::string details, bool success) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto body = [operation = std::move(operation), target_id = std::move(target_id),
               fingerprint = std::move(actor_fingerprint), name = std::move(actor_name), details = std::move(details),
               now_ms, success](MeshConnection& c) -> StorageResult<void> {
    auto st = c.cache.prepare(c.db,
                              "INSERT INTO audit_entries (raft_index, raft_term, timestamp, operation, target_type, "
                              "target_id, actor_fingerprint, actor_name, result, details_json) "
                              "VALUES (0, 0, ?1, ?2, 'node', ?3, ?4, ?5, ?7, ?6)");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    auto& s = **st;
    if (auto ok = s.bind_int64(1, now_ms); !ok) return std::unexpected(db_error(std::move(ok.error())));
    if (auto ok = s.bind_text(2, operation); !ok) return std::unexpected(db_error(std::move(ok.error())));
    if (auto ok = s.bind_text(3, target_id); !ok) return std::unexpected(db_error(std::move(ok.error())));
    if (auto ok = bind_optional(s, 4, fingerprint); !ok) return ok;
    if (auto ok = bind_optional(s, 5, name); !ok) return ok;
    if (auto ok = s.bind_text(6, details); !ok) return std::unexpected(db_error(std::move(ok.error())));
    if (auto ok = s.bind_text(7, success ? "success" : "failed"); !ok) return std::unexpected(db_error(std::move(ok.error())));
    if (auto ok = s.run(); !ok) return std::unexpected(db_error(std::move(ok.error())));
    return {};
  };
  co_return co_await storage.run<void>("Thread panic: {}", nullptr, std::move(body));
}

}  // namespace kyr::core::mesh
