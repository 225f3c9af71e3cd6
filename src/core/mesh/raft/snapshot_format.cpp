/*
 * Writes and reads the snapshot byte format. SnapshotWriter lays down a header with gaps, gathers
 * rows in `chunk_`, moves them to `out_` as length-prefixed chunks and fills the gaps in `finish`,
 * so rows must all be added before that call. A carried table's row is encoded into one value and
 * then goes through `add_kv` like any other row. `read_snapshot` picks the form by the magic,
 * walks the chunks and splits the rows back into kv rows and typed table rows. The put and get
 * sides mirror each other field by field, so a change to one needs the same change in the other.
 */
#include "core/mesh/raft/snapshot_format.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/types/binary_codec.hpp"
#include "core/types/log_entry_codec.hpp"

namespace kyr::core::mesh {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian whatever the host: the magic 0x5352594B becomes the bytes 4B 59 52 53, which read
// "KYRS". The four bytes at `at` must already exist in `out`; nothing is appended.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Does no bounds check; callers make sure that `at + 4` bytes are there.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return v;
}
std::uint64_t get_u64(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return v;
}

// Text goes out as a byte string, while `read_row` and `decode_cells` take it back with
// `get_text`, so both forms must agree on the wire.
void put_text_raw(ByteWriter& w, std::string_view text) {
  w.put_byte_string(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads what `encode_stored_membership` writes: an option tag, then term, node id and index if it
// is set, then the membership. The order of the three pointers in the loop is the wire order.
ResultOf<StoredMembership, CodecError> decode_stored(ByteReader& r) {
  StoredMembership out;
  auto tag = r.get_option_tag();
  if (!tag) return fail(tag.error());
  if (*tag) {
    LogId id;
    for (std::uint64_t* f : {&id.leader_id.term, &id.leader_id.node_id, &id.index}) {
      auto v = r.get_varint_u64();
      if (!v) return fail(v.error());
      *f = *v;
    }
    out.log_id = id;
  }
  auto m = decode_membership(r);
  if (!m) return fail(m.error());
  out.membership = std::move(*m);
  // The binary form has no roles: the voter sets say who votes.
  for (auto& [id, node] : out.membership.nodes) node.role = role_by_configuration(out.membership, id);
  return out;
}

// One row of a chunk; `with_expiry` for version 3.
ResultOf<SnapshotRow, CodecError> read_row(ByteReader& r, bool with_expiry) {
  SnapshotRow row;
  auto module = r.get_text();
  if (!module) return fail(module.error());
  auto key = r.get_text();
  if (!key) return fail(key.error());
  auto value = r.get_byte_string();
  if (!value) return fail(value.error());
  auto updated = r.get_zigzag();
  if (!updated) return fail(updated.error());
  row.module_id = std::move(*module);
  row.key = std::move(*key);
  row.value = std::move(*value);
  row.updated_at = *updated;
  // Version 2 and legacy rows end after `updated_at`. Looking for an expiry tag there would eat
  // the first byte of the next row.
  if (with_expiry) {
    auto tag = r.get_option_tag();
    if (!tag) return fail(tag.error());
    if (*tag) {
      auto e = r.get_zigzag();
      if (!e) return fail(e.error());
      row.expires_at = *e;
    }
  }
  return row;
}

// Decodes the value of one table row, as `add_table_row` wrote it: a column count, then a tag and
// a value per column. The count must match the table exactly, so later code may index the cells by
// column; a `raft_applied_requests` row, for example, has cells 0 to 3.
ResultOf<std::vector<SnapshotCell>, std::string> decode_cells(const CarriedTable& table, std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  auto count = r.get_count();
  if (!count) return fail(count.error().to_string());
  if (*count != table.columns) {
    return fail(fmt::format("table {} has {} columns, row has {}", table.name, table.columns, *count));
  }
  std::vector<SnapshotCell> cells;
  cells.reserve(table.columns);
  for (std::size_t i = 0; i < table.columns; ++i) {
    auto tag = r.get_u8();
    if (!tag) return fail(tag.error().to_string());
    switch (*tag) {
      case 0:
        // NULL is the tag alone, with no value bytes after it.
        cells.emplace_back(std::monostate{});
        break;
      case 1: {
        auto v = r.get_zigzag();
        if (!v) return fail(v.error().to_string());
        cells.emplace_back(*v);
        break;
      }
      case 2: {
        auto v = r.get_text();
        if (!v) return fail(v.error().to_string());
        cells.emplace_back(std::move(*v));
        break;
      }
      case 3: {
        auto v = r.get_byte_string();
        if (!v) return fail(v.error().to_string());
        cells.emplace_back(std::move(*v));
        break;
      }
      case 4: {
        // A real is its eight IEEE bytes, low byte first: 1.0 is stored as 00 00 00 00 00 00 F0
        // 3F. Copying the bits keeps the value exact, where a trip through text might round it.
        auto v = r.get_raw(8);
        if (!v) return fail(v.error().to_string());
        double d = 0;
        std::uint64_t bits = get_u64(*v, 0);
        std::memcpy(&d, &bits, sizeof d);
        cells.emplace_back(d);
        break;
      }
      default:
        return fail(fmt::format("invalid column tag {}", *tag));
    }
  }
  // Leftover bytes mean that the value was not written as this table's row, so the row is refused
  // instead of cut short.
  if (r.remaining() != 0) return fail(fmt::format("{} bytes after the columns", r.remaining()));
  return cells;
}

// Rows the apply path reads back as they are: a remembered request must be an id,
// two integers and a reply that decodes, or a repeated submission would fail on
// every node that installed it.
std::optional<std::string> check_table_row(const CarriedTable& table, const std::vector<SnapshotCell>& cells) {
  // Other tables pass with no check of their column types. The indices 0 to 3 below are in range
  // because `decode_cells` has already held the row to this table's four columns.
  if (table.name != "raft_applied_requests") return std::nullopt;
  const auto* id = std::get_if<std::vector<std::uint8_t>>(&cells[0]);
  if (id == nullptr || id->size() != RequestId{}.size()) return std::string("remembered request id is not 16 bytes");
  if (!std::holds_alternative<std::int64_t>(cells[1]) || !std::holds_alternative<std::int64_t>(cells[2])) {
    return std::string("remembered request has no index or time");
  }
  const auto* reply = std::get_if<std::vector<std::uint8_t>>(&cells[3]);
  if (reply == nullptr) return std::string("remembered request has no reply");
  if (auto decoded = decode_command_response(*reply); !decoded) {
    return fmt::format("remembered reply unreadable: {}", decoded.error().to_string());
  }
  return std::nullopt;
}

// Reads the record form, which has no magic and no chunks: version, optional log id, membership,
// row count, rows, creation time. One reader runs over the whole input, so the fields must be
// taken in exactly this order.
ResultOf<SnapshotContent, std::string> read_legacy(std::span<const std::uint8_t> data) {
  ByteReader r(data);
  SnapshotContent out;
  auto failed = [](const CodecError& e) { return fail(fmt::format("Failed to deserialize legacy snapshot: {}", e.to_string())); };
  auto version = r.get_varint_u32();
  if (!version) return failed(version.error());
  auto tag = r.get_option_tag();
  if (!tag) return failed(tag.error());
  if (*tag) {
    LogId id;
    for (std::uint64_t* f : {&id.leader_id.term, &id.leader_id.node_id, &id.index}) {
      auto v = r.get_varint_u64();
      if (!v) return failed(v.error());
      *f = *v;
    }
    out.legacy_log_id = id;
  }
  auto membership = decode_stored(r);
  if (!membership) return failed(membership.error());
  out.membership = std::move(*membership);
  auto count = r.get_count();
  if (!count) return failed(count.error());
  // The count comes from the input, so no room is reserved for it; the list grows only as rows
  // really decode.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto row = read_row(r, false);
    if (!row) return failed(row.error());
    // This form has no table rows. A row under the reserved prefix would otherwise end up among
    // the kv rows.
    if (row->module_id.starts_with(kTableModulePrefix)) {
      return fail(fmt::format("Reserved module {} in a legacy snapshot", row->module_id));
    }
    out.kv_rows.push_back(std::move(*row));
  }
  auto created = r.get_zigzag();
  if (!created) return failed(created.error());
  // Checked after the whole record is decoded, so input that is no snapshot at all usually fails
  // with a decoding error before its version is looked at.
  if (*version != 1) return fail(fmt::format("Unsupported legacy snapshot version: {}", *version));
  out.version = 1;
  out.created_at = *created;
  // Without a log id the index and term stay 0.
  if (out.legacy_log_id) {
    out.last_log_index = out.legacy_log_id->index;
    out.last_log_term = out.legacy_log_id->leader_id.term;
  }
  out.header_entry_count = out.kv_rows.size();
  return out;
}

}  // namespace

