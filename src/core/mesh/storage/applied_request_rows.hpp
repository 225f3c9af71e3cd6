#pragma once
// The request ids a node's state machine has applied, with their replies: a command
// submitted again under the same id is answered from here and changes nothing.
// Kept in the apply's own transaction, so an id is remembered exactly when its
// effects are committed.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/sqlite/sqlite.hpp"

namespace kyr::core::mesh {

struct MeshConnection;

// How long an id is remembered: the last `kAppliedRequestsKept` entries, or a day.
inline constexpr std::int64_t kAppliedRequestsKept = 100'000;
inline constexpr std::int64_t kAppliedRequestsMaxAgeMs = 24LL * 3600 * 1000;

// Creates the table when missing (older databases have none), and the partial index
// of expiring keys that the apply's sweep reads.
sqlite::SqliteResult<void> ensure_applied_requests_table(sqlite::Database& db);

// The stored reply of `request_id`, if remembered.
sqlite::SqliteResult<std::optional<std::vector<std::uint8_t>>> find_applied_request(
    MeshConnection& c, std::span<const std::uint8_t> request_id);

// Remembers `request_id` with its reply, then forgets what falls outside the bound
// (by the entry's index and proposal time, so every node forgets the same ids).
sqlite::SqliteResult<void> remember_applied_request(MeshConnection& c, std::span<const std::uint8_t> request_id,
                                                    std::uint64_t raft_index, std::int64_t applied_at_ms,
                                                    std::span<const std::uint8_t> reply);

}  // namespace kyr::core::mesh
