#include "core/mesh/storage/node_rows.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/record/json_text.hpp"
#include "core/formats/record/readers.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

namespace {

// The proleptic Gregorian year of a day count since 1970-01-01.
std::int64_t year_of_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2 ? 1 : 0);
}

struct NodeRow {
  sqlite::ColumnType types[5];
  std::string node_id;
  std::string address;
  std::int64_t state = 0;
  std::int64_t last_seen = 0;
  std::string labels;
};

// The row as a NodeInfo, or the cause it does not decode.
ResultOf<NodeInfo, std::string> decode_node(const NodeRow& row) {
  static constexpr std::array<sqlite::ColumnType, 5> kTypes = {sqlite::ColumnType::Text, sqlite::ColumnType::Text,
                                                                sqlite::ColumnType::Integer, sqlite::ColumnType::Integer,
                                                                sqlite::ColumnType::Text};
  static constexpr std::array<std::string_view, 5> kNames = {"node_id", "address", "state", "last_seen", "labels"};
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (row.types[i] != kTypes[i]) return fail(fmt::format("Invalid column type at index {}, name {}", i, kNames[i]));
  }
  if (row.state < INT32_MIN || row.state > INT32_MAX) {
    return fail(fmt::format("Integer {} out of range at index 2", row.state));
  }
  NodeInfo info;
  info.node_id = row.node_id;
  info.labels = parse_node_labels(row.labels);
  auto address = SocketAddr::parse(row.address);
  if (!address) return fail(fmt::format("Conversion error from type Text at index: 1, invalid socket address syntax"));
  info.address = *address;
  const auto as_unsigned = static_cast<std::uint32_t>(static_cast<std::int32_t>(row.state));
  info.state = as_unsigned < 5 ? as_unsigned : 5;
  auto seen = unix_seconds_to_utc(row.last_seen);
  if (!seen) return fail("Conversion error from type Integer at index: 3, Invalid timestamp");
  info.last_seen = *seen;
  return info;
}

}  // namespace

std::map<std::string, std::string> parse_node_labels(std::string_view text) {
  auto labels = record::from_json_text<std::map<std::string, std::string>>(text);
  if (!labels) return {};
  return std::move(*labels);
}

std::optional<std::chrono::sys_seconds> unix_seconds_to_utc(std::int64_t seconds) {
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-(seconds + 1)) / 86400) - 1;
  const std::int64_t year = year_of_days(days);
  if (year < -262143 || year > 262142) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

boost::asio::awaitable<StorageResult<std::vector<NodeInfo>>> SqliteStorage::list_nodes(Txn txn) {
  auto body = [](MeshConnection& c) -> StorageResult<std::vector<NodeRow>> {
    auto stmt = c.cache.prepare(c.db, "SELECT node_id, address, state, last_seen, labels FROM nodes");
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    std::vector<NodeRow> rows;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return fail(db_error(std::move(row.error())));
      if (!*row) break;
      NodeRow r;
      for (int i = 0; i < 5; ++i) r.types[i] = (*stmt)->column_type(i);
      r.node_id = (*stmt)->column_text(0);
      r.address = (*stmt)->column_text(1);
      r.state = (*stmt)->column_int64(2);
      r.last_seen = (*stmt)->column_int64(3);
      r.labels = (*stmt)->column_text(4);
      rows.push_back(std::move(r));
    }
    return rows;
  };
  auto rows = co_await run<std::vector<NodeRow>>("Failed to list nodes: {}", txn, std::move(body));
  if (!rows) co_return fail(std::move(rows.error()));
  std::vector<NodeInfo> nodes;
  nodes.reserve(rows->size());
  for (const auto& row : *rows) {
    auto node = decode_node(row);
    if (!node) {
      // One bad row must not hide every other node.
      KYR_LOG_WARN(kStorageLogTarget, "Skipped an undecodable nodes row", {{"key", row.node_id}, {"cause", node.error()}});
      continue;
    }
    nodes.push_back(std::move(*node));
  }
  co_return nodes;
}

boost::asio::awaitable<StorageResult<void>> SqliteStorage::update_node_labels(std::string_view node_id,
                                                                              std::map<std::string, std::string> labels,
                                                                              Txn txn) {
  const std::string id(node_id);  // the caller's text may be gone after the wait
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : labels) object[name] = value;
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";  // a label that is no UTF-8 text
  }
  auto body = [node_id = id, text = std::move(text)](MeshConnection& c) -> StorageResult<bool> {
    auto stmt = c.cache.prepare(c.db, "UPDATE nodes SET labels = ? WHERE node_id = ?");
    if (!stmt) return fail(db_error(std::move(stmt.error())));
    if (auto r = (*stmt)->bind_text(1, text); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->bind_text(2, node_id); !r) return fail(db_error(std::move(r.error())));
    if (auto r = (*stmt)->run(); !r) return fail(db_error(std::move(r.error())));
    return c.db.changes() > 0;
  };
  auto changed = co_await run<bool>("Failed to update node labels: {}", txn, std::move(body));
  if (!changed) co_return fail(std::move(changed.error()));
  if (!*changed) {
    KYR_LOG_WARN(kStorageLogTarget, fmt::format("update_node_labels: node {} not found in storage, skipping", id));
  }
  co_return StorageResult<void>{};
}

}  // namespace kyr::core::mesh