// The pointer leads into the constant array and stays valid for the whole run, which is why
// SnapshotTableRow can keep it. An unknown name gives null.
const CarriedTable* find_carried_table(std::string_view name) {
  for (const auto& t : kCarriedTables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<std::uint8_t> encode_stored_membership(const StoredMembership& membership) {
  ByteWriter w;
  w.put_u8(membership.log_id ? 1 : 0);
  if (membership.log_id) {
    w.put_varint(membership.log_id->leader_id.term);
    w.put_varint(membership.log_id->leader_id.node_id);
    w.put_varint(membership.log_id->index);
  }
  // Addresses come from our own configuration; a failed text write leaves them out.
  if (!encode_membership(membership.membership, w)) return {0, 0, 0};
  return std::move(w).take();
}

// Lays out the header: magic at 0, version at 4, index at 8, term at 16, row count at 24,
// membership length at 32, creation time at 40. Bytes 48 to 55 stay zero. The length prefix
// follows at 56 and the membership body at 60. The row count and time are still zero here, until
// `finish` knows them.
SnapshotWriter::SnapshotWriter(std::uint64_t last_log_index, std::uint64_t last_log_term,
                               const StoredMembership& membership) {
  const Bytes body = encode_stored_membership(membership);
  out_.assign(kSnapshotHeaderLen + 4, 0);
  put_u32(out_, 0, kSnapshotMagic);
  put_u32(out_, 4, kSnapshotVersion);
  put_u64(out_, 8, last_log_index);
  put_u64(out_, 16, last_log_term);
  put_u32(out_, 32, static_cast<std::uint32_t>(body.size()));
  // The same length a second time, as the prefix of the body; the reader refuses a snapshot in
  // which the two differ.
  put_u32(out_, 56, static_cast<std::uint32_t>(body.size()));
  out_.insert(out_.end(), body.begin(), body.end());
}

void SnapshotWriter::add_kv(const SnapshotRow& row) {
  add_kv(row.module_id, row.key, row.value, row.updated_at, row.expires_at);
}

// Appends one row to the open chunk, in the field order `read_row` expects. Table rows come
// through here as well, so `total_rows_` counts both kinds, as the reader's check against the
// header does.
void SnapshotWriter::add_kv(std::string_view module_id, std::string_view key, std::span<const std::uint8_t> value,
                            std::int64_t updated_at, std::optional<std::int64_t> expires_at) {
  put_text_raw(chunk_, module_id);
  put_text_raw(chunk_, key);
  chunk_.put_byte_string(value);
  chunk_.put_zigzag(updated_at);
  chunk_.put_u8(expires_at ? 1 : 0);
  if (expires_at) chunk_.put_zigzag(*expires_at);
  ++total_rows_;
  // A full chunk is closed at once: 2500 rows give chunks of 1000 and 1000, and `finish` writes
  // the last 500.
  if (++chunk_rows_ == kSnapshotChunkRows) flush_chunk();
}

void SnapshotWriter::add_table_row(const CarriedTable& table, std::uint64_t ordinal,
                                   std::span<const SnapshotCellView> cells) {
  // The buffer is shared between rows, so it must be emptied first, or the row would begin with
  // the previous one's cells.
  cells_.truncate(0);
  cells_.put_varint(cells.size());
  for (const auto& cell : cells) {
    // The variant's index is the tag on the wire: 0 NULL, 1 integer, 2 text, 3 blob, 4 real.
    // Reordering the alternatives of SnapshotCellView would change the format. At most one of the
    // tests below matches, and none does for NULL.
    cells_.put_u8(static_cast<std::uint8_t>(cell.index()));
    if (const auto* i = std::get_if<std::int64_t>(&cell)) cells_.put_zigzag(*i);
    if (const auto* t = std::get_if<std::string_view>(&cell)) put_text_raw(cells_, *t);
    if (const auto* b = std::get_if<std::span<const std::uint8_t>>(&cell)) cells_.put_byte_string(*b);
    if (const auto* d = std::get_if<double>(&cell)) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, d, sizeof bits);
      Bytes raw(8);
      put_u64(raw, 0, bits);
      cells_.put_raw(raw);
    }
  }
  // The module name is built again only when the table changes. Tables are compared by address, so
  // `table` should be an entry of `kCarriedTables`, not a temporary copy.
  if (module_of_ != &table) {
    module_ = fmt::format("{}{}", kTableModulePrefix, table.name);
    module_of_ = &table;
  }
  // The ordinal as 16 lower-case hex digits, so rows of a table sort in build order.
  static constexpr char kHex[] = "0123456789abcdef";
  char key[16];
  // Fills the key from its last digit backwards, with zeros in front: ordinal 26 gives
  // "000000000000001a". Without the fixed width, "10" would sort before "2".
  for (int k = 15; k >= 0; --k, ordinal >>= 4) key[k] = kHex[ordinal & 0xf];
  // A table row keeps no expiry and no time of its own.
  add_kv(module_, std::string_view(key, sizeof key), cells_.bytes(), 0, std::nullopt);
}

