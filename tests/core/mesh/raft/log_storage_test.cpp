// The engine's log, term, vote and snapshot as rows of the node database.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include "core/mesh/raft/command_envelope.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <atomic>
#include <algorithm>

#include <fmt/format.h>
#include <zstd.h>

#include "core/mesh/raft/log_storage.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "support/crash_child.hpp"
#include "support/mesh_storage_fixture.hpp"

extern char** environ;

namespace kyr::core::testing {
namespace {

using mesh::LogRow;
using mesh::LogRowKind;
using mesh::LogStorage;

// Entries as the engine hands them over: term, type and a buffer it owns.
struct EngineEntries {
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<raft_entry> entries;

  void add(raft_term term, std::string_view data, unsigned short type = RAFT_COMMAND) {
    bufs.emplace_back(data.begin(), data.end());
    entries.push_back(raft_entry{.term = term, .type = type, .buf = {}, .batch = nullptr});
  }
  const raft_entry* data() {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].buf = {bufs[i].data(), bufs[i].size()};
    return entries.data();
  }
  unsigned size() const { return static_cast<unsigned>(entries.size()); }
};

// A snapshot as the engine hands it over: one buffer (the caller's, kept until the put's
// callback) and a configuration of the one voter n1, held until this goes.
struct EngineSnapshot {
  EngineSnapshot(raft_index index, raft_term term, std::string_view data)
      : buf{const_cast<char*>(data.data()), data.size()} {
    s.index = index;
    s.term = term;
    s.configuration_index = 1;
    raft_configuration_init(&s.configuration);
    added = raft_configuration_add(&s.configuration, 1, "n1", RAFT_VOTER) == 0;
    EXPECT_TRUE(added);
    s.bufs = &buf;
    s.n_bufs = 1;
  }
  EngineSnapshot(const EngineSnapshot&) = delete;
  EngineSnapshot& operator=(const EngineSnapshot&) = delete;
  ~EngineSnapshot() { raft_configuration_close(&s.configuration); }

  raft_buffer buf;
  raft_snapshot s{};
  bool added = false;
};

// What a load found, in plain values.
struct Loaded {
  int status = -1;
  raft_term term = 0;
  raft_id voted_for = 0;
  std::optional<std::uint64_t> snapshot_index;
  std::string snapshot_data;
  raft_index start_index = 0;
  std::vector<std::pair<raft_term, std::string>> entries;  // term, data
  std::string errmsg;
};

// The WAL syncs a log makes, seen from its sync hook: whether the connection's mutex was
// free then and what another connection read of `query`; `fail` fails the next ones.
struct SyncProbe {
  struct AtSync {
    bool connection_free = false;
    std::vector<std::string> stored;
  };
  std::string query;
  std::vector<AtSync> syncs;
  bool fail = false;
  mesh::MeshConnection* conn = nullptr;
};

class LogStorageTest : public MeshStorageFixture {
 protected:
  void SetUp() override {
    MeshStorageFixture::SetUp();
    storage_ = open(1, true);
    ASSERT_TRUE(storage_);
  }

 public:
  std::unique_ptr<LogStorage> open_log(mesh::EntryLeaderFn leader_of = {}) {
    auto log = LogStorage::open({.path = db_path_, .key = key_of(1), .leader_of = std::move(leader_of), .clock = clock(),
                                 .purge_slice_rows = purge_slice_rows_},
                                io_.get_executor());
    EXPECT_TRUE(log) << log.error();
    return log ? std::move(*log) : nullptr;
  }

  // A log whose WAL syncs `probe` watches.
  std::unique_ptr<LogStorage> open_probed(SyncProbe& probe) {
    auto hook = [this, &probe](int fd) {
      SyncProbe::AtSync at;
      if (probe.conn->mutex.try_lock()) {
        at.connection_free = true;
        probe.conn->mutex.unlock();
      }
      at.stored = raw_query(probe.query);
      probe.syncs.push_back(std::move(at));
      if (probe.fail) {
        errno = EIO;
        return -1;
      }
      return ::fdatasync(fd);
    };
    auto log = LogStorage::open({.path = db_path_, .key = key_of(1), .leader_of = {}, .clock = clock(), .sync_wal = hook},
                                io_.get_executor());
    EXPECT_TRUE(log) << log.error();
    if (!log) return nullptr;
    probe.conn = (*log)->connection().get();
    return std::move(*log);
  }

  // Appends and returns the callback's status once the writer is done.
  int append(LogStorage& log, EngineEntries& batch) {
    int status = -1;
    log.append(batch.data(), batch.size(), [&status](int s) { status = s; });
    settle(log);
    return status;
  }
  void settle(LogStorage& log) {
    log.drain();
    io_.restart();
    io_.poll();
  }

  // Bootstraps `log` with the one voter `id` ("n<id>"); the engine's status.
  static int bootstrap_one(LogStorage& log, raft_id id, std::string& errmsg) {
    raft_configuration conf;
    raft_configuration_init(&conf);
    const auto address = "n" + std::to_string(id);
    const int added = raft_configuration_add(&conf, id, address.c_str(), RAFT_VOTER);
    EXPECT_EQ(added, 0);
    const int rv = added == 0 ? log.bootstrap(conf, errmsg) : added;
    raft_configuration_close(&conf);
    return rv;
  }

  // Puts a snapshot of `data` at `index` and `term`, with the voter 1 as its
  // configuration, keeping `trailing` entries; the callback's status once the writer is done.
  int put_snapshot(LogStorage& log, raft_index index, raft_term term, std::string data, unsigned trailing) {
    EngineSnapshot snapshot(index, term, data);
    int status = -1;
    if (snapshot.added) log.snapshot_put(trailing, snapshot.s, [&status](int st) { status = st; });
    settle(log);
    return status;
  }

  // A fresh log of six entries, then a snapshot of `data` at 5 keeping `trailing`; the
  // put's status, the log closed again.
  int store_in_fresh_log(const std::string& data, unsigned trailing) {
    raw_sql("DELETE FROM kv_store;");
    auto log = open_log();
    if (!log) return -1;
    EngineEntries batch;
    for (int i = 0; i < 6; ++i) batch.add(1, "1");
    if (const int status = append(*log, batch); status != 0) return status;
    return put_snapshot(*log, 5, 1, data, trailing);
  }

