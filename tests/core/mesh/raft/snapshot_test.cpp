/*
 * Checks the bytes of a snapshot and what installing one does to a node. The format tests fill a
 * SnapshotWriter, compare the result at fixed offsets and read it back with read_snapshot. The
 * install tests mostly cut a snapshot from the fixture's own database, install it into a second
 * one opened as other.db and compare state dumps of the two. A refused install has to leave both
 * the dump and the applied index alone, so several bad inputs can go to one receiver in turn.
 * Installs that should succeed one after another on the same node need rising indices, since a
 * snapshot at or below the applied index is skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/raft/snapshot_builder.hpp"
#include "core/mesh/raft/snapshot_format.hpp"
#include "core/mesh/raft/snapshot_install.hpp"
#include "core/types/binary_codec.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using Cmd = KyrCommand;
using Bytes = std::vector<std::uint8_t>;

// Reads eight bytes as a little-endian number: bytes E8 03 followed by six zeros give 0xE8 + (0x03
// << 8) = 1000. There is no bounds check, so the caller must know that at + 8 bytes exist.
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Leaves expires_at at its default, which reads back as no expiry; a test that wants one sets it
// on the returned row.
mesh::SnapshotRow snap_row(std::string module, std::string key, Bytes value, std::int64_t updated) {
  mesh::SnapshotRow r;
  r.module_id = std::move(module);
  r.key = std::move(key);
  r.value = std::move(value);
  r.updated_at = updated;
  return r;
}

// Pins the fixed offsets: magic at 0, version at 4, the writer's first two arguments at 8 and 16,
// the row count at 24, the membership length at 32 and again at 56, the value given to finish at
// 40. The membership starts at 60 and the chunks follow it directly.
TEST(SnapshotFormat, LayoutOfHeaderMembershipAndChunks) {
  const mesh::StoredMembership none;
  struct Case {
    std::size_t rows;
    std::vector<std::size_t> chunk_rows;
  };
  // The counts sit on the edges: no rows give no chunk at all, 250 is the largest count written in
  // one byte, 1000 fills one chunk, and 1001 spills a single row into a second.
  for (const Case& c : {Case{0, {}}, Case{250, {250}}, Case{1000, {1000}}, Case{1001, {1000, 1}}}) {
    SCOPED_TRACE(c.rows);
    mesh::SnapshotWriter w(7, 3, none);
    // Zero-padded keys are distinct and sort as text in the order they are added, for example
    // 00009 before 00010.
    for (std::size_t i = 0; i < c.rows; ++i) w.add_kv(snap_row("m", fmt::format("{:05}", i), {}, 0));
    const Bytes data = std::move(w).finish(99);
    ASSERT_GE(data.size(), 60u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{'K', 'Y', 'R', 'S'}));
    EXPECT_EQ(data[4], 3);
    EXPECT_EQ(u64_at(data, 8), 7u);
    EXPECT_EQ(u64_at(data, 16), 3u);
    EXPECT_EQ(u64_at(data, 24), c.rows);
    EXPECT_EQ(u64_at(data, 40), 99u);
    // One byte is enough here because the encoded empty membership is short; the assertion on
    // offset 56 then ties the second copy of the length to the first.
    const std::uint32_t membership_len = data[32];
    EXPECT_EQ(data[56], membership_len);
    EXPECT_EQ(data[60], 0) << "no membership log id";
    std::size_t pos = 60 + membership_len;
    if (c.rows == 0) {
      EXPECT_EQ(data.size(), pos);
    }
    // Walks the chunks by their length prefixes: four little-endian bytes, then that many bytes of
    // content beginning with the row count. Only the lower three prefix bytes are read, which
    // covers lengths below 16 MiB.
    for (std::size_t rows : c.chunk_rows) {
      ASSERT_LT(pos + 4, data.size());
      const std::size_t len = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16);
      // 250 fits one byte; 1000 is FB E8 03.
      if (rows <= 250) {
        EXPECT_EQ(data[pos + 4], rows);
      } else {
        // A count above 250 is a marker byte and then the number, low byte first: 1000 is 0x03E8,
        // hence E8 03 after FB.
        EXPECT_EQ(Bytes(data.begin() + pos + 4, data.begin() + pos + 7), (Bytes{0xFB, 0xE8, 0x03}));
      }
      pos += 4 + len;
    }
    // Ending exactly at the last byte shows that there is no further chunk and no trailer, and
    // that each length prefix counts its content without its own four bytes.
    EXPECT_EQ(pos, data.size());
    auto back = mesh::read_snapshot(data);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->kv_rows.size(), c.rows);
  }
}

// The first row has a negative time and an expiry, the second has neither. The second must come
// back without one, so a reader that carried 1234 over from the row before would fail here.
TEST(SnapshotFormat, RowFieldsAndExpiryRoundTrip) {
  mesh::SnapshotWriter w(1, 1, mesh::StoredMembership{LogId{{2, 1}, 5}, Membership{{{1, 2}}, {{1, {"a"}}, {2, {"b"}}}}});
  auto row = snap_row("m", "k", {}, -1);
  row.expires_at = 1234;
  w.add_kv(row);
  w.add_kv(snap_row("m", "l", {1, 2}, 1));
  const Bytes data = std::move(w).finish(0);
  auto back = mesh::read_snapshot(data);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->kv_rows.size(), 2u);
  EXPECT_EQ(back->kv_rows[0].updated_at, -1);
  EXPECT_EQ(back->kv_rows[0].expires_at, std::optional<std::int64_t>(1234));
  EXPECT_FALSE(back->kv_rows[1].expires_at);
  EXPECT_EQ(back->membership.log_id, (std::optional<LogId>(LogId{{2, 1}, 5})));
  EXPECT_EQ(back->membership.membership.nodes.at(2).addr, "b");
}

// Hand-built older forms: version 2 (no expiry) and the legacy record.
Bytes v2_snapshot(const std::vector<mesh::SnapshotRow>& rows, std::uint64_t index) {
  // The empty membership encodes to a few bytes, so its length fits the single bytes set below.
  const Bytes membership = mesh::encode_stored_membership({});
  Bytes out(60, 0);
  // The shifts write the low byte first whatever the host's byte order, as the reader expects.
  const std::uint32_t magic = mesh::kSnapshotMagic;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(magic >> (8 * i));
  out[4] = 2;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  out[16] = 1;
  // Only the lowest byte of the eight-byte count is set, so this helper is good for at most 255
  // rows.
  out[24] = static_cast<std::uint8_t>(rows.size());
  // The length stands in the header twice and both places have to agree with the bytes appended at
  // offset 60.
  out[32] = out[56] = static_cast<std::uint8_t>(membership.size());
  out.insert(out.end(), membership.begin(), membership.end());
  ByteWriter chunk;
  chunk.put_varint(rows.size());
  // Four fields a row and nothing after the time: a version 3 row has one more, for the expiry.
  for (const auto& r : rows) {
    (void)chunk.put_text(r.module_id);
    (void)chunk.put_text(r.key);
    chunk.put_byte_string(r.value);
    chunk.put_zigzag(r.updated_at);
  }
  // All rows go into one chunk, and its length can only be written once the chunk is complete, so
  // it is built apart and appended after the prefix.
  const std::uint32_t len = static_cast<std::uint32_t>(chunk.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), chunk.bytes().begin(), chunk.bytes().end());
  return out;
}

// The legacy record has no magic and no fixed header; it opens with the version as a varint. The
// version is a parameter so that a test can ask for one the reader refuses.
Bytes legacy_snapshot(const std::vector<mesh::SnapshotRow>& rows, std::uint64_t index, std::uint32_t version = 1) {
  ByteWriter w;
  w.put_varint(version);
  w.put_u8(1);
  w.put_varint(4);
  w.put_varint(1);
  w.put_varint(index);
  const Bytes membership = mesh::encode_stored_membership({});
  // Written raw, without a length before it: the reader finds where the membership ends only by
  // decoding it.
  w.put_raw(membership);
  w.put_varint(rows.size());
  for (const auto& r : rows) {
    (void)w.put_text(r.module_id);
    (void)w.put_text(r.key);
    w.put_byte_string(r.value);
    w.put_zigzag(r.updated_at);
  }
  w.put_zigzag(0);
  return std::move(w).take();
}

// Gives the install tests a source node, the fixture's sm_ and its database, with a state to carry
// and a way to cut a snapshot from it. Each test opens its own receiver.
class SnapshotInstallTest : public StateMachineFixture {
 protected:
  // A state worth carrying: KV with and without expiry, registry, trust, operators,
  // module rows, overrides, annotations.
  void fill() {
    // The entry time is in milliseconds while the key-value commands take seconds, hence the
    // division.
    const std::int64_t t = kEntryTimeMs / 1000;
    ModuleMetadata meta;
    meta.name = "auth";
    meta.version = "1.0.0";
    TrustPolicy p;
    p.fingerprint = "fp";
    p.name = "vendor";
    p.added_by = "admin";
    for (const Cmd& c : std::vector<Cmd>{
             {Cmd::KvPut{"m", "a", {1, 2}, t}},
             {Cmd::KvPutWithTtl{"m", "ttl", {3}, t, 600}},
             {Cmd::RegisterModule{ModuleId{"auth", "1.0.0", "i"}, "n1", meta, std::string(64, 'f'), 1, {}}},
             {Cmd::AddTrustPolicy{p}},
             {Cmd::AddOperator{Operator{"op", "bob", "pem", {"x"}, 1, 2}}},
             {Cmd::StorageRegisterModule{R"({"name":"s","version":"1","description":"","author":"","runtime":"Wasm","tags":[]})"}},
             {Cmd::GrantCapabilities{"auth", std::nullopt, {"c"}, 77, ActorContext{"fp-op", "", std::nullopt}}},
             {Cmd::AddAnnotation{"module", "auth", "note", "hi", ActorContext{"fp-op", "alice", std::nullopt}}},
         }) {
      apply(c);
    }
  }

  // Returns empty bytes when the builder fails. The ASSERT macros return without a value and so
  // cannot be used in a function that returns one; EXPECT records the failure and the caller goes
  // on. Once begun, the builder is finished whether or not the build succeeded.
  Bytes build_snapshot() {
    auto builder = mesh::SnapshotBuilder::begin(db_path_, key_of(1));
    EXPECT_TRUE(builder) << builder.error().to_string();
    if (!builder) return {};
    auto data = (*builder)->build(5);
    EXPECT_TRUE(data) << data.error().to_string();
    (*builder)->finish();
    return data ? *data : Bytes{};
  }
};

TEST_F(SnapshotInstallTest, RoundTripCarriesEveryReplicatedTableAndExpiry) {
  fill();
  const Bytes data = build_snapshot();
  // The header carries the source's applied index, which is what the receiver takes over as its
  // own below.
  EXPECT_EQ(u64_at(data, 8), sm_->applied_index());
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(other);
  // Rows the receiver had before are replaced, its own system rows stay.
  ASSERT_TRUE(other->apply(1, envelope({Cmd::KvPut{"m", "stale", {1}, 1}})));
  auto installed = mesh::install_snapshot(*other, data, 6);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, mesh::InstallOutcome::Installed);
  // Equal dumps cover both directions: every row of the source arrived, and the receiver's earlier
  // "stale" row is gone.
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), state_dump());
  EXPECT_EQ(other->applied_index(), sm_->applied_index());
  auto events = other->drain_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, mesh::RegistryEvent::Kind::StateReloaded);
  // Installing it again, or an older one, changes nothing.
  ASSERT_TRUE(other->apply(other->applied_index() + 1, envelope({Cmd::KvPut{"m", "later", {1}, 1}})));
  // Taken after one more entry, so the node now stands one past the snapshot. If the second
  // install ran, "later" would vanish and the dumps would differ.
  const auto after = state_dump_of(dir_.path() / "other.db");
  auto again = mesh::install_snapshot(*other, data, 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, mesh::InstallOutcome::AlreadyApplied);
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), after);
}

// A node that catches up by a snapshot answers a submission retried under an id
// the leader applied before the cut with the first reply, changing nothing.
TEST_F(SnapshotInstallTest, InstalledNodeRemembersRequestIdsAppliedBeforeTheCut) {
  // The swap expects the key to be absent, so it can succeed only once. A retry that really ran
  // would find the key and answer false; true can only come from the remembered reply.
  const Cmd cas{Cmd::KvCompareAndSwap{"m", "k", std::nullopt, {7}}};
  EXPECT_EQ(apply(cas, kEntryTimeMs, 0x11), (mesh::CommandResponse{mesh::CommandResponse::KvCompareAndSwapResult{true}}));
  apply({Cmd::KvPut{"m", "other", {1}, 1}});
  const Bytes data = build_snapshot();
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(mesh::install_snapshot(*other, data, 6));
  const auto path = dir_.path() / "other.db";
  const auto state = state_dump_of(path);
  // Audit rows are counted on their own, so that a retry which leaves the state alone but adds an
  // audit entry is caught as well.
  const auto audits = query_at(path, "SELECT count(*) FROM audit_entries");
  auto again = other->apply(other->applied_index() + 1, envelope(cas, kEntryTimeMs, 0x11));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, (mesh::CommandResponse{mesh::CommandResponse::KvCompareAndSwapResult{true}}));
  EXPECT_EQ(state_dump_of(path), state);
  EXPECT_EQ(query_at(path, "SELECT count(*) FROM audit_entries"), audits);
  // The same command under a new id applies, and finds the key taken.
  auto fresh = other->apply(other->applied_index() + 1, envelope(cas, kEntryTimeMs, 0x12));
  ASSERT_TRUE(fresh);
  // False shows that the memory goes by request id and not by command: the same swap under 0x12 is
  // carried out and meets the key that the snapshot brought.
  EXPECT_EQ(*fresh, (mesh::CommandResponse{mesh::CommandResponse::KvCompareAndSwapResult{false}}));
}

// Remembered rows that a later entry of the installing node would collide with, or
// an id given twice, refuse the whole snapshot and leave the node as it was.
TEST_F(SnapshotInstallTest, RememberedRowsThatWouldCollideRefuseTheSnapshot) {
  const auto* table = mesh::find_carried_table("raft_applied_requests");
  ASSERT_NE(table, nullptr);
  const Bytes reply = mesh::encode_command_response({mesh::CommandResponse::KvBatchResult{3}});
  // One remembered request in the table's column order: a 16-byte id of one repeated value, the
  // index, the time and the encoded reply.
  auto row = [&](std::uint8_t id, std::int64_t index) {
    return std::vector<mesh::SnapshotCell>{Bytes(16, id), index, std::int64_t{5}, reply};
  };
  struct Case {
    std::string name;
    std::vector<std::vector<mesh::SnapshotCell>> rows;
    std::string error;
  };
  // The snapshots are cut at index 10, so 11 lies outside 1..10. For an id given twice the error
  // names the second row's index: rows at 2 and 3 report 3.
  const std::vector<Case> cases = {
      {"an id twice", {row(1, 2), row(1, 3)}, "request id remembered twice (index 3)"},
      {"an index twice", {row(1, 2), row(2, 2)}, "two remembered requests at index 2"},
      {"past the cut", {row(1, 2), row(2, 11)}, "remembered request at index 11 outside 1..10"},
  };
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  // The receiver has a remembered request of its own at index 1, which a refused install must
  // leave in place.
  ASSERT_TRUE(other->apply(1, envelope({Cmd::KvPut{"m", "mine", {1}, 1}}, kEntryTimeMs, 0x01)));
  const auto path = dir_.path() / "other.db";
  const auto before = state_dump_of(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mesh::SnapshotWriter w(10, 1, {});
    for (std::size_t i = 0; i < c.rows.size(); ++i) w.add_table_row(*table, i, c.rows[i]);
    auto installed = mesh::install_snapshot(*other, std::move(w).finish(0), 6);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(), "Custom error: Failed to import table raft_applied_requests: " + c.error);
    // The rows are refused while a table is being imported, so this also shows that whatever the
    // install had changed by then is undone.
    EXPECT_EQ(state_dump_of(path), before);
    EXPECT_EQ(other->applied_index(), 1u);
  }
  // The node still answers its own remembered id, and applies on.
  auto again = other->apply(2, envelope({Cmd::KvPut{"m", "other", {1}, 1}}, kEntryTimeMs, 0x01));
  ASSERT_TRUE(again);
  // The entry at index 2 reuses an id the node remembers, so it adds no second row. A count of 0
  // would mean that a refused install had dropped the node's memory, and the command would have
  // run.
  EXPECT_EQ(query_at(path, "SELECT count(*) FROM raft_applied_requests"), std::vector<std::string>{"1"});
}

// A remembered request whose form the apply could not read back is refused on
// install: it would fail every later retry of that id on the installing node.
TEST(SnapshotFormat, RememberedRequestRowsAreCheckedOnRead) {
  const auto* table = mesh::find_carried_table("raft_applied_requests");
  ASSERT_NE(table, nullptr);
  const Bytes id(16, 0x11);
  const Bytes reply = mesh::encode_command_response({mesh::CommandResponse::KvBatchResult{3}});
  using Cells = std::vector<mesh::SnapshotCell>;
  struct Case {
    std::string name;
    Cells cells;
    bool ok;
  };
  // Each failing case changes a single cell of the well-formed row, so its refusal can only come
  // from that cell. The text id has the right length, 16, and fails by its type alone.
  const std::vector<Case> cases = {
      {"well formed", {id, std::int64_t{4}, std::int64_t{5}, reply}, true},
      {"short id", {Bytes(15, 1), std::int64_t{4}, std::int64_t{5}, reply}, false},
      {"id as text", {std::string(16, 'a'), std::int64_t{4}, std::int64_t{5}, reply}, false},
      {"no index", {id, std::monostate{}, std::int64_t{5}, reply}, false},
      {"time as real", {id, std::int64_t{4}, 5.0, reply}, false},
      {"unreadable reply", {id, std::int64_t{4}, std::int64_t{5}, Bytes{0x7F}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot's index is 3 and the well-formed row's is 4, yet reading accepts it: reading
    // checks the form of a row, while its range against the cut is checked on install.
    mesh::SnapshotWriter w(3, 1, {});
    w.add_table_row(*table, 0, c.cells);
    const Bytes data = std::move(w).finish(0);
    auto back = mesh::read_snapshot(data);
    EXPECT_EQ(back.has_value(), c.ok) << (back ? "" : back.error());
  }
}

// A carried table's row, byte for byte: module `__table__:<name>`, the ordinal as 16
// hex digits, the cells each as tag and value, no time and no expiry; read back alike.
TEST(SnapshotFormat, ACarriedTableRowHasItsFixedForm) {
  const auto* table = mesh::find_carried_table("registry");
  ASSERT_NE(table, nullptr);
  // One cell of each kind, and a second integer so that both signs are covered.
  const std::vector<mesh::SnapshotCell> cells = {std::monostate{}, std::int64_t{-3}, std::string("ab"), Bytes{1, 2},
                                                 1.5, std::int64_t{7}};
  mesh::SnapshotWriter w(3, 1, {});
  w.add_table_row(*table, 0xa1f, cells);
  const Bytes data = std::move(w).finish(0);

  Bytes row;
  const std::string module = "__table__:registry";
  const std::string key = "0000000000000a1f";
  // Lengths up to 250 take one byte, so a plain push_back matches the writer: 18 for the module,
  // 16 for the key and 23 for the value.
  row.push_back(static_cast<std::uint8_t>(module.size()));
  row.insert(row.end(), module.begin(), module.end());
  row.push_back(static_cast<std::uint8_t>(key.size()));
  row.insert(row.end(), key.begin(), key.end());
  // The cell count, then tag and value: 0 is null, 1 a zigzag integer (-3 becomes 5, 7 becomes
  // 14), 2 text and 3 bytes, both with a length, 4 a double in eight little-endian bytes, where
  // 1.5 is 0x3FF8000000000000.
  const Bytes value = {6, 0, 1, 0x05, 2, 2, 'a', 'b', 3, 2, 1, 2, 4, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 1, 0x0e};
  row.push_back(static_cast<std::uint8_t>(value.size()));
  row.insert(row.end(), value.begin(), value.end());
  row.push_back(0);  // updated_at
  row.push_back(0);  // no expiry
  // The five extra bytes are the chunk's four-byte length and its one-byte row count.
  ASSERT_GE(data.size(), row.size() + 5);
  // Counted from the end, so the comparison does not depend on how long the header and membership
  // are.
  const Bytes chunk(data.end() - static_cast<std::ptrdiff_t>(row.size() + 1), data.end());
  EXPECT_EQ(chunk.front(), 1);  // one row in the chunk
  EXPECT_EQ(Bytes(chunk.begin() + 1, chunk.end()), row);

  auto back = mesh::read_snapshot(data);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->table_rows.size(), 1u);
  // Compares pointers: the reader has to resolve the name after the prefix to the same table entry
  // that find_carried_table returns.
  EXPECT_EQ(back->table_rows[0].table, table);
  EXPECT_EQ(back->table_rows[0].cells, cells);
}

// A cut taken before later applies holds exactly the state at its applied id.
TEST_F(SnapshotInstallTest, BuildSeesAConsistentCut) {
  fill();
  auto builder = mesh::SnapshotBuilder::begin(db_path_, key_of(1));
  ASSERT_TRUE(builder);
  // Read after begin and before any further apply, so these two describe the cut itself.
  const auto cut_index = sm_->applied_index();
  const auto cut_state = state_dump();
  // One apply adds a row and the other removes the operator that fill() added, so a build reading
  // the live tables would differ from the cut in both ways.
  apply({Cmd::KvPut{"m", "after-cut", {1}, 1}});
  apply({Cmd::RemoveOperator{"op"}});
  auto data = (*builder)->build(5);
  ASSERT_TRUE(data);
  (*builder)->finish();
  EXPECT_EQ(u64_at(*data, 8), cut_index);
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(mesh::install_snapshot(*other, *data, 6));
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), cut_state);
}

TEST_F(SnapshotInstallTest, OlderFormsInstallWithoutTouchingSystemRows) {
  // The "__system__" row stands for another node's own vote; the query below shows that it is not
  // taken over.
  const std::vector<mesh::SnapshotRow> rows = {snap_row("__system__", "raft_vote", {9}, 1), snap_row("m", "k", {1}, 5)};
  // The legacy snapshot has the higher index because both go into the same node: at 10 or below it
  // would be skipped as already applied.
  for (const auto& [name, data] : std::vector<std::pair<std::string, Bytes>>{{"v2", v2_snapshot(rows, 10)},
                                                                            {"legacy", legacy_snapshot(rows, 20)}}) {
    SCOPED_TRACE(name);
    auto installed = mesh::install_snapshot(*sm_, data, 6);
    ASSERT_TRUE(installed) << installed.error().to_string();
    // The two excluded keys are the node's own bookkeeping. The '-' stands for a null expiry,
    // which is what rows from forms without that field must get.
    EXPECT_EQ(raw_query("SELECT module_id || ' ' || key || ' ' || ifnull(expires_at, '-') FROM kv_store WHERE key <> "
                        "'raft_last_applied_log_id' AND key <> 'raft_membership' ORDER BY module_id, key"),
              std::vector<std::string>{"m k -"});
  }
  EXPECT_EQ(sm_->applied_index(), 20u);
  // Older forms cannot carry rows under the names version 3 gives the tables: one
  // installed there would make every later snapshot of this node unreadable.
  EXPECT_FALSE(mesh::install_snapshot(*sm_, v2_snapshot({snap_row("__table__:registry", "0", {1}, 1)}, 30), 6));
  // Index 30 is past the applied 20, so these are refused for the table name in the row and not
  // skipped as old.
  EXPECT_FALSE(mesh::install_snapshot(*sm_, legacy_snapshot({snap_row("__table__:registry", "0", {1}, 1)}, 30), 6));
  // The same rows installed as version 1 above, so only the version number can be the cause.
  auto refused = mesh::install_snapshot(*sm_, legacy_snapshot(rows, 30, 2), 6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Custom error: Unsupported legacy snapshot version: 2");
}

// Cut short or with a byte flipped anywhere: either refused with the database as it
// was, or read as a (smaller) well-formed snapshot. Never a crash or a half install.
TEST_F(SnapshotInstallTest, HostileBytesAreRefusedWithTheDatabaseUnchanged) {
  fill();
  const Bytes data = build_snapshot();
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(other->apply(1, envelope({Cmd::KvPut{"m", "mine", {1}, 1}})));
  const auto path = dir_.path() / "other.db";
  const auto before = state_dump_of(path);
  std::size_t refused = 0;
  // Tries one input and leaves the receiver in its first state either way, which lets every input
  // be compared with the same dump.
  auto check = [&](const Bytes& bytes) {
    auto installed = mesh::install_snapshot(*other, bytes, 6);
    if (!installed) {
      ++refused;
      EXPECT_EQ(state_dump_of(path), before);
      EXPECT_EQ(other->applied_index(), 1u);
      return;
    }
    // A well-formed remainder installed: start again from the first state.
    other.reset();
    // The file has to go before reopening, or the new state machine would find the installed state
    // in it. Applying the same entry at index 1 then restores what the dump was taken from.
    std::filesystem::remove(path);
    other_storage.reset();
    other = open_other("other.db", other_storage);
    ASSERT_TRUE(other->apply(1, envelope({Cmd::KvPut{"m", "mine", {1}, 1}})));
  };
  // Samples about 25 positions instead of each byte, as an input can cost an install and a fresh
  // database: 1000 bytes give a stride of 41. The lower bound of 1 keeps the loops moving when the
  // data is shorter than 24 bytes.
  const std::size_t stride = std::max<std::size_t>(data.size() / 24, 1);
  for (std::size_t n = 0; n < data.size(); n += stride) check(Bytes(data.begin(), data.begin() + static_cast<long>(n)));
  // The cuts above begin with empty input; the flips begin at the last byte of the magic.
  for (std::size_t i = 3; i < data.size(); i += stride) {
    Bytes flipped = data;
    flipped[i] ^= 0xFF;
    check(flipped);
  }
  // Without a single refusal, the checks for an unchanged database would never have run.
  EXPECT_GT(refused, 0u);
  // Counts far beyond the input are refused before anything is reserved.
  Bytes huge = data;
  // Byte 56 holds the membership length, so this is where the first chunk begins; four bytes on,
  // past its length prefix, is the row count. 0xFD is above 250 and so announces a wider number,
  // which makes the row bytes after it part of the count.
  const std::size_t first_chunk = 60 + huge[56];
  huge[first_chunk + 4] = 0xFD;
  auto installed = mesh::install_snapshot(*other, huge, 6);
  EXPECT_FALSE(installed);
}

}  // namespace
}  // namespace kyr::core::testing
