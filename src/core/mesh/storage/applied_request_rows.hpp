#pragma once
// The request ids a node's state machine has applied, with their replies: a command
// submitted again under the same id is answered from here and changes nothing.
// Kept in the apply's own transaction, so an id is remembered exactly when its
// effects are committed. Rows are keyed by the entry's index; the state machine
// keeps which ids are remembered in memory and reads a reply by its index.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::mesh {

struct MeshConnection;

// How long an id is remembered: the last `kAppliedRequestsKept` entries, or a day.
inline constexpr std::int64_t kAppliedRequestsKept = 100'000;
inline constexpr std::int64_t kAppliedRequestsMaxAgeMs = 24LL * 3600 * 1000;

// Creates the table when missing, and the partial index of expiring keys that the
// apply's sweep reads. A table of the older form (keyed by the id) is rebuilt keyed
// by index, once, keeping its rows.
sqlite::SqliteResult<void> ensure_applied_requests_table(sqlite::Database& db);

// Every remembered row's id, index and time, in index order.
sqlite::SqliteResult<void> for_each_applied_request(
    MeshConnection& c, const std::function<void(std::span<const std::uint8_t> id, std::int64_t index, std::int64_t at_ms)>& fn);

// The stored reply of the entry at `raft_index`, if that entry remembered `request_id`.
sqlite::SqliteResult<std::optional<std::vector<std::uint8_t>>> find_applied_reply(
    MeshConnection& c, std::uint64_t raft_index, std::span<const std::uint8_t> request_id);

sqlite::SqliteResult<void> insert_applied_request(MeshConnection& c, std::span<const std::uint8_t> request_id,
                                                  std::uint64_t raft_index, std::int64_t applied_at_ms,
                                                  std::span<const std::uint8_t> reply);

// Deletes the rows of the given entries.
sqlite::SqliteResult<void> delete_applied_requests(MeshConnection& c, std::span<const std::uint64_t> raft_indices);

}  // namespace kyr::core::mesh