  // Loads on `log` itself (as the engine does at start) and frees what it read.
  int load_into(LogStorage& log) {
    mesh::LoadedLog loaded;
    std::string errmsg;
    const int rv = log.load(loaded, errmsg);
    EXPECT_EQ(rv, 0) << errmsg;
    if (rv == 0) mesh::free_loaded_log(loaded);
    return rv;
  }

  // A load on a fresh connection, as a restarted node does it.
  Loaded load() {
    auto log = open_log();
    Loaded out;
    if (!log) return out;
    mesh::LoadedLog loaded;
    out.status = log->load(loaded, out.errmsg);
    if (out.status != 0) return out;
    out.term = loaded.term;
    out.voted_for = loaded.voted_for;
    out.start_index = loaded.start_index;
    if (loaded.snapshot != nullptr) {
      out.snapshot_index = loaded.snapshot->index;
      const auto& buf = loaded.snapshot->bufs[0];
      out.snapshot_data.assign(static_cast<const char*>(buf.base), buf.len);
    }
    for (std::size_t i = 0; i < loaded.n_entries; ++i) {
      const auto& e = loaded.entries[i];
      out.entries.emplace_back(e.term, std::string(static_cast<const char*>(e.buf.base), e.buf.len));
    }
    mesh::free_loaded_log(loaded);
    return out;
  }

  // A `__system__` row's clear bytes.
  std::optional<Bytes> clear_row(std::string_view key) {
    auto got = run(storage_->get_system_key(key));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  boost::asio::io_context io_;  // callbacks land here, run by settle()
  std::uint64_t purge_slice_rows_ = LogStorage::Options{}.purge_slice_rows;
  Storage storage_;
};

// The checkpoint threshold is a size of WAL: databases of 4 KiB pages made by earlier
// builds keep the 32,000 frames they had, and smaller pages get as many bytes.
TEST(LogStorageCheckpoint, ThresholdIsTheSameBytesForEveryPageSize) {
  EXPECT_EQ(LogStorage::checkpoint_frames(4096), 32000);
  EXPECT_EQ(LogStorage::checkpoint_frames(1024), 128000);
  EXPECT_EQ(LogStorage::checkpoint_frames(65536), 2000);
  EXPECT_EQ(LogStorage::checkpoint_frames(0), 32000);
}

TEST(LogRowCodec, RowsRoundTripAndHostileRowsAreRefused) {
  const LogRow row{.term = 300, .leader = 2, .index = 70000, .kind = LogRowKind::Configuration, .data = {9, 8}};
  const auto bytes = mesh::encode_log_row(row);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{251, 44, 1, 2, 252, 0x70, 0x11, 0x01, 0x00, 3, 9, 8}));
  EXPECT_EQ(mesh::decode_log_row(bytes).value(), row);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case refused[] = {
      {"empty", {}},
      {"no kind", {1, 0, 1}},
      {"kind 2 is no stored kind", {1, 0, 1, 2}},
      {"marker 254", {254, 0, 1, 1}},
      {"short u16", {251, 1}},
  };
  for (const auto& c : refused) EXPECT_FALSE(mesh::decode_log_row(c.bytes)) << c.name;

  for (auto [kind, type] : {std::pair{LogRowKind::Barrier, RAFT_BARRIER}, {LogRowKind::Command, RAFT_COMMAND},
                            {LogRowKind::Configuration, RAFT_CHANGE}}) {
    EXPECT_EQ(mesh::raft_type_of(kind), type);
    EXPECT_EQ(mesh::row_kind_of(static_cast<unsigned short>(type)), kind);
  }
  EXPECT_FALSE(mesh::row_kind_of(7));
}

TEST(LogRowCodec, SnapshotMetaRoundTripsAndRefusesHostileText) {
  const mesh::SnapshotMeta meta{.index = 12, .term = 3, .configuration_index = 1,
                                .servers = {{.id = 1, .address = "a:1", .role = RAFT_VOTER},
                                            {.id = 2, .address = "b:2", .role = RAFT_STANDBY}}};
  const std::string text = mesh::snapshot_meta_json(meta);
  EXPECT_EQ(text,
            R"({"index":12,"term":3,"configuration_index":1,"servers":[{"id":1,"address":"a:1","role":1},)"
            R"({"id":2,"address":"b:2","role":0}]})");
  EXPECT_EQ(mesh::parse_snapshot_meta(text).value(), meta);
  for (const char* bad : {"", "[]", "{\"index\":1}", R"({"index":-1,"term":1,"configuration_index":1,"servers":[]})",
                          R"({"index":1,"term":1,"configuration_index":1,"servers":[{"id":1,"address":2,"role":1}]})",
                          R"({"index":1,"term":1,"configuration_index":1,"servers":[{"id":1,"address":"a","role":9}]})"}) {
    EXPECT_FALSE(mesh::parse_snapshot_meta(bad)) << bad;
  }
}

