#pragma once
// Audit rows a node writes itself, outside the Raft log: membership and label changes.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

// One row of the audit trail written outside the Raft log (raft index and term 0),
// result "success" or "failed", target type "node", stamped with the current time in
// milliseconds.
boost::asio::awaitable<StorageResult<void>> record_node_audit(SqliteStorage& storage, std::string operation,
                                                              std::string target_id,
                                                              std::optional<std::string> actor_fingerprint,
                                                              std::optional<std::string> actor_name,
                                                              std::string details, bool success = true);

}  // namespace kyr::core::mesh