// For cells that own their data. The views point into `cells`, which has to live until the call
// returns; the bytes written are the same as for borrowed cells.
void SnapshotWriter::add_table_row(const CarriedTable& table, std::uint64_t ordinal, std::span<const SnapshotCell> cells) {
  std::vector<SnapshotCellView> views;
  views.reserve(cells.size());
  for (const auto& cell : cells) {
    switch (cell.index()) {
      case 0: views.emplace_back(std::in_place_index<0>); break;
      case 1: views.emplace_back(std::in_place_index<1>, std::get<1>(cell)); break;
      case 2: views.emplace_back(std::in_place_index<2>, std::get<2>(cell)); break;
      case 3: views.emplace_back(std::in_place_index<3>, std::get<3>(cell)); break;
      default: views.emplace_back(std::in_place_index<4>, std::get<4>(cell)); break;
    }
  }
  add_table_row(table, ordinal, views);
}

void SnapshotWriter::flush_chunk() {
  // Keeps `finish` from adding an empty chunk when the rows filled the last one exactly or there
  // were none.
  if (chunk_rows_ == 0) return;
  ByteWriter count;
  count.put_varint(chunk_rows_);
  // The row count goes in front of the rows but is known only now, so it is encoded on its own.
  // The length prefix covers the count and the rows, not its own four bytes.
  const std::size_t len = count.size() + chunk_.size();
  const std::size_t at = out_.size();
  out_.resize(at + 4);
  put_u32(out_, at, static_cast<std::uint32_t>(len));
  out_.insert(out_.end(), count.bytes().begin(), count.bytes().end());
  out_.insert(out_.end(), chunk_.bytes().begin(), chunk_.bytes().end());
  chunk_.truncate(0);
  chunk_rows_ = 0;
}