TEST_F(LogStorageTest, TermVoteAndLastLogIdAreStoredInTheirForms) {
  auto log = open_log([](std::span<const std::uint8_t> data) -> std::uint64_t { return data.empty() ? 0 : data[0]; });
  ASSERT_TRUE(log);
  std::string errmsg;
  ASSERT_EQ(log->set_term(300, errmsg), 0) << errmsg;
  EXPECT_EQ(clear_row(mesh::kRaftVoteKey), (Bytes{251, 44, 1, 0, 0}));
  ASSERT_EQ(log->set_vote(2, errmsg), 0) << errmsg;
  EXPECT_EQ(clear_row(mesh::kRaftVoteKey), (Bytes{251, 44, 1, 2, 0}));

  EngineEntries batch;
  batch.add(300, "\x07payload");
  batch.add(300, "", RAFT_BARRIER);
  ASSERT_EQ(append(*log, batch), 0);
  // A command keeps the leader read from its buffer; a barrier has none.
  EXPECT_EQ(clear_row("raft_log_1"), (Bytes{251, 44, 1, 7, 1, 1, 7, 'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
  EXPECT_EQ(clear_row("raft_log_2"), (Bytes{251, 44, 1, 0, 2, 0}));
  EXPECT_EQ(text(*clear_row(mesh::kRaftLastLogKey)), R"({"leader_id":{"term":300,"node_id":0},"index":2})");
  // Every row is sealed: the stored value is 28 bytes longer than its content.
  EXPECT_EQ(raw_query("SELECT length(value) FROM kv_store WHERE key = 'raft_log_2'"), std::vector<std::string>{"34"});

  auto loaded = load();
  ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
  EXPECT_EQ(loaded.term, 300u);
  EXPECT_EQ(loaded.voted_for, 2u);
}

// Without a reader of its own the log takes a command's leader from its envelope.
TEST_F(LogStorageTest, ACommandRowKeepsItsEnvelopesLeader) {
  auto log = open_log();
  ASSERT_TRUE(log);
  mesh::CommandEnvelope envelope{.term = 300, .leader_id = 9, .proposed_at_ms = 1, .request_id = {}, .command = {}};
  auto encoded = mesh::encode_command_envelope(envelope);
  ASSERT_TRUE(encoded);
  EngineEntries batch;
  batch.add(300, std::string(encoded->begin(), encoded->end()));
  batch.add(300, "\xff");  // not an envelope
  ASSERT_EQ(append(*log, batch), 0);
  // term 300 (three bytes), then the leader
  EXPECT_EQ(clear_row("raft_log_1")->at(3), 9);
  EXPECT_EQ(clear_row("raft_log_2")->at(3), 0);
}

// A script of appends, truncations and snapshots, with what a restart loads after each.
// Taken snapshots purge in slices between appends: one row per slice, or all at once.
class LogStorageSliceTest : public LogStorageTest, public ::testing::WithParamInterface<std::uint64_t> {};
INSTANTIATE_TEST_SUITE_P(PurgeSlices, LogStorageSliceTest, ::testing::Values(1, LogStorage::Options{}.purge_slice_rows));

TEST_P(LogStorageSliceTest, AppendsTruncationsAndSnapshotsLoadConsistently) {
  purge_slice_rows_ = GetParam();
  struct Step {
    const char* name;
    std::function<void(LogStorageTest&, LogStorage&)> act;
    raft_index start_index;
    std::string terms;  // one digit per loaded entry
    std::optional<std::uint64_t> snapshot_index;
  };
  auto append_terms = [](std::string terms) {
    return [terms](LogStorageTest& t, LogStorage& log) {
      EngineEntries batch;
      for (char c : terms) batch.add(static_cast<raft_term>(c - '0'), std::string(1, c));
      ASSERT_EQ(t.append(log, batch), 0);
    };
  };
  auto snapshot = [](raft_index index, raft_term term, unsigned trailing) {
    return [=](LogStorageTest& t, LogStorage& log) {
      ASSERT_EQ(t.put_snapshot(log, index, term, "state@" + std::to_string(index), trailing), 0);
    };
  };
  auto truncate = [](raft_index index) {
    return [index](LogStorageTest& t, LogStorage& log) {
      log.truncate(index);
      t.settle(log);
    };
  };
  const Step steps[] = {
      {"first appends", append_terms("1122"), 1, "1122", std::nullopt},
      {"more", append_terms("223"), 1, "1122223", std::nullopt},
      {"conflicting tail cut", truncate(6), 1, "11222", std::nullopt},
      {"appended after the cut", append_terms("44"), 1, "1122244", std::nullopt},
      {"snapshot keeps two trailing", snapshot(6, 4, 2), 5, "244", 6},
      {"appended after the snapshot", append_terms("4"), 5, "2444", 6},
      {"snapshot with nothing past trailing", snapshot(7, 4, 10), 5, "2444", 7},
      {"installed snapshot replaces the log", snapshot(20, 5, 0), 21, "", 20},
      {"appends go on after it", append_terms("55"), 21, "55", 20},
      {"cut back to the snapshot", truncate(21), 21, "", 20},
      {"and appended again", append_terms("6"), 21, "6", 20},
  };
  auto log = open_log();
  ASSERT_TRUE(log);
  {
    mesh::LoadedLog fresh;
    std::string errmsg;
    ASSERT_EQ(log->load(fresh, errmsg), 0);
    EXPECT_EQ(fresh.n_entries, 0u);
    mesh::free_loaded_log(fresh);
  }
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*this, *log);
    auto loaded = load();
    ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
    EXPECT_EQ(loaded.start_index, step.start_index);
    std::string terms;
    for (const auto& [term, data] : loaded.entries) {
      terms += static_cast<char>('0' + term);
      EXPECT_EQ(data, std::string(1, static_cast<char>('0' + term)));
    }
    EXPECT_EQ(terms, step.terms);
    EXPECT_EQ(loaded.snapshot_index, step.snapshot_index);
    if (step.snapshot_index) {
      EXPECT_EQ(loaded.snapshot_data, "state@" + std::to_string(*step.snapshot_index));
    }
  }
}

// A purge point far past the stored rows visits the rows there are, not every index up
// to it; the log then loads empty from the point on.
TEST_F(LogStorageTest, APurgeFarAheadOfTheLogVisitsOnlyTheStoredRows) {
  auto log = open_log();
  ASSERT_TRUE(log);
  EngineEntries batch;
  for (int i = 0; i < 6; ++i) batch.add(1, "1");
  ASSERT_EQ(append(*log, batch), 0);
  const raft_index far = std::numeric_limits<raft_index>::max() - 1;
  ASSERT_EQ(put_snapshot(*log, far, 1, "far", 1), 0);
  settle(*log);
  EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE key LIKE 'raft\\_log\\_%' ESCAPE '\\'"),
            std::vector<std::string>{"0"});
  log.reset();
  auto loaded = load();
  ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
  EXPECT_EQ(loaded.start_index, far);
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_EQ(loaded.snapshot_index, std::optional<std::uint64_t>(far));
}

