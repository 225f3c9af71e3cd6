#pragma once
// Builds a KYRS snapshot from a consistent cut of the mesh database: `begin` (on the
// Raft loop) opens a read transaction on a private connection, `build` (on any
// thread, while the loop keeps applying) streams the rows in key order, `finish`
// ends the read transaction and closes the connection. The header's index and term
// are the applied id read inside the cut, so the rows are exactly that entry's state.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/sqlite.hpp"

namespace kyr::core::mesh {

class SnapshotBuilder {
 public:
  static StorageResult<std::unique_ptr<SnapshotBuilder>> begin(const std::filesystem::path& path,
                                                               const security::ValueKey& key);
  ~SnapshotBuilder();
  SnapshotBuilder(const SnapshotBuilder&) = delete;
  SnapshotBuilder& operator=(const SnapshotBuilder&) = delete;

  [[nodiscard]] const LogId& applied() const { return applied_; }
  // `expected_bytes`: room made at once (the last snapshot's size), not grown by copies.
  StorageResult<std::vector<std::uint8_t>> build(std::int64_t created_at, std::size_t expected_bytes = 0);
  // Ends the read transaction (COMMIT: a read-only transaction has nothing to undo).
  void finish();

 private:
  SnapshotBuilder(sqlite::Database db, const security::ValueKey& key) : db_(std::move(db)), key_(key) {}

  sqlite::Database db_;
  security::ValueKey key_;
  LogId applied_;
  StoredMembership membership_;
  bool open_ = false;
};

}  // namespace kyr::core::mesh
