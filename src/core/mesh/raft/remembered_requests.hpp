#pragma once
// Which request ids the state machine remembers, held in memory beside their rows in
// `raft_applied_requests`: the apply looks an id up here, never by an index on the
// id, which would cost a random page of the database for every entry.
//
// It mirrors the committed rows plus the open batch's changes. Every change is kept
// in an undo log until the batch commits, so a rolled-back entry or batch leaves it
// exactly as the database is after the rollback.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <span>

#include "core/common/result.hpp"
#include "core/common/siphash.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/storage/applied_request_rows.hpp"

namespace kyr::core::mesh {

class RememberedRequests {
 public:
  struct Row {
    RequestId id{};
    std::uint64_t index = 0;
    std::int64_t at_ms = 0;

    // A stored row's columns; an id of another length is cut or padded with zeros.
    static Row of(std::span<const std::uint8_t> id, std::int64_t index, std::int64_t at_ms);
  };

  // Remembered for the last `kept` entries, and for `max_age_ms` after the entry's time.
  explicit RememberedRequests(std::int64_t kept = kAppliedRequestsKept,
                              std::int64_t max_age_ms = kAppliedRequestsMaxAgeMs);

  // Replaces every row (at open, or from an installed snapshot). Refuses an id or an
  // index given twice, and an index past `last_index`: a later entry would collide
  // with it. On failure nothing changes.
  ResultOf<void, std::string> reset(std::vector<Row> rows, std::uint64_t last_index);

  // The index of the entry that applied `id`, if it is remembered.
  [[nodiscard]] std::optional<std::uint64_t> find(const RequestId& id) const;

  // Remembers `row` (its index above every remembered one), then forgets the rows
  // outside the bound at its index and time; their indices are added to `forgotten`.
  void remember(const Row& row, std::vector<std::uint64_t>& forgotten);

  // The undo log: a position to return to, a return, and forgetting it on commit.
  [[nodiscard]] std::size_t mark() const { return undo_.size(); }
  void undo_to(std::size_t mark);
  void settle() { undo_.clear(); }

  [[nodiscard]] std::size_t size() const { return by_index_.size(); }

 private:
  struct Slot {
    RequestId id{};
    std::int64_t at_ms = 0;
  };
  struct Change {
    bool added = false;
    Row row;
  };

  bool insert(const Row& row);
  void erase(std::uint64_t index);
  void forget(std::uint64_t index, std::vector<std::uint64_t>& forgotten);

  std::int64_t kept_;
  std::int64_t max_age_ms_;
  std::map<std::uint64_t, Slot> by_index_;
  std::set<std::pair<std::int64_t, std::uint64_t>> by_time_;
  // Ids come from peers: hashed under a key of this process's own, which no peer knows,
  // so none can choose ids that collide.
  struct IdHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(const RequestId& id) const { return siphash13(id, k0, k1); }
  };
  static IdHash secret_hash();
  std::unordered_map<RequestId, std::uint64_t, IdHash> by_id_;
  std::vector<Change> undo_;
};

}  // namespace kyr::core::mesh