// A taken snapshot is sealed off the caller's thread: appends queued meanwhile and a
// close right after still find it stored, and its callback still comes.
TEST_F(LogStorageTest, ATakenSnapshotPutJustBeforeCloseIsStored) {
  auto log = open_log();
  ASSERT_TRUE(log);
  EngineEntries first;
  for (int i = 0; i < 6; ++i) first.add(1, "1");
  ASSERT_EQ(append(*log, first), 0);
  // Large enough that sealing it outlasts the append and the close.
  const std::string data = "state@5" + std::string(std::size_t{16} << 20, 'x');
  int put_status = -1;
  {
    EngineSnapshot snapshot(5, 1, data);
    ASSERT_TRUE(snapshot.added);
    log->snapshot_put(2, snapshot.s, [&put_status](int st) { put_status = st; });
  }
  EngineEntries more;
  more.add(1, "1");
  int append_status = -1;
  log->append(more.data(), more.size(), [&append_status](int st) { append_status = st; });
  log.reset();
  io_.restart();
  io_.poll();
  EXPECT_EQ(put_status, 0);
  EXPECT_EQ(append_status, 0);
  const auto loaded = load();
  ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
  EXPECT_EQ(loaded.snapshot_index, 5u);
  EXPECT_TRUE(loaded.snapshot_data == data);
  EXPECT_EQ(loaded.entries.size() + loaded.start_index - 1, 7u);
}

TEST_F(LogStorageTest, QueuedAppendsCommitTogetherAndCallBackInOrder) {
  auto log = open_log();
  ASSERT_TRUE(log);
  std::vector<int> order;
  std::vector<EngineEntries> batches(20);
  for (int i = 0; i < 20; ++i) {
    batches[i].add(1, "x");
    log->append(batches[i].data(), 1, [&order, i](int status) { order.push_back(status == 0 ? i : -1); });
  }
  settle(*log);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(load().entries.size(), 20u);
}