// Callable on an rvalue only, as it moves the buffer out; the writer is not to be used afterwards.
std::vector<std::uint8_t> SnapshotWriter::finish(std::int64_t created_at) && {
  flush_chunk();
  put_u64(out_, 24, total_rows_);
  put_u64(out_, 40, static_cast<std::uint64_t>(created_at));
  return std::move(out_);
}

ResultOf<SnapshotContent, std::string> read_snapshot(std::span<const std::uint8_t> data) {
  // Input too short to hold a magic goes to the legacy reader as well, whose error then describes
  // it.
  if (data.size() < 4 || get_u32(data, 0) != kSnapshotMagic) {
    return read_legacy(data);
  }
  if (data.size() < kSnapshotHeaderLen) {
    return fail(std::string("Failed to read snapshot header: failed to fill whole buffer"));
  }
  SnapshotContent out;
  out.version = get_u32(data, 4);
  if (out.version != 2 && out.version != 3) return fail(fmt::format("Unsupported snapshot version: {}", out.version));
  out.last_log_index = get_u64(data, 8);
  out.last_log_term = get_u64(data, 16);
  out.header_entry_count = get_u64(data, 24);
  const std::uint32_t membership_len = get_u32(data, 32);
  // The writer stored the time through the same cast, so a negative time comes back unchanged.
  out.created_at = static_cast<std::int64_t>(get_u64(data, 40));
  std::size_t pos = kSnapshotHeaderLen;
  // Comparing what is left, instead of adding to `pos`, cannot overflow. `pos` never passes the
  // end, so the subtraction cannot wrap either.
  if (data.size() - pos < 4) return fail(std::string("Failed to read membership length: failed to fill whole buffer"));
  const std::uint32_t prefix = get_u32(data, pos);
  pos += 4;
  if (prefix != membership_len) {
    return fail(fmt::format("Membership length mismatch: header says {}, prefix says {}", membership_len, prefix));
  }
  if (data.size() - pos < prefix) return fail(std::string("Failed to read membership data: failed to fill whole buffer"));
  {
    // The reader sees just the membership's own bytes, so a damaged membership cannot read on into
    // the chunks.
    ByteReader r(data.subspan(pos, prefix));
    auto membership = decode_stored(r);
    if (!membership) return fail(fmt::format("Failed to deserialize membership: {}", membership.error().to_string()));
    out.membership = std::move(*membership);
  }
  pos += prefix;
  const bool v3 = out.version == 3;
  std::size_t chunk_index = 0;
  // There is no chunk count: chunks follow one another until fewer than four bytes are left, too
  // few for another length.
  while (data.size() - pos >= 4) {
    const std::uint32_t len = get_u32(data, pos);
    pos += 4;
    if (data.size() - pos < len) return fail(std::string("Failed to read chunk data: failed to fill whole buffer"));
    ByteReader r(data.subspan(pos, len));
    // Moves on by the stated length, not by what the rows use up, so the next chunk starts where
    // the writer put it.
    pos += len;
    auto chunk_failed = [&](const std::string& why) { return fail(fmt::format("Failed to deserialize chunk {}: {}", chunk_index, why)); };
    auto count = r.get_count();
    if (!count) return chunk_failed(count.error().to_string());
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto row = read_row(r, v3);
      if (!row) return chunk_failed(row.error().to_string());
      // Version 2 has no table rows, so a row under the reserved prefix is refused instead of
      // being taken for a kv row.
      if (!v3 && row->module_id.starts_with(kTableModulePrefix)) {
        return chunk_failed(fmt::format("reserved module {} in a version 2 snapshot", row->module_id));
      }
      if (v3 && row->module_id.starts_with(kTableModulePrefix)) {
        const auto* table = find_carried_table(std::string_view(row->module_id).substr(kTableModulePrefix.size()));
        // An unknown table fails the whole snapshot; skipping its rows would install a state that
        // lacks them without a word.
        if (table == nullptr) return chunk_failed(fmt::format("unknown table row {}", row->module_id));
        auto cells = decode_cells(*table, row->value);
        if (!cells) return chunk_failed(cells.error());
        if (auto bad = check_table_row(*table, *cells)) return chunk_failed(*bad);
        // The table row's key, its ordinal, is dropped here; the order of `table_rows` is the
        // order in the chunks.
        out.table_rows.push_back(SnapshotTableRow{table, std::move(*cells)});
      } else {
        out.kv_rows.push_back(std::move(*row));
      }
    }
    ++chunk_index;
  }
  const std::uint64_t read = out.kv_rows.size() + out.table_rows.size();
  // A wrong count is logged and no more: the rows that were read are still returned, and the
  // caller can compare `header_entry_count` itself.
  if (read != out.header_entry_count) {
    KYR_LOG_WARN(kStateMachineLogTarget,
                 fmt::format("Snapshot entry count mismatch: header says {}, read {}", out.header_entry_count, read));
  }
  return out;
}

}  // namespace kyr::core::mesh
