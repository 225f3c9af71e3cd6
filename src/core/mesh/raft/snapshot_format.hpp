#pragma once
// KYRS snapshots: a 56-byte header, the stored membership, then chunks of rows.
//
// Version 3 (written): each row carries an optional `expires_at` after `updated_at`;
// the carried tables travel as rows of module `__table__:<name>` whose value is the
// row's columns in schema order, each a tag (0 NULL, 1 integer, 2 text, 3 blob,
// 4 real) and its value; no `__system__` rows. Version 2 and the legacy record form
// are read too. The remembered request ids (`raft_applied_requests`) travel as one
// more carried table, so a node that installs a snapshot still answers a repeated
// id with its first reply; snapshots written before it simply have no such rows.
// The reader treats its input as hostile: every length is checked
// against what is left before anything is allocated for it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "core/types/binary_codec.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/mesh/storage/raft_rows.hpp"

namespace kyr::core::mesh {

inline constexpr std::uint32_t kSnapshotMagic = 0x5352594B;  // "KYRS"
inline constexpr std::size_t kSnapshotHeaderLen = 56;
inline constexpr std::uint32_t kSnapshotVersion = 3;
inline constexpr std::size_t kSnapshotChunkRows = 1000;
inline constexpr std::string_view kTableModulePrefix = "__table__:";

// The replicated tables a snapshot carries besides kv_store, with their column
// counts (schema order) and the order a build reads them in. The remembered requests
// go by rowid, their entry's index: a table scan in the order they were applied.
struct CarriedTable {
  std::string_view name;
  std::size_t columns;
  std::string_view order_by;
};
inline constexpr CarriedTable kCarriedTables[] = {
    {"registry", 6, "module_id"},
    {"trust_policies", 13, "fingerprint"},
    {"operators", 6, "fingerprint"},
    {"modules", 5, "name"},
    {"capability_overrides", 9, "module_name, module_version"},
    {"annotations", 9, "id"},
    {"raft_applied_requests", 4, "rowid"},
};
const CarriedTable* find_carried_table(std::string_view name);

using SnapshotCell = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>, double>;
// A cell borrowed from where it is read; the alternatives' order is the cell's tag.
using SnapshotCellView =
    std::variant<std::monostate, std::int64_t, std::string_view, std::span<const std::uint8_t>, double>;

struct SnapshotTableRow {
  const CarriedTable* table = nullptr;
  std::vector<SnapshotCell> cells;
};

struct SnapshotContent {
  std::uint32_t version = kSnapshotVersion;  // 1 for the legacy record
  std::uint64_t last_log_index = 0;
  std::uint64_t last_log_term = 0;
  std::optional<LogId> legacy_log_id;
  std::int64_t created_at = 0;
  StoredMembership membership;
  std::vector<SnapshotRow> kv_rows;  // `__system__` rows of older versions included
  std::vector<SnapshotTableRow> table_rows;
  std::uint64_t header_entry_count = 0;
};

// Builds a version-3 snapshot row by row, chunk by chunk.
class SnapshotWriter {
 public:
  SnapshotWriter(std::uint64_t last_log_index, std::uint64_t last_log_term, const StoredMembership& membership);
  void add_kv(const SnapshotRow& row);
  void add_kv(std::string_view module_id, std::string_view key, std::span<const std::uint8_t> value,
              std::int64_t updated_at, std::optional<std::int64_t> expires_at);
  void add_table_row(const CarriedTable& table, std::uint64_t ordinal, std::span<const SnapshotCellView> cells);
  void add_table_row(const CarriedTable& table, std::uint64_t ordinal, std::span<const SnapshotCell> cells);
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // Closes the last chunk and fills in the count and time.
  std::vector<std::uint8_t> finish(std::int64_t created_at) &&;

 private:
  void flush_chunk();

  std::vector<std::uint8_t> out_;
  ByteWriter chunk_;
  ByteWriter cells_;                         // one table row's value, reused
  const CarriedTable* module_of_ = nullptr;  // the table `module_` names
  std::string module_;
  std::uint64_t chunk_rows_ = 0;
  std::uint64_t total_rows_ = 0;
};

// Version 2 or 3 by the magic, anything else as the legacy record. The error is the
// reader's text ("Invalid snapshot magic: ...", "Failed to deserialize chunk 0: ...").
ResultOf<SnapshotContent, std::string> read_snapshot(std::span<const std::uint8_t> data);

// The membership section body.
std::vector<std::uint8_t> encode_stored_membership(const StoredMembership& membership);

}  // namespace kyr::core::mesh