TEST_F(LogStorageTest, FailedStatementRollsTheWholeAppendBack) {
  auto log = open_log();
  ASSERT_TRUE(log);
  EngineEntries first;
  first.add(1, "a");
  ASSERT_EQ(append(*log, first), 0);
  raw_sql("CREATE TRIGGER no_third BEFORE INSERT ON kv_store WHEN NEW.key = 'raft_log_3' "
          "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  EngineEntries failing;
  failing.add(1, "b");
  failing.add(1, "c");
  EXPECT_EQ(append(*log, failing), RAFT_IOERR);
  auto loaded = load();
  ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
  EXPECT_EQ(loaded.entries.size(), 1u);
  EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE key = 'raft_log_2'"), std::vector<std::string>{"0"});

  // No transaction was left open: the node, restarted on a healthy disk, writes again.
  raw_sql("DROP TRIGGER no_third;");
  auto restarted = open_log();
  ASSERT_TRUE(restarted);
  ASSERT_EQ(load_into(*restarted), 0);
  EXPECT_EQ(append(*restarted, failing), 0);
  EXPECT_EQ(load().entries.size(), 3u);
}

// Fail-stop: after any failed write the storage refuses every later one, even once the
// disk is healthy again, so nothing lands after the hole the failure left; a restarted
// node starts from what is stored.
TEST_F(LogStorageTest, AFailedWriteRefusesEveryLaterWrite) {
  struct Case {
    const char* name;
    const char* trigger;  // the fault, as a trigger on the node database
    std::function<void(LogStorageTest&, LogStorage&)> fault;
  };
  auto two_entries = [](LogStorageTest& t, LogStorage& log) {
    EngineEntries batch;
    batch.add(2, "b");
    batch.add(2, "c");
    EXPECT_EQ(t.append(log, batch), RAFT_IOERR);
  };
  const Case cases[] = {
      {"append", "BEFORE INSERT ON kv_store WHEN NEW.key = 'raft_log_3'", two_entries},
      {"truncate", "BEFORE DELETE ON kv_store WHEN OLD.key = 'raft_log_2'",
       [](LogStorageTest& t, LogStorage& log) {
         log.truncate(2);
         t.settle(log);
       }},
      {"set_term", "BEFORE INSERT ON kv_store WHEN NEW.key = 'raft_vote'",
       [](LogStorageTest&, LogStorage& log) {
         std::string errmsg;
         EXPECT_EQ(log.set_term(5, errmsg), RAFT_IOERR);
         EXPECT_NE(errmsg.find("Failed to save vote"), std::string::npos) << errmsg;
       }},
      {"set_vote", "BEFORE UPDATE ON kv_store WHEN NEW.key = 'raft_vote'",
       [](LogStorageTest&, LogStorage& log) {
         std::string errmsg;
         EXPECT_EQ(log.set_vote(2, errmsg), RAFT_IOERR);
       }},
      {"snapshot_put", "BEFORE INSERT ON kv_store WHEN NEW.key = 'raft_current_snapshot'",
       [](LogStorageTest& t, LogStorage& log) { EXPECT_EQ(t.put_snapshot(log, 2, 1, "state", 0), RAFT_IOERR); }},
      // An installed snapshot whose purge of the log fails midway stores none of it.
      {"snapshot_put purge", "BEFORE DELETE ON kv_store WHEN OLD.key = 'raft_log_2'",
       [](LogStorageTest& t, LogStorage& log) { EXPECT_EQ(t.put_snapshot(log, 2, 1, "state", 0), RAFT_IOERR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_sql("DELETE FROM kv_store WHERE module_id = '__system__';");
    auto log = open_log();
    ASSERT_TRUE(log);
    std::string errmsg;
    ASSERT_EQ(log->set_term(1, errmsg), 0) << errmsg;
    EngineEntries first;
    first.add(1, "a");
    first.add(1, "b");
    ASSERT_EQ(append(*log, first), 0);
    const auto before = raw_query("SELECT key, hex(value) FROM kv_store WHERE module_id = '__system__' ORDER BY key");

    raw_sql(fmt::format("CREATE TRIGGER disk_fault {} BEGIN SELECT RAISE(ABORT, 'disk fault'); END;", c.trigger));
    EXPECT_FALSE(log->failed());
    c.fault(*this, *log);
    EXPECT_TRUE(log->failed());
    raw_sql("DROP TRIGGER disk_fault;");

    // The disk is fine again; this storage still writes nothing.
    EngineEntries later;
    later.add(3, "z");
    EXPECT_EQ(append(*log, later), RAFT_IOERR);
    log->truncate(1);
    settle(*log);
    EXPECT_EQ(log->set_term(9, errmsg), RAFT_IOERR);
    EXPECT_EQ(log->set_vote(3, errmsg), RAFT_IOERR);
    EXPECT_EQ(raw_query("SELECT key, hex(value) FROM kv_store WHERE module_id = '__system__' ORDER BY key"), before);

    // Restarted, it loads what was stored and writes again.
    auto restarted = open_log();
    ASSERT_TRUE(restarted);
    ASSERT_EQ(load_into(*restarted), 0);
    EXPECT_FALSE(restarted->failed());
    EXPECT_EQ(append(*restarted, later), 0);
    EXPECT_EQ(load().entries.size(), 3u);
  }
}

TEST_F(LogStorageTest, BootstrapWritesTheConfigurationOnceOnly) {
  auto log = open_log();
  ASSERT_TRUE(log);
  std::string errmsg;
  EXPECT_EQ(bootstrap_one(*log, 1, errmsg), 0) << errmsg;
  EXPECT_EQ(bootstrap_one(*log, 1, errmsg), RAFT_CANTBOOTSTRAP);

  // Any `raft_` row refuses it, not only the log.
  auto other = open_log();
  raw_sql("DELETE FROM kv_store WHERE key LIKE 'raft_log_%' OR key = 'raft_last_log_id';");
  EXPECT_EQ(bootstrap_one(*other, 1, errmsg), RAFT_CANTBOOTSTRAP);
}

TEST_F(LogStorageTest, BootstrappedLogLoadsAsTermOneAndAConfiguration) {
  auto log = open_log();
  ASSERT_TRUE(log);
  std::string errmsg;
  ASSERT_EQ(bootstrap_one(*log, 7, errmsg), 0) << errmsg;
  auto fresh = open_log();
  mesh::LoadedLog loaded;
  ASSERT_EQ(fresh->load(loaded, errmsg), 0) << errmsg;
  EXPECT_EQ(loaded.term, 1u);
  ASSERT_EQ(loaded.n_entries, 1u);
  EXPECT_EQ(loaded.entries[0].type, RAFT_CHANGE);
  EXPECT_EQ(loaded.entries[0].term, 1u);
  mesh::free_loaded_log(loaded);
}

// What the engine gives comes back from a load byte for byte, whichever way it was
// stored: a taken snapshot packed unless that would not shrink it, an installed one as
// it is, and data that itself reads as a compressed frame always packed.
TEST_F(LogStorageTest, SnapshotsLoadAsTheyWereGivenWhetherStoredPackedOrNot) {
  const std::string repetitive = "state@5" + std::string(std::size_t{1} << 20, 'x');
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>(random()));
  const std::string frame_like = std::string("\x28\xB5\x2F\xFD", 4) + noise;
  enum class Stored { Packed, AsGiven, Frame };
  struct Case {
    const char* name;
    const std::string& data;
    unsigned trailing;
    Stored stored;
  };
  const Case cases[] = {
      {"taken", repetitive, 2, Stored::Packed},
      {"taken, incompressible", noise, 2, Stored::AsGiven},
      {"installed", repetitive, 0, Stored::AsGiven},
      {"taken, reading as a frame", frame_like, 2, Stored::Frame},
      {"installed, reading as a frame", frame_like, 0, Stored::Frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store_in_fresh_log(c.data, c.trailing), 0);
    const auto stored = clear_row(mesh::kRaftCurrentSnapshotKey);
    ASSERT_TRUE(stored);
    switch (c.stored) {
      case Stored::Packed:
        EXPECT_LT(stored->size() * 10, c.data.size());
        break;
      case Stored::AsGiven:
        EXPECT_TRUE(*stored == bytes(c.data));
        break;
      case Stored::Frame:
        EXPECT_FALSE(*stored == bytes(c.data));
        break;
    }
    const auto loaded = load();
    ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
    EXPECT_EQ(loaded.snapshot_index, 5u);
    EXPECT_TRUE(loaded.snapshot_data == c.data);
  }
}

// A stored frame is read as hostile: its size is checked before anything is allocated
// for it, and a frame cut short or without its size fails the load.
TEST_F(LogStorageTest, DamagedPackedSnapshotsFailToLoad) {
  const std::string data(std::size_t{64} << 10, 'y');
  Bytes whole(ZSTD_compressBound(data.size()));
  whole.resize(ZSTD_compress(whole.data(), whole.size(), data.data(), data.size(), 1));
  Bytes unsized(ZSTD_compressBound(data.size()));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ASSERT_NE(cctx, nullptr);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    unsized.resize(ZSTD_compress2(cctx, unsized.data(), unsized.size(), data.data(), data.size()));
    ZSTD_freeCCtx(cctx);
  }
  // A single-segment frame header with an eight-byte content size of 2^40, and nothing after.
  Bytes huge = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0};
  struct Case {
    const char* name;
    Bytes stored;
    const char* message;
  };
  const Case cases[] = {
      {"over the bound", huge, "would unpack to 1099511627776 bytes"},
      {"cut short", Bytes(whole.begin(), whole.end() - 8), "does not unpack"},
      {"no size", unsized, "without its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store_in_fresh_log(data, 2), 0);
    ASSERT_TRUE(run(storage_->put_system_key(mesh::kRaftCurrentSnapshotKey, c.stored)));
    const auto loaded = load();
    EXPECT_EQ(loaded.status, RAFT_CORRUPT);
    EXPECT_NE(loaded.errmsg.find(c.message), std::string::npos) << loaded.errmsg;
  }
}

TEST_F(LogStorageTest, DamagedLogsFailToLoad) {
  struct Case {
    const char* name;
    const char* sql;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"a gap", "DELETE FROM kv_store WHERE key = 'raft_log_2';", RAFT_CORRUPT, "gap at 2"},
      {"a row under another index", "UPDATE kv_store SET value = (SELECT value FROM kv_store WHERE key = 'raft_log_1') "
                                    "WHERE key = 'raft_log_3';", RAFT_CORRUPT, "raft_log_3 holds index 1"},
      {"a row that does not decrypt", "UPDATE kv_store SET value = x'00112233' WHERE key = 'raft_log_2';",
       RAFT_CORRUPT, "Failed to read raft_log_2"},
      {"an unreadable vote", "UPDATE kv_store SET value = x'00' WHERE key = 'raft_vote';", RAFT_IOERR,
       "Failed to read raft_vote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_sql("DELETE FROM kv_store;");
    auto log = open_log();
    ASSERT_TRUE(log);
    std::string errmsg;
    ASSERT_EQ(log->set_term(2, errmsg), 0);
    EngineEntries batch;
    batch.add(1, "a");
    batch.add(1, "b");
    batch.add(2, "c");
    ASSERT_EQ(append(*log, batch), 0);
    raw_sql(c.sql);
    auto loaded = load();
    EXPECT_EQ(loaded.status, c.status);
    EXPECT_NE(loaded.errmsg.find(c.message), std::string::npos) << loaded.errmsg;
  }
}

// A KvPut entry as a leader proposes it.
std::vector<std::uint8_t> put_entry(const std::string& key) {
  mesh::CommandEnvelope env;
  env.term = 1;
  env.leader_id = 1;
  env.proposed_at_ms = 1'700'000'000'000;
  env.command = KyrCommand{KyrCommand::KvPut{"m", key, {1}, 1}};
  auto bytes = mesh::encode_command_envelope(env);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The synchronous level of `conn` as it stands (2 is FULL).
std::int64_t sync_level(mesh::MeshConnection& conn) {
  std::lock_guard lock(conn.mutex);
  auto stmt = conn.db.prepare("PRAGMA synchronous");
  if (!stmt) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : -1;
}

// The state machine on the writer's own connection: a batch it holds open keeps the
// writer out (an append inside it would be a transaction within a transaction), and
// whatever it leaves, the writer writes at synchronous FULL.
TEST_F(LogStorageTest, AStateMachineOnTheWritersConnectionNeitherMixesTransactionsNorLowersItsSync) {
  auto log = open_log();
  ASSERT_TRUE(log);
  auto conn = log->connection();
  auto sm = mesh::KyrStateMachine::open_shared(conn, db_path_, key_of(1));
  ASSERT_TRUE(sm) << sm.error().to_string();
  (*sm)->set_batch_limits({.entries = 100, .age = std::chrono::hours(1)});

  ASSERT_TRUE((*sm)->apply(1, put_entry("held")));
  ASSERT_TRUE((*sm)->has_pending());
  int status = -1;
  EngineEntries batch;
  batch.add(1, "a");
  log->append(batch.data(), batch.size(), [&status](int s) { status = s; });
  // The writer waits for the open batch; the batch commits, then the append.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*sm)->flush());
  settle(*log);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(log->failed());
  EXPECT_EQ(sync_level(*conn), 2);
  EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{"1"});

  // Left lowered (a raise that failed): the writer raises it before it writes.
  {
    std::lock_guard lock(conn->mutex);
    ASSERT_TRUE(conn->db.execute_script("PRAGMA synchronous = NORMAL"));
    conn->sync_lowered = true;
  }
  EngineEntries next;
  next.add(1, "b");
  EXPECT_EQ(append(*log, next), 0);
  EXPECT_EQ(sync_level(*conn), 2);
  EXPECT_FALSE(conn->sync_lowered);
  EXPECT_EQ(load().entries.size(), 2U);
}

// Appends on the writer and applies on a thread of their own, at once, on one
// connection: every append is acknowledged, every entry applied, nothing mixed up.
TEST_F(LogStorageTest, AppendsAndAppliesOnOneConnectionRunSideBySide) {
  auto log = open_log();
  ASSERT_TRUE(log);
  auto sm = mesh::KyrStateMachine::open_shared(log->connection(), db_path_, key_of(1));
  ASSERT_TRUE(sm) << sm.error().to_string();
  (*sm)->set_batch_limits({.entries = 8, .age = std::chrono::hours(1)});
  constexpr int kEntries = 400;
  std::atomic<bool> apply_failed{false};
  std::thread applier([&] {
    for (int i = 1; i <= kEntries; ++i) {
      if (!(*sm)->apply(static_cast<std::uint64_t>(i), put_entry(fmt::format("k{}", i)))) apply_failed = true;
      if (i % 37 == 0 && !(*sm)->flush()) apply_failed = true;
    }
    if (!(*sm)->flush()) apply_failed = true;
  });
  std::vector<int> statuses(kEntries / 4, -1);
  for (int b = 0; b < kEntries / 4; ++b) {
    EngineEntries batch;
    for (int i = 0; i < 4; ++i) batch.add(1, fmt::format("e{}", b * 4 + i));
    log->append(batch.data(), batch.size(), [&statuses, b](int s) { statuses[static_cast<std::size_t>(b)] = s; });
    if (b % 10 == 0) settle(*log);
  }
  applier.join();
  settle(*log);
  EXPECT_FALSE(apply_failed);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), kEntries / 4);
  EXPECT_FALSE(log->failed());
  EXPECT_EQ((*sm)->committed_index(), static_cast<std::uint64_t>(kEntries));
  EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE module_id = 'm'"),
            std::vector<std::string>{std::to_string(kEntries)});
  EXPECT_EQ(sync_level(*log->connection()), 2);
  const auto loaded = load();
  ASSERT_EQ(loaded.entries.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(loaded.entries.back().second, fmt::format("e{}", kEntries - 1));
}

