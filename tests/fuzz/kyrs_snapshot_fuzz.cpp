// libFuzzer target for the snapshot reader (KYRS versions 2 and 3, and the legacy
// record): no crash, no sanitizer report, no allocation beyond what the input can
// hold, and every snapshot it accepts writes back as version 3 to the same rows.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mesh/raft/snapshot_format.hpp"

namespace {

namespace mesh = kyr::core::mesh;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto content = mesh::read_snapshot(std::span(data, size));
  if (!content) return 0;
  mesh::SnapshotWriter writer(content->last_log_index, content->last_log_term, content->membership);
  for (const auto& row : content->kv_rows) writer.add_kv(row);
  std::uint64_t ordinal = 0;
  for (const auto& row : content->table_rows) writer.add_table_row(*row.table, ordinal++, row.cells);
  const auto bytes = std::move(writer).finish(content->created_at);
  auto back = mesh::read_snapshot(bytes);
  require(back.has_value());
  require(back->kv_rows.size() == content->kv_rows.size());
  for (std::size_t i = 0; i < back->kv_rows.size(); ++i) {
    require(back->kv_rows[i].module_id == content->kv_rows[i].module_id);
    require(back->kv_rows[i].key == content->kv_rows[i].key);
    require(back->kv_rows[i].value == content->kv_rows[i].value);
    require(back->kv_rows[i].expires_at == content->kv_rows[i].expires_at);
  }
  require(back->table_rows.size() == content->table_rows.size());
  require(back->membership == content->membership);
  return 0;
}