// An append commits, then its WAL is synced while the connection is free for the state
// machine's commits, and only then is it acknowledged; a sync that fails stops the writes.
TEST_F(LogStorageTest, AnAppendIsSyncedOffTheConnectionBeforeItIsAcknowledged) {
  SyncProbe probe{.query = "SELECT count(*) FROM kv_store WHERE key LIKE 'raft_log_%'"};
  auto opened = open_probed(probe);
  ASSERT_TRUE(opened);
  auto& log = *opened;
  auto& syncs = probe.syncs;

  int status = -1;
  std::size_t syncs_at_ack = 0;
  EngineEntries first;
  first.add(1, "a");
  log.append(first.data(), first.size(), [&](int s) {
    status = s;
    syncs_at_ack = syncs.size();
  });
  settle(log);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(syncs.size(), 1U);
  EXPECT_EQ(syncs_at_ack, 1U);
  EXPECT_TRUE(syncs[0].connection_free);
  EXPECT_EQ(syncs[0].stored, std::vector<std::string>{"1"});
  // Other writes on the connection still sync as they commit.
  EXPECT_EQ(sync_level(*probe.conn), 2);

  probe.fail = true;
  EngineEntries second;
  second.add(1, "b");
  EXPECT_EQ(append(log, second), RAFT_IOERR);
  EXPECT_TRUE(log.failed());
  probe.fail = false;
  EngineEntries third;
  third.add(1, "c");
  EXPECT_EQ(append(log, third), RAFT_IOERR);
  EXPECT_EQ(syncs.size(), 2U);
  // What was committed loads whole after a restart; the refused entry never was.
  const auto loaded = load();
  ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
  ASSERT_EQ(loaded.entries.size(), 2U);
  EXPECT_EQ(loaded.entries.back().second, "b");
}

// A taken snapshot, megabytes in a node, is stored as an append is: committed, synced
// with the connection free, then acknowledged; an installed one commits synced as before.
// A failing sync refuses the put and stops the writes.
TEST_F(LogStorageTest, ATakenSnapshotIsSyncedOffTheConnectionBeforeItIsAcknowledged) {
  SyncProbe probe{.query = "SELECT count(*) FROM kv_store WHERE key = 'raft_current_snapshot'"};
  auto opened = open_probed(probe);
  ASSERT_TRUE(opened);
  auto& log = *opened;
  EngineEntries batch;
  for (int i = 0; i < 6; ++i) batch.add(1, "1");
  ASSERT_EQ(append(log, batch), 0);
  probe.syncs.clear();

  int status = -1;
  std::size_t syncs_at_ack = 0;
  EngineSnapshot taken(5, 1, "taken");
  ASSERT_TRUE(taken.added);
  log.snapshot_put(2, taken.s, [&](int s) {
    status = s;
    syncs_at_ack = probe.syncs.size();
  });
  settle(log);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(probe.syncs.empty());
  EXPECT_EQ(syncs_at_ack, probe.syncs.size());
  EXPECT_TRUE(probe.syncs.front().connection_free);
  EXPECT_EQ(probe.syncs.front().stored, std::vector<std::string>{"1"});
  EXPECT_EQ(sync_level(*probe.conn), 2);

  probe.syncs.clear();
  EXPECT_EQ(put_snapshot(log, 6, 1, "installed", 0), 0);
  EXPECT_TRUE(probe.syncs.empty());
  EXPECT_EQ(sync_level(*probe.conn), 2);

  probe.fail = true;
  EXPECT_EQ(put_snapshot(log, 6, 1, "refused", 1), RAFT_IOERR);
  EXPECT_TRUE(log.failed());
  probe.fail = false;
  const auto loaded = load();
  ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
  ASSERT_TRUE(loaded.snapshot_index);
  EXPECT_EQ(*loaded.snapshot_index, 6U);
}

// What stands at the WAL's name when the writer first opens it to sync: a link or a FIFO
// there is refused (the append fails, the writes stop) and nothing blocks on the FIFO.
TEST_F(LogStorageTest, AWalNameThatIsNotTheWalFileRefusesTheAppend) {
  const std::filesystem::path wal = db_path_.string() + "-wal";
  const std::filesystem::path kept = db_path_.string() + "-wal.kept";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link", [&] { std::filesystem::create_symlink(kept, wal); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0) << std::strerror(errno); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = open_log();
    ASSERT_TRUE(log);
    ASSERT_TRUE(std::filesystem::exists(wal));
    // SQLite keeps its own descriptor of the WAL; only the name changes.
    std::filesystem::rename(wal, kept);
    c.plant();
    EngineEntries batch;
    batch.add(1, "a");
    EXPECT_EQ(append(*log, batch), RAFT_IOERR);
    EXPECT_TRUE(log->failed());
    std::filesystem::remove(wal);
    std::filesystem::rename(kept, wal);
  }
}

// The writer of the kill test, run in a child process; skipped unless started so.
// The crash writer's snapshot at `index`: large and repetitive enough to be stored packed.
std::string crash_snapshot_data(std::uint64_t index) {
  std::string data = "state@" + std::to_string(index);
  for (int i = 0; i < 512; ++i) data += " row " + std::to_string(index + static_cast<std::uint64_t>(i));
  return data;
}

TEST(RaftLogCrashWriter, Child) {
  const char* path = std::getenv("KYR_RAFT_CRASH_DB");
  const char* fd_text = std::getenv("KYR_RAFT_CRASH_ACK_FD");
  if (path == nullptr || fd_text == nullptr) GTEST_SKIP() << "run by RaftLogCrashTest only";
  const int ack_fd = std::atoi(fd_text);
  boost::asio::io_context io;
  security::ValueKey key;
  key.fill(1);
  // With KYR_RAFT_CRASH_SNAPSHOTS, a snapshot every 40 entries or so keeps 8 rows behind
  // it, and its purge goes 4 rows a slice between the appends: kills land mid-purge too.
  const bool snapshots = std::getenv("KYR_RAFT_CRASH_SNAPSHOTS") != nullptr;
  auto log = LogStorage::open({.path = path, .key = key, .leader_of = {}, .clock = {},
                               .purge_slice_rows = snapshots ? 4 : LogStorage::Options{}.purge_slice_rows},
                              io.get_executor());
  ASSERT_TRUE(log) << log.error();
  mesh::LoadedLog loaded;
  std::string errmsg;
  ASSERT_EQ((*log)->load(loaded, errmsg), 0) << errmsg;
  raft_index next = loaded.start_index + loaded.n_entries;
  mesh::free_loaded_log(loaded);
  // With KYR_RAFT_CRASH_SHARED, a state machine on the writer's connection applies
  // batches beside the appends, as on a node.
  std::unique_ptr<mesh::KyrStateMachine> sm;
  std::thread applier;
  if (std::getenv("KYR_RAFT_CRASH_SHARED") != nullptr) {
    auto opened = mesh::KyrStateMachine::open_shared((*log)->connection(), path, key);
    ASSERT_TRUE(opened) << opened.error().to_string();
    sm = std::move(*opened);
    sm->set_batch_limits({.entries = 8, .age = std::chrono::hours(1)});
    applier = std::thread([&sm] {
      for (std::uint64_t i = sm->applied_index() + 1;; ++i) {
        if (!sm->apply(i, put_entry(fmt::format("k{}", i)))) std::_Exit(4);
        // Between batches, as the apply thread waits for released entries.
        if (!sm->has_pending()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    applier.detach();  // runs until the kill
  }
  raft_index snapshot_at = next;
  // Batches of 1 to 8 entries of 300 bytes; each acknowledged index goes to the pipe
  // from its callback, the way the engine learns of it.
  std::vector<std::uint8_t> payload(300, 5);
  auto guard = boost::asio::make_work_guard(io);
  int in_flight = 0;
  for (unsigned n = 1;; n = n % 8 + 1) {
    std::vector<raft_entry> entries(n, raft_entry{.term = 1, .type = RAFT_COMMAND, .buf = {payload.data(), payload.size()}, .batch = nullptr});
    const raft_index last = next + n - 1;
    ++in_flight;
    (*log)->append(entries.data(), n, [ack_fd, last, &in_flight](int status) {
      --in_flight;
      if (status != 0) std::_Exit(3);
      const std::string ack = std::to_string(last) + "\n";
      if (::write(ack_fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) std::_Exit(0);
    });
    next = last + 1;
    if (snapshots && last >= snapshot_at + 40) {
      // Of entries the log holds: the engine snapshots only what it applied.
      while (in_flight > 0) io.run_one();
      // The engine's buffers stay until the put's callback.
      auto data = std::make_shared<std::string>(crash_snapshot_data(last));
      raft_buffer buf{data->data(), data->size()};
      raft_snapshot s{};
      s.index = last;
      s.term = 1;
      s.configuration_index = 1;
      raft_configuration_init(&s.configuration);
      if (raft_configuration_add(&s.configuration, 1, "n1", RAFT_VOTER) != 0) std::_Exit(5);
      s.bufs = &buf;
      s.n_bufs = 1;
      (*log)->snapshot_put(8, s, [data](int status) {
        if (status != 0) std::_Exit(6);
      });
      raft_configuration_close(&s.configuration);
      snapshot_at = last;
    }
    // A few appends ahead of the disk, as the engine keeps them.
    while (in_flight >= 4) io.run_one();
  }
}

using RaftLogCrashTest = LogStorageTest;

TEST_F(RaftLogCrashTest, KilledMidAppendLoadsEveryAcknowledgedEntryWithoutGap) {
  storage_.reset();
  std::mt19937 random(std::random_device{}());
  std::uint64_t acked = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t stop_after = std::uniform_int_distribution<std::uint64_t>(5, 80)(random);
    auto crash = kyr::test::run_crash_child("RaftLogCrashWriter.Child", {"KYR_RAFT_CRASH_DB=" + db_path_.string()},
                                            "KYR_RAFT_CRASH_ACK_FD", stop_after,
                                            [&](std::uint64_t n) { acked = std::max(acked, n); });
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << "the writer ended by itself: " << crash.status;

    auto loaded = load();
    ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
    EXPECT_EQ(loaded.start_index, 1u);
    EXPECT_GE(loaded.entries.size(), acked) << "an acknowledged entry is gone";
  }
}

// The same with snapshots taken as the appends go on: a kill before, during or after a
// snapshot's purge leaves a log that loads without a gap from its purge point, every
// acknowledged entry in it or in the snapshot.
TEST_F(RaftLogCrashTest, KilledAroundSnapshotsAndTheirPurgesLoadsWithoutGap) {
  storage_.reset();
  std::mt19937 random(std::random_device{}());
  std::uint64_t acked = 0;
  bool snapshotted = false;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t stop_after = std::uniform_int_distribution<std::uint64_t>(20, 120)(random);
    auto crash = kyr::test::run_crash_child("RaftLogCrashWriter.Child",
                                            {"KYR_RAFT_CRASH_DB=" + db_path_.string(), "KYR_RAFT_CRASH_SNAPSHOTS=1"},
                                            "KYR_RAFT_CRASH_ACK_FD", stop_after,
                                            [&](std::uint64_t n) { acked = std::max(acked, n); });
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << "the writer ended by itself: " << crash.status;

    auto loaded = load();
    ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
    EXPECT_GE(loaded.start_index + loaded.entries.size(), acked + 1) << "an acknowledged entry is gone";
    if (loaded.snapshot_index) {
      snapshotted = true;
      EXPECT_TRUE(loaded.snapshot_data == crash_snapshot_data(*loaded.snapshot_index));
      // The rows kept behind the snapshot are never purged.
      EXPECT_LE(loaded.start_index + 8, *loaded.snapshot_index + 1);
    }
  }
  EXPECT_TRUE(snapshotted) << "no snapshot was stored before the kills";
}

// The same with a state machine applying on the writer's connection: the log keeps every
// acknowledged entry, and the applied id matches the effects committed with it.
TEST_F(RaftLogCrashTest, KilledMidAppendAndApplyOnOneConnectionKeepsBothWhole) {
  storage_.reset();
  std::mt19937 random(std::random_device{}());
  std::uint64_t acked = 0;
  std::uint64_t applied = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t stop_after = std::uniform_int_distribution<std::uint64_t>(5, 80)(random);
    auto crash = kyr::test::run_crash_child("RaftLogCrashWriter.Child",
                                            {"KYR_RAFT_CRASH_DB=" + db_path_.string(), "KYR_RAFT_CRASH_SHARED=1"},
                                            "KYR_RAFT_CRASH_ACK_FD", stop_after,
                                            [&](std::uint64_t n) { acked = std::max(acked, n); });
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << "the writer ended by itself: " << crash.status;

    auto loaded = load();
    ASSERT_EQ(loaded.status, 0) << loaded.errmsg;
    EXPECT_GE(loaded.entries.size(), acked) << "an acknowledged entry is gone";
    auto sm = mesh::KyrStateMachine::open(db_path_, key_of(1));
    ASSERT_TRUE(sm) << sm.error().to_string();
    EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE module_id = 'm'"),
              std::vector<std::string>{std::to_string((*sm)->applied_index())});
    applied = (*sm)->applied_index();
  }
  EXPECT_GT(applied, 0U) << "no batch committed before the kills";
}

}  // namespace
}  // namespace kyr::core::testing
