#include "core/mesh/raft/log_storage.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <future>
#include <new>
#include <system_error>

#include <zstd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/handoff_count.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/storage/kv_rows.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/types/binary_codec.hpp"

namespace kyr::core::mesh {

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A row's clear bytes, none when there is no row; the error is the reason.
ResultOf<std::optional<Bytes>, std::string> read_clear(MeshConnection& c, const security::ValueKey& key,
                                                     std::string_view name, UnixSeconds now) {
  auto row = kv_get_row(c, kSystemModule, name, now);
  if (!row) return fail(fmt::format("Failed to read {}: {}", name, db_error(std::move(row.error())).to_string()));
  if (!*row) return std::optional<Bytes>{};
  auto clear = security::decrypt_value(key, **row);
  if (!clear) return fail(fmt::format("Failed to read {}: {}", name, clear.error().to_string()));
  return std::optional<Bytes>(std::move(*clear));
}

ResultOf<std::optional<LogId>, std::string> read_log_id(MeshConnection& c, const security::ValueKey& key,
                                                       std::string_view name, UnixSeconds now) {
  auto clear = read_clear(c, key, name, now);
  if (!clear) return fail(std::move(clear.error()));
  if (!*clear) return std::optional<LogId>{};
  auto id = parse_optional_log_id(text_of(**clear));
  if (!id) return fail(fmt::format("Failed to deserialize {}: {}", name, id.error()));
  return *id;
}

ResultOf<std::optional<LogRow>, std::string> read_row(MeshConnection& c, const security::ValueKey& key,
                                                    std::uint64_t index, UnixSeconds now) {
  const std::string name = raft_log_key(index);
  auto clear = read_clear(c, key, name, now);
  if (!clear) return fail(std::move(clear.error()));
  if (!*clear) return std::optional<LogRow>{};
  auto row = decode_log_row(**clear);
  if (!row) return fail(fmt::format("Failed to deserialize {}: {}", name, row.error()));
  if (row->index != index) return fail(fmt::format("{} holds index {}", name, row->index));
  return std::optional<LogRow>(std::move(*row));
}

// A failure inside a log transaction: the message names the step that failed.
using StepResult = StorageResult<std::optional<std::string>>;

// Inside a job: runs `steps` inside "BEGIN IMMEDIATE TRANSACTION" ... "COMMIT". The
// error is a BEGIN that failed; a message is the first failing step (or the COMMIT),
// after which the transaction has been rolled back.
StepResult log_transaction(MeshConnection& c, const std::function<std::optional<std::string>()>& steps) {
  if (auto ok = c.db.execute_script("BEGIN IMMEDIATE TRANSACTION"); !ok) return fail(db_error(std::move(ok.error())));
  std::optional<std::string> failed = steps();
  if (!failed) {
    if (auto ok = c.db.execute_script("COMMIT"); !ok) {
      failed = fmt::format("Failed to commit log transaction: {}", db_error(std::move(ok.error())).to_string());
    }
  }
  if (failed && c.db.in_transaction()) (void)c.db.execute_script("ROLLBACK");
  return failed;
}

// In the caller's transaction: deletes raft_log_<first>, <first + 1>, ... up to the
// first missing row. The message names the index that failed.
std::optional<std::string> delete_log_rows_from(MeshConnection& c, std::uint64_t first) {
  // An index past the last u64 has no row to look at.
  for (std::uint64_t i = first; i != 0; ++i) {
    auto deleted = kv_delete_row(c, kSystemModule, raft_log_key(i));
    if (!deleted) return fmt::format("Failed to delete entry {}: {}", i, db_error(std::move(deleted.error())).to_string());
    if (!*deleted) break;
  }
  return std::nullopt;
}

// At this width a purge visits the stored rows instead of every index.
constexpr std::uint64_t kPurgeWideRows = 65536;

// The indexes of the log rows stored, read from their keys.
sqlite::SqliteResult<std::vector<std::uint64_t>> log_row_indexes(MeshConnection& c) {
  auto stmt = c.cache.prepare(c.db, "SELECT key FROM kv_store WHERE module_id = ? AND key >= 'raft_log_' AND key < 'raft_log`'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, kSystemModule); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::uint64_t> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string key = (*stmt)->column_text(0);
    const std::string_view digits = std::string_view(key).substr(9);
    std::uint64_t index = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && raft_log_key(index) == key) out.push_back(index);
  }
  return out;
}

// In the caller's transaction: deletes the rows of [first, last].
std::optional<std::string> purge_log_rows(MeshConnection& c, std::uint64_t first, std::uint64_t last) {
  auto purge = [&](std::uint64_t i) -> std::optional<std::string> {
    if (auto ok = kv_delete_row(c, kSystemModule, raft_log_key(i)); !ok) {
      return fmt::format("Failed to purge entry {}: {}", i, db_error(std::move(ok.error())).to_string());
    }
    return std::nullopt;
  };
  if (first <= last && last - first < kPurgeWideRows) {
    for (std::uint64_t i = first;; ++i) {
      if (auto failed = purge(i)) return failed;
      if (i == last) break;
    }
  } else if (first <= last) {
    // A wide range: visit the rows that exist instead of every index in it.
    auto indexes = log_row_indexes(c);
    if (!indexes) return fmt::format("Failed to purge entry {}: {}", first, db_error(std::move(indexes.error())).to_string());
    for (auto i : *indexes) {
      if (i < first || i > last) continue;
      if (auto failed = purge(i)) return failed;
    }
  }
  return std::nullopt;
}

LogId log_id_of(const LogRow& row) { return LogId{.leader_id = {.term = row.term, .node_id = row.leader}, .index = row.index}; }

sqlite::SqliteResult<void> put_sealed(MeshConnection& c, std::string_view name, const Bytes& sealed, UnixSeconds now) {
  return kv_put_row(c, kSystemModule, name, sealed, now);
}

raft_snapshot* build_snapshot(const SnapshotMeta& meta, Bytes data, std::string& errmsg) {
  auto* snapshot = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
  if (snapshot == nullptr) return nullptr;
  snapshot->index = meta.index;
  snapshot->term = meta.term;
  snapshot->configuration_index = meta.configuration_index;
  raft_configuration_init(&snapshot->configuration);
  for (const auto& server : meta.servers) {
    if (raft_configuration_add(&snapshot->configuration, server.id, server.address.c_str(), server.role) != 0) {
      errmsg = fmt::format("snapshot server {} is not valid", server.id);
      free_raft_snapshot(snapshot);
      return nullptr;
    }
  }
  snapshot->bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
  if (snapshot->bufs == nullptr) {
    free_raft_snapshot(snapshot);
    return nullptr;
  }
  snapshot->n_bufs = 1;
  snapshot->bufs[0].len = data.size();
  snapshot->bufs[0].base = raft_malloc(data.empty() ? 1 : data.size());
  if (snapshot->bufs[0].base == nullptr) {
    free_raft_snapshot(snapshot);
    return nullptr;
  }
  if (!data.empty()) std::memcpy(snapshot->bufs[0].base, data.data(), data.size());
  return snapshot;
}

// A taken snapshot is stored as one zstd frame: one is written every thousand entries,
// and most of it is the remembered requests' rows, whose names and framing repeat row
// after row; packed, it is about a quarter of the bytes to seal, write and checkpoint.
// Data that would read as a frame is always stored as one, so what was given comes back.
constexpr std::uint8_t kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr int kSnapshotPackLevel = 1;

bool reads_as_frame(std::span<const std::uint8_t> data) {
  return data.size() >= sizeof kFrameMagic && std::memcmp(data.data(), kFrameMagic, sizeof kFrameMagic) == 0;
}

// What is stored of a snapshot's data: its frame when packing is `wanted` and shrinks
// it, or whenever the data itself reads as a frame; none to store it as it is. False
// only when data that reads as a frame cannot be packed.
bool stored_form(std::span<const std::uint8_t> data, bool wanted, std::optional<Bytes>& packed) {
  packed.reset();
  const bool must = reads_as_frame(data);
  if (!wanted && !must) return true;
  Bytes frame(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), kSnapshotPackLevel);
  if (ZSTD_isError(n) != 0) return !must;
  if (!must && n >= data.size()) return true;
  frame.resize(n);
  packed = std::move(frame);
  return true;
}

// A stored snapshot's data as it was given. Its size is bounded before anything is
// allocated for it: no more than a peer could send.
ResultOf<Bytes, std::string> unpack_snapshot(Bytes stored) {
  if (!reads_as_frame(stored)) return stored;
  const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return fail(fmt::format("{} is a compressed frame without its size", kRaftCurrentSnapshotKey));
  }
  if (size > kSnapshotReassemblyCap) {
    return fail(fmt::format("{} would unpack to {} bytes, over {}", kRaftCurrentSnapshotKey, size,
                            kSnapshotReassemblyCap));
  }
  Bytes plain;
  try {
    plain.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("{} needs {} bytes to unpack: out of memory", kRaftCurrentSnapshotKey, size));
  }
  const std::size_t got = ZSTD_decompress(plain.data(), plain.size(), stored.data(), stored.size());
  if (ZSTD_isError(got) != 0) {
    return fail(fmt::format("{} does not unpack: {}", kRaftCurrentSnapshotKey, ZSTD_getErrorName(got)));
  }
  if (got != plain.size()) {
    return fail(fmt::format("{} unpacks to {} bytes, not the {} it says", kRaftCurrentSnapshotKey, got, size));
  }
  return plain;
}

// The stored snapshot, none when there is none; the error says what is wrong.
ResultOf<raft_snapshot*, std::string> read_snapshot(MeshConnection& c, const security::ValueKey& key, UnixSeconds now) {
  auto meta_text = read_clear(c, key, kRaftSnapshotMetaKey, now);
  if (!meta_text) return fail(std::move(meta_text.error()));
  if (!*meta_text) return static_cast<raft_snapshot*>(nullptr);
  auto meta = parse_snapshot_meta(text_of(**meta_text));
  if (!meta) return fail(fmt::format("Failed to deserialize {}: {}", kRaftSnapshotMetaKey, meta.error()));
  auto data = read_clear(c, key, kRaftCurrentSnapshotKey, now);
  if (!data) return fail(std::move(data.error()));
  if (!*data) return fail(fmt::format("{} has no {}", kRaftSnapshotMetaKey, kRaftCurrentSnapshotKey));
  auto plain = unpack_snapshot(std::move(**data));
  if (!plain) return fail(std::move(plain.error()));
  std::string errmsg;
  raft_snapshot* snapshot = build_snapshot(*meta, std::move(*plain), errmsg);
  if (snapshot == nullptr) return fail(errmsg.empty() ? std::string("out of memory") : errmsg);
  return snapshot;
}

}  // namespace

// ---- row codec ----

std::vector<std::uint8_t> encode_log_row(const LogRow& row) {
  ByteWriter out;
  out.put_varint(row.term);
  out.put_varint(row.leader);
  out.put_varint(row.index);
  out.put_varint(static_cast<std::uint8_t>(row.kind));
  out.put_raw(row.data);
  return std::move(out).take();
}

ResultOf<LogRow, std::string> decode_log_row(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  LogRow row;
  auto term = in.get_varint_u64();
  if (!term) return fail(term.error().to_string());
  auto leader = in.get_varint_u64();
  if (!leader) return fail(leader.error().to_string());
  auto index = in.get_varint_u64();
  if (!index) return fail(index.error().to_string());
  auto kind = in.get_varint_u64();
  if (!kind) return fail(kind.error().to_string());
  if (*kind != 0 && *kind != 1 && *kind != 3) return fail(fmt::format("unknown entry kind {}", *kind));
  row.term = *term;
  row.leader = *leader;
  row.index = *index;
  row.kind = static_cast<LogRowKind>(*kind);
  auto data = in.get_raw(in.remaining());
  if (!data) return fail(data.error().to_string());
  row.data.assign(data->begin(), data->end());
  return row;
}

unsigned short raft_type_of(LogRowKind kind) {
  switch (kind) {
    case LogRowKind::Barrier:
      return RAFT_BARRIER;
    case LogRowKind::Command:
      return RAFT_COMMAND;
    case LogRowKind::Configuration:
      return RAFT_CHANGE;
  }
  return RAFT_COMMAND;
}

std::optional<LogRowKind> row_kind_of(unsigned short raft_type) {
  switch (raft_type) {
    case RAFT_COMMAND:
      return LogRowKind::Command;
    case RAFT_BARRIER:
      return LogRowKind::Barrier;
    case RAFT_CHANGE:
      return LogRowKind::Configuration;
    default:
      return std::nullopt;
  }
}

std::string snapshot_meta_json(const SnapshotMeta& meta) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& server : meta.servers) {
    nlohmann::ordered_json s;
    s["id"] = server.id;
    s["address"] = server.address;
    s["role"] = server.role;
    servers.push_back(std::move(s));
  }
  nlohmann::ordered_json out;
  out["index"] = meta.index;
  out["term"] = meta.term;
  out["configuration_index"] = meta.configuration_index;
  out["servers"] = std::move(servers);
  return out.dump();
}

ResultOf<SnapshotMeta, std::string> parse_snapshot_meta(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(std::string("not a JSON object"));
  SnapshotMeta meta;
  auto number = [&](const char* name, std::uint64_t& out) -> bool {
    auto it = json.find(name);
    if (it == json.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
  };
  if (!number("index", meta.index)) return fail(std::string("missing field `index`"));
  if (!number("term", meta.term)) return fail(std::string("missing field `term`"));
  if (!number("configuration_index", meta.configuration_index)) {
    return fail(std::string("missing field `configuration_index`"));
  }
  auto servers = json.find("servers");
  if (servers == json.end() || !servers->is_array()) return fail(std::string("missing field `servers`"));
  for (const auto& s : *servers) {
    if (!s.is_object()) return fail(std::string("a server is not an object"));
    auto id = s.find("id");
    auto address = s.find("address");
    auto role = s.find("role");
    if (id == s.end() || !id->is_number_unsigned() || address == s.end() || !address->is_string() ||
        role == s.end() || !role->is_number_unsigned()) {
      return fail(std::string("a server needs `id`, `address` and `role`"));
    }
    const auto role_value = role->get<std::uint64_t>();
    if (role_value != RAFT_STANDBY && role_value != RAFT_VOTER && role_value != RAFT_SPARE) {
      return fail(fmt::format("unknown role {}", role_value));
    }
    meta.servers.push_back({.id = id->get<std::uint64_t>(), .address = address->get<std::string>(),
                            .role = static_cast<int>(role_value)});
  }
  return meta;
}

void free_raft_snapshot(raft_snapshot* snapshot) {
  if (snapshot == nullptr) return;
  raft_configuration_close(&snapshot->configuration);
  for (unsigned i = 0; i < snapshot->n_bufs; ++i) raft_free(snapshot->bufs[i].base);
  raft_free(snapshot->bufs);
  raft_free(snapshot);
}

void free_loaded_log(LoadedLog& loaded) {
  free_raft_snapshot(loaded.snapshot);
  loaded.snapshot = nullptr;
  for (std::size_t i = 0; i < loaded.n_entries; ++i) raft_free(loaded.entries[i].buf.base);
  raft_free(loaded.entries);
  loaded.entries = nullptr;
  loaded.n_entries = 0;
}

// ---- LogStorage ----

namespace {
// WAL bytes before a checkpoint pass, whatever the database's page size. A pass copies a
// page once however often the WAL holds it, and each commit of the state machine writes
// the same index pages again: at a quarter of this, a node wrote about a tenth more per
// entry, and its log syncs waited behind those writes (a sixth more at the 99th
// percentile of a write under 16 writers). Counted in frames, a database of small pages
// would checkpoint more often for the same bytes, and its slowest writes waited longer.
constexpr std::int64_t kNodeCheckpointBytes = std::int64_t{32000} * 4096;  // about 125 MiB

// An integer pragma's value; none when it answers no row.
ResultOf<std::optional<std::int64_t>, std::string> int_pragma(sqlite::Database& db, std::string_view name) {
  auto stmt = db.prepare(fmt::format("PRAGMA {}", name));
  if (!stmt) return fail(fmt::format("Failed to read {}: {}", name, stmt.error().to_string()));
  auto row = stmt->step();
  if (!row || !*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(stmt->column_int64(0));
}
}  // namespace

int LogStorage::checkpoint_frames(std::int64_t page_size) {
  const std::int64_t size = page_size > 0 ? page_size : 4096;
  return static_cast<int>(std::max<std::int64_t>(1000, kNodeCheckpointBytes / size));
}

ResultOf<std::unique_ptr<LogStorage>, std::string> LogStorage::open(Options options,
                                                                    boost::asio::any_io_executor loop) {
  sqlite::OpenOptions open_options;
  open_options.create = false;
  open_options.serialized = false;  // every user holds the connection's mutex
  open_options.wal = false;         // the node database is in WAL already
  open_options.busy_timeout = std::chrono::milliseconds(10000);
  // Pages read from the database file come through memory, as on the state machine's
  // connection, not a read call each. Deleted content is still wiped from the pages it
  // leaves, but freed pages are not written over: the platform's library wipes them by
  // default, and each snapshot that replaced the last one (megabytes, on every node at
  // the same index) then wrote its size again in zeros before the next append's sync.
  open_options.pragmas = {{"mmap_size", "268435456"}, {"secure_delete", "FAST"}};
  auto db = sqlite::Database::open(options.path, open_options);
  if (!db) return fail(fmt::format("Failed to open the Raft log connection: {}", db.error().to_string()));
  if (auto ok = db->execute_script("PRAGMA synchronous = FULL"); !ok) {
    return fail(fmt::format("Failed to set synchronous FULL: {}", ok.error().to_string()));
  }
  // An acknowledged entry must survive a power cut: below FULL a WAL commit is not synced.
  auto synchronous = int_pragma(*db, "synchronous");
  if (!synchronous) return fail(std::move(synchronous.error()));
  if (!*synchronous) return fail(std::string("Failed to read synchronous"));
  const std::int64_t level = **synchronous;
  if (level < 2) return fail(fmt::format("The Raft log needs synchronous FULL; the connection runs at {}", level));
  // In WAL mode an append commits unsynced and the writer syncs the WAL itself once the
  // connection is free again (run_appends); otherwise every commit syncs.
  std::string wal_path;
  {
    auto stmt = db->prepare("PRAGMA journal_mode");
    if (!stmt) return fail(fmt::format("Failed to read journal_mode: {}", stmt.error().to_string()));
    auto row = stmt->step();
    if (row && *row && stmt->column_text_view(0) == "wal") {
      const char* wal = sqlite3_filename_wal(sqlite3_db_filename(db->handle(), "main"));
      if (wal != nullptr) wal_path = wal;
    }
  }
  // A checkpoint copies each page once however often the WAL holds it: past SQLite's
  // 1000 frames, fewer pages go to the file under a steady stream of entries.
  auto page_size = int_pragma(*db, "page_size");
  if (!page_size) return fail(std::move(page_size.error()));
  auto checkpointer = WalCheckpointer::start(options.path, checkpoint_frames(page_size->value_or(0)));
  if (checkpointer) checkpointer->attach(db->handle());
  auto conn = std::make_shared<MeshConnection>(std::move(*db));
  std::unique_ptr<LogStorage> storage(new LogStorage(std::move(conn), std::move(options), std::move(loop)));
  storage->checkpointer_ = std::move(checkpointer);
  // Read by the writer only after the first append, which the queue's mutex orders.
  storage->wal_path_ = std::move(wal_path);
  return storage;
}

LogStorage::LogStorage(std::shared_ptr<MeshConnection> conn, Options options, boost::asio::any_io_executor loop)
    : conn_(std::move(conn)), options_(std::move(options)), loop_(std::move(loop)) {
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kyr-raft-log");
    writer_loop();
  });
}

LogStorage::~LogStorage() {
  // Its job goes in before the writer stops, so the snapshot it seals is stored.
  if (sealer_.joinable()) sealer_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

UnixSeconds LogStorage::now() const { return options_.clock ? options_.clock() : system_unix_seconds(); }

std::optional<std::vector<std::uint8_t>> LogStorage::seal(std::span<const std::uint8_t> clear) {
  auto sealed = security::encrypt_value(options_.key, clear);
  if (!sealed) {
    KYR_LOG_ERROR(kLogStorageTarget, "Failed to encrypt a Raft row", {{"error", sealed.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*sealed);
}

int LogStorage::fail_stop(std::string_view operation, std::string_view error) {
  if (!failed_.exchange(true, std::memory_order_acq_rel)) {
    KYR_LOG_ERROR(kLogStorageTarget, "Raft storage failed; the node stops writing",
                  {{"operation", operation}, {"error", error}});
  }
  return RAFT_IOERR;
}

void LogStorage::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  count_raft_handoff(RaftHandoff::ToWriter);
  wake_.notify_one();
}

int LogStorage::run_and_wait(std::function<int(MeshConnection&)> work) {
  auto status = std::make_shared<std::promise<int>>();
  auto result = status->get_future();
  enqueue(WorkJob{.work = [work = std::move(work), status](MeshConnection& c) {
                    const int rv = work(c);
                    status->set_value(rv);
                    return rv;
                  },
                  .done = nullptr});
  return result.get();
}

void LogStorage::post_done(Done done, int status) {
  if (!done) return;
  count_raft_handoff(RaftHandoff::ToLoop);
  boost::asio::post(loop_, [done = std::move(done), status] { done(status); });
}

namespace {
// Takes the connection, asking its other user to let go between its entries.
std::unique_lock<std::mutex> lock_for_log(MeshConnection& c) {
  c.log_waiting.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock hold(c.mutex);
  c.log_waiting.fetch_sub(1, std::memory_order_relaxed);
  return hold;
}
}  // namespace

void LogStorage::writer_loop() {
  for (;;) {
    std::deque<Job> jobs;
    {
      std::unique_lock lock(mutex_);
      // A purge left unfinished at a stop stays valid; the next snapshot's takes it on.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || purge_upto_.has_value(); });
      if (queue_.empty() && stopping_) return;
      jobs.swap(queue_);
    }
    std::vector<AppendJob> batch;
    for (auto& job : jobs) {
      if (auto* append = std::get_if<AppendJob>(&job)) {
        batch.push_back(std::move(*append));
        continue;
      }
      run_appends(batch);
      // Every other job finds the log as the snapshot left it.
      while (purge_upto_) purge_slice();
      auto& work = std::get<WorkJob>(job);
      int status = 0;
      bool sync_after = false;
      {
        auto hold = lock_for_log(*conn_);
        if (work.sync_off_connection) {
          sync_after = lower_sync_for_wal();
        } else {
          ensure_full_sync();
        }
        status = work.work(*conn_);
        ensure_full_sync();
      }
      if (status == 0 && sync_after) status = sync_committed("sync");
      post_done(std::move(work.done), status);
    }
    run_appends(batch);
    if (purge_upto_) purge_slice();
  }
}

void LogStorage::purge_slice() {
  const std::uint64_t upto = *purge_upto_;
  if (failed()) {
    purge_upto_.reset();
    return;
  }
  const UnixSeconds at = now();
  std::unique_lock hold(conn_->mutex);
  bool finished = false;
  // Unsynced: lost in a crash, it leaves the rows and the purge point before it, which
  // load as they are; the next synced commit takes it to disk behind the snapshot.
  if (auto ok = conn_->db.execute_script("PRAGMA synchronous = NORMAL"); !ok) {
    (void)fail_stop("snapshot_put", fmt::format("Failed to set synchronous NORMAL: {}", ok.error().to_string()));
    purge_upto_.reset();
    return;
  }
  conn_->sync_lowered = true;
  auto done = log_transaction(*conn_, [&]() -> std::optional<std::string> {
    auto purged = read_log_id(*conn_, options_.key, kRaftLastPurgedKey, at);
    if (!purged) return purged.error();
    const std::uint64_t first = *purged ? (*purged)->index + 1 : 1;
    if (first > upto) {
      finished = true;
      return std::nullopt;
    }
    // A wide range goes at once: the purge then visits only the rows there are.
    const std::uint64_t slice = std::max<std::uint64_t>(options_.purge_slice_rows, 1);
    const std::uint64_t last = upto - first < slice || upto - first >= kPurgeWideRows ? upto : first + slice - 1;
    auto row = read_row(*conn_, options_.key, last, at);
    if (!row) return row.error();
    const LogId point = *row ? log_id_of(**row) : LogId{.leader_id = {.term = 0, .node_id = 0}, .index = last};
    if (auto failed = purge_log_rows(*conn_, first, last)) return failed;
    auto sealed = seal(bytes_of(log_id_json(point)));
    if (!sealed) return std::string("Failed to encrypt last_purged_log_id");
    if (auto ok = put_sealed(*conn_, kRaftLastPurgedKey, *sealed, at); !ok) {
      return fmt::format("Failed to save last_purged_log_id: {}", db_error(std::move(ok.error())).to_string());
    }
    finished = last == upto;
    return std::nullopt;
  });
  ensure_full_sync();
  hold.unlock();
  if (!done || *done) {
    const std::string error = done ? **done : done.error().to_string();
    KYR_LOG_ERROR(kLogStorageTarget, "Failed to store the Raft snapshot", {{"index", upto}, {"error", error}});
    (void)fail_stop("snapshot_put", error);
    finished = true;
  }
  if (finished) purge_upto_.reset();
}

void LogStorage::run_appends(std::vector<AppendJob>& batch) {
  if (batch.empty()) return;
  // Appends queued before a failure was seen must not land after the hole it left.
  if (failed()) {
    for (auto& job : batch) post_done(std::move(job.done), RAFT_IOERR);
    batch.clear();
    return;
  }
  const UnixSeconds now = this->now();
  auto hold = lock_for_log(*conn_);
  // Committed unsynced and synced after the mutex is released: a state machine commit
  // waiting for the connection then no longer waits for the disk as well.
  const bool sync_after = lower_sync_for_wal();
  if (failed()) {
    hold.unlock();
    for (auto& job : batch) post_done(std::move(job.done), RAFT_IOERR);
    batch.clear();
    return;
  }
  auto committed = log_transaction(*conn_, [&]() -> std::optional<std::string> {
    for (const auto& job : batch) {
      for (const auto& [name, sealed] : job.rows) {
        if (auto ok = put_sealed(*conn_, name, sealed, now); !ok) {
          return fmt::format("Failed to append entry {}: {}", name, db_error(std::move(ok.error())).to_string());
        }
      }
    }
    if (auto ok = put_sealed(*conn_, kRaftLastLogKey, batch.back().sealed_last, now); !ok) {
      return fmt::format("Failed to save last_log_id: {}", db_error(std::move(ok.error())).to_string());
    }
    return std::nullopt;
  });
  int status = 0;
  if (!committed) {
    KYR_LOG_ERROR(kLogStorageTarget, "Failed to begin transaction for log append",
                  {{"error", committed.error().to_string()}});
    status = fail_stop("append", committed.error().to_string());
  } else if (*committed) {
    KYR_LOG_ERROR(kLogStorageTarget, "Raft log append rolled back", {{"error", **committed}});
    status = fail_stop("append", **committed);
  }
  // Back at FULL for every other write on the connection, which syncs as it commits.
  if (sync_after) ensure_full_sync();
  hold.unlock();
  if (status == 0 && sync_after) status = sync_committed("append");
  for (auto& job : batch) post_done(std::move(job.done), status);
  batch.clear();
}

std::optional<std::string> LogStorage::sync_wal() {
  if (!wal_fd_) {
    // Our own file beside the database. The connection stays open while this fd is used,
    // so SQLite never deletes or replaces the WAL under it (it only truncates it).
    auto wal = open_regular_file(wal_path_, FollowLinks::No);
    if (!wal) return wal.error().to_string();
    // A WAL made in this run is found after a crash only if its directory entry is synced.
    const auto dir = std::filesystem::path(wal_path_).parent_path();
    if (auto synced = sync_directory(dir.empty() ? "." : dir); !synced) {
      return synced.error().to_string();
    }
    wal_fd_ = std::move(wal->fd);
  }
  const int rc = options_.sync_wal ? options_.sync_wal(wal_fd_.get()) : ::fdatasync(wal_fd_.get());
  if (rc != 0) return fmt::format("Failed to sync the WAL {}: {}", wal_path_, std::strerror(errno));
  return std::nullopt;
}

int LogStorage::sync_committed(std::string_view operation) {
  auto error = sync_wal();
  if (!error) return 0;
  KYR_LOG_ERROR(kLogStorageTarget, "Failed to sync the Raft log", {{"error", *error}});
  return fail_stop(operation, *error);
}

bool LogStorage::lower_sync_for_wal() {
  if (!wal_path_.empty() && conn_->db.execute_script("PRAGMA synchronous = NORMAL").has_value()) {
    conn_->sync_lowered = true;
    return true;
  }
  ensure_full_sync();
  return false;
}

void LogStorage::ensure_full_sync() {
  if (!conn_->sync_lowered) return;
  if (auto ok = conn_->db.execute_script("PRAGMA synchronous = FULL"); !ok) {
    (void)fail_stop("sync", fmt::format("Failed to set synchronous FULL: {}", ok.error().to_string()));
    return;
  }
  conn_->sync_lowered = false;
}

void LogStorage::drain() {
  if (sealer_.joinable()) sealer_.join();
  (void)run_and_wait([](MeshConnection&) { return 0; });
}

void LogStorage::append(const raft_entry* entries, unsigned n, Done done) {
  AppendJob job;
  job.done = std::move(done);
  if (failed()) {
    post_done(std::move(job.done), RAFT_IOERR);
    return;
  }
  std::optional<LogId> last;
  // The engine passes no index: it appends right after what it holds, which
  // `next_index_` follows.
  for (unsigned i = 0; i < n; ++i) {
    const raft_entry& entry = entries[i];
    auto kind = row_kind_of(entry.type);
    if (!kind) {
      KYR_LOG_ERROR(kLogStorageTarget, "Refused a log entry of an unknown type", {{"type", entry.type}});
      // The engine holds the entry; later ones would be stored under the wrong index.
      (void)fail_stop("append", "an entry of an unknown type");
      post_done(std::move(job.done), RAFT_INVALID);
      return;
    }
    LogRow row{.term = entry.term, .leader = 0, .index = next_index_ + i, .kind = *kind, .data = {}};
    const auto* base = static_cast<const std::uint8_t*>(entry.buf.base);
    std::span<const std::uint8_t> data(base, base == nullptr ? 0 : entry.buf.len);
    if (*kind == LogRowKind::Command) {
      row.leader = options_.leader_of ? options_.leader_of(data) : command_envelope_leader(data);
    }
    row.data.assign(data.begin(), data.end());
    auto sealed = seal(encode_log_row(row));
    if (!sealed) {
      post_done(std::move(job.done), fail_stop("append", "Failed to encrypt a Raft row"));
      return;
    }
    job.rows.emplace_back(raft_log_key(row.index), std::move(*sealed));
    last = log_id_of(row);
  }
  if (job.rows.empty()) {
    post_done(std::move(job.done), 0);
    return;
  }
  auto sealed_last = seal(bytes_of(log_id_json(last)));
  if (!sealed_last) {
    post_done(std::move(job.done), fail_stop("append", "Failed to encrypt last_log_id"));
    return;
  }
  job.sealed_last = std::move(*sealed_last);
  // Moved on once queued: an append that threw leaves the index as it was.
  enqueue(std::move(job));
  next_index_ += n;
}

void LogStorage::truncate(raft_index index) {
  if (failed()) return;
  if (index == 0) index = 1;
  auto work = [this, index](MeshConnection& c) -> int {
    if (failed()) return RAFT_IOERR;
    const UnixSeconds now = this->now();
    std::string failure;
    auto done = log_transaction(c, [&]() -> std::optional<std::string> {
      // The entry before `index` becomes the last: its row, else the purge point.
      std::optional<LogId> last;
      if (index > 1) {
        auto row = read_row(c, options_.key, index - 1, now);
        if (!row) return row.error();
        if (*row) {
          last = log_id_of(**row);
        } else {
          auto purged = read_log_id(c, options_.key, kRaftLastPurgedKey, now);
          if (!purged) return purged.error();
          if (*purged && (*purged)->index == index - 1) last = *purged;
        }
      }
      if (auto failed = delete_log_rows_from(c, index)) return failed;
      if (!last) {
        if (auto ok = kv_delete_row(c, kSystemModule, kRaftLastLogKey); !ok) {
          return fmt::format("Failed to save last_log_id: {}", db_error(std::move(ok.error())).to_string());
        }
        return std::nullopt;
      }
      auto sealed = seal(bytes_of(log_id_json(last)));
      if (!sealed) return std::string("Failed to encrypt last_log_id");
      if (auto ok = put_sealed(c, kRaftLastLogKey, *sealed, now); !ok) {
        return fmt::format("Failed to save last_log_id: {}", db_error(std::move(ok.error())).to_string());
      }
      return std::nullopt;
    });
    if (!done || *done) {
      KYR_LOG_ERROR(kLogStorageTarget, "Failed to truncate the Raft log",
                    {{"index", index}, {"error", done ? **done : done.error().to_string()}});
      return fail_stop("truncate", done ? **done : done.error().to_string());
    }
    return 0;
  };
  enqueue(WorkJob{.work = std::move(work), .done = nullptr});
  next_index_ = index;
}

int LogStorage::put_vote(const Vote& vote, std::string_view operation, std::string& errmsg) {
  if (failed()) {
    errmsg = "Raft storage failed earlier; writes are refused";
    return RAFT_IOERR;
  }
  auto sealed = seal(encode_vote(vote));
  if (!sealed) {
    errmsg = "Failed to encrypt the vote";
    return fail_stop(operation, errmsg);
  }
  return run_and_wait([this, sealed = std::move(*sealed), operation, &errmsg](MeshConnection& c) {
    if (failed()) {
      errmsg = "Raft storage failed earlier; writes are refused";
      return RAFT_IOERR;
    }
    if (auto ok = put_sealed(c, kRaftVoteKey, sealed, now()); !ok) {
      errmsg = fmt::format("Failed to save vote: {}", db_error(std::move(ok.error())).to_string());
      return fail_stop(operation, errmsg);
    }
    return 0;
  });
}

int LogStorage::set_term(raft_term term, std::string& errmsg) {
  const int rv = put_vote(Vote{.term = term, .node_id = 0, .committed = false}, "set_term", errmsg);
  if (rv == 0) term_ = term;
  return rv;
}

int LogStorage::set_vote(raft_id server_id, std::string& errmsg) {
  return put_vote(Vote{.term = term_, .node_id = server_id, .committed = false}, "set_vote", errmsg);
}

int LogStorage::bootstrap(const raft_configuration& configuration, std::string& errmsg) {
  raft_buffer encoded{};
  if (raft_configuration_encode(&configuration, &encoded) != 0) {
    errmsg = "Failed to encode the configuration";
    return RAFT_NOMEM;
  }
  const auto* base = static_cast<const std::uint8_t*>(encoded.base);
  LogRow row{.term = 1, .leader = 0, .index = 1, .kind = LogRowKind::Configuration,
             .data = Bytes(base, base + encoded.len)};
  raft_free(encoded.base);
  auto sealed_row = seal(encode_log_row(row));
  auto sealed_last = seal(bytes_of(log_id_json(log_id_of(row))));
  auto sealed_vote = seal(encode_vote(Vote{.term = 1, .node_id = 0, .committed = false}));
  if (!sealed_row || !sealed_last || !sealed_vote) {
    errmsg = "Failed to encrypt the bootstrap rows";
    return RAFT_IOERR;
  }
  const int rv = run_and_wait([&](MeshConnection& c) -> int {
    int status = 0;
    auto done = log_transaction(c, [&]() -> std::optional<std::string> {
      auto stmt = c.db.prepare("SELECT 1 FROM kv_store WHERE module_id = ?1 AND key >= 'raft_' AND key < 'raft`' LIMIT 1");
      if (!stmt) return db_error(std::move(stmt.error())).to_string();
      if (auto ok = stmt->bind_text(1, kSystemModule); !ok) return db_error(std::move(ok.error())).to_string();
      auto any = stmt->step();
      if (!any) return db_error(std::move(any.error())).to_string();
      if (*any) {
        status = RAFT_CANTBOOTSTRAP;
        return std::string("Raft state already exists");
      }
      const UnixSeconds at = now();
      const std::string first_key = raft_log_key(1);
      for (auto [name, sealed] : {std::pair<std::string_view, const Bytes*>{first_key, &*sealed_row},
                                  {kRaftLastLogKey, &*sealed_last}, {kRaftVoteKey, &*sealed_vote}}) {
        if (auto ok = put_sealed(c, name, *sealed, at); !ok) {
          return fmt::format("Failed to save {}: {}", name, db_error(std::move(ok.error())).to_string());
        }
      }
      return std::nullopt;
    });
    if (!done) {
      errmsg = done.error().to_string();
      return RAFT_IOERR;
    }
    if (*done) {
      errmsg = **done;
      return status != 0 ? status : RAFT_IOERR;
    }
    return 0;
  });
  if (rv == 0) {
    term_ = 1;
    next_index_ = 2;
  }
  return rv;
}

int LogStorage::load(LoadedLog& out, std::string& errmsg) {
  out = LoadedLog{};
  const int rv = run_and_wait([&](MeshConnection& c) -> int {
    const UnixSeconds at = now();
    auto vote_bytes = read_clear(c, options_.key, kRaftVoteKey, at);
    if (!vote_bytes) {
      errmsg = vote_bytes.error();
      return RAFT_IOERR;
    }
    if (*vote_bytes) {
      auto vote = decode_vote(**vote_bytes);
      if (!vote) {
        errmsg = fmt::format("Failed to deserialize vote: {}", vote.error());
        return RAFT_CORRUPT;
      }
      out.term = vote->term;
      out.voted_for = vote->node_id;
    }
    auto snapshot = read_snapshot(c, options_.key, at);
    if (!snapshot) {
      errmsg = snapshot.error();
      return RAFT_CORRUPT;
    }
    out.snapshot = *snapshot;
    auto purged = read_log_id(c, options_.key, kRaftLastPurgedKey, at);
    auto last = read_log_id(c, options_.key, kRaftLastLogKey, at);
    if (!purged || !last) {
      errmsg = !purged ? purged.error() : last.error();
      return RAFT_CORRUPT;
    }
    out.start_index = *purged ? (*purged)->index + 1 : 1;
    const std::uint64_t last_index = *last ? (*last)->index : 0;
    if (last_index < out.start_index) return 0;
    // Bounded by what is stored: a row is read before the array grows.
    std::vector<LogRow> rows;
    for (std::uint64_t i = out.start_index; i <= last_index; ++i) {
      auto row = read_row(c, options_.key, i, at);
      if (!row) {
        errmsg = row.error();
        return RAFT_CORRUPT;
      }
      if (!*row) {
        errmsg = fmt::format("The Raft log has a gap at {} (rows {} to {})", i, out.start_index, last_index);
        return RAFT_CORRUPT;
      }
      rows.push_back(std::move(**row));
    }
    out.entries = static_cast<raft_entry*>(raft_calloc(rows.size(), sizeof(raft_entry)));
    if (out.entries == nullptr) return RAFT_NOMEM;
    for (auto& row : rows) {
      raft_entry& entry = out.entries[out.n_entries];
      entry.term = row.term;
      entry.type = raft_type_of(row.kind);
      entry.batch = nullptr;
      entry.buf.len = row.data.size();
      entry.buf.base = raft_malloc(row.data.empty() ? 1 : row.data.size());
      if (entry.buf.base == nullptr) return RAFT_NOMEM;
      if (!row.data.empty()) std::memcpy(entry.buf.base, row.data.data(), row.data.size());
      ++out.n_entries;
    }
    return 0;
  });
  if (rv != 0) {
    free_loaded_log(out);
    return rv;
  }
  term_ = out.term;
  next_index_ = out.start_index + out.n_entries;
  return 0;
}

void LogStorage::snapshot_put(unsigned trailing, const raft_snapshot& snapshot, Done done) {
  // The engine puts one snapshot at a time, so the last sealer has queued its job
  // already; were it still sealing, waiting keeps the two in order.
  if (sealer_.joinable()) sealer_.join();
  if (failed()) {
    post_done(std::move(done), RAFT_IOERR);
    return;
  }
  SnapshotMeta meta{.index = snapshot.index, .term = snapshot.term,
                    .configuration_index = snapshot.configuration_index, .servers = {}};
  for (unsigned i = 0; i < snapshot.configuration.n; ++i) {
    const raft_server& server = snapshot.configuration.servers[i];
    meta.servers.push_back({.id = server.id, .address = server.address == nullptr ? "" : server.address,
                            .role = server.role});
  }
  std::vector<std::span<const std::uint8_t>> parts;
  for (unsigned i = 0; i < snapshot.n_bufs; ++i) {
    const auto* base = static_cast<const std::uint8_t*>(snapshot.bufs[i].base);
    if (base != nullptr) parts.emplace_back(base, snapshot.bufs[i].len);
  }
  // Megabytes to pack and encrypt: the caller's thread (the Raft loop) would stall on
  // them. An installed snapshot is sealed there, so it is packed only when it must be.
  auto sealed = [this, parts = std::move(parts), meta = std::move(meta)](bool pack)
      -> std::optional<std::pair<Bytes, Bytes>> {
    auto sealed_meta = seal(bytes_of(snapshot_meta_json(meta)));
    if (!sealed_meta) return std::nullopt;
    Bytes joined;
    if (parts.size() != 1) {
      for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    }
    const std::span<const std::uint8_t> data = parts.size() == 1 ? parts.front() : std::span<const std::uint8_t>(joined);
    std::optional<Bytes> packed;
    if (!stored_form(data, pack, packed)) return std::nullopt;
    auto sealed_data = seal(packed ? std::span<const std::uint8_t>(*packed) : data);
    if (!sealed_data) return std::nullopt;
    return std::pair{std::move(*sealed_data), std::move(*sealed_meta)};
  };
  if (trailing == 0) {
    // An installed snapshot replaces the log: it keeps its place among the jobs.
    auto both = sealed(false);
    if (!both) {
      post_done(std::move(done), fail_stop("snapshot_put", "Failed to encrypt the snapshot"));
      return;
    }
    enqueue(snapshot_job(0, snapshot.index, snapshot.term, std::move(both->first), std::move(both->second),
                         std::move(done)));
    next_index_ = snapshot.index + 1;
    return;
  }
  auto task = std::make_shared<std::function<void()>>(
      [this, trailing, index = snapshot.index, term = snapshot.term, sealed = std::move(sealed),
       done = std::move(done)]() mutable {
        try {
          auto both = sealed(true);
          if (!both) {
            post_done(std::move(done), fail_stop("snapshot_put", "Failed to encrypt the snapshot"));
            return;
          }
          enqueue(snapshot_job(trailing, index, term, std::move(both->first), std::move(both->second), std::move(done)));
        } catch (const std::exception& e) {
          post_done(std::move(done),
                    fail_stop("snapshot_put", fmt::format("Failed to encrypt the snapshot: {}", e.what())));
        }
      });
  try {
    sealer_ = std::thread([task] {
      pthread_setname_np(pthread_self(), "kyr-raft-seal");
      (*task)();
    });
  } catch (const std::system_error&) {
    (*task)();  // no thread to be had: sealed here, as before
  }
}

LogStorage::WorkJob LogStorage::snapshot_job(unsigned trailing, raft_index index, raft_term term, Bytes sealed_data,
                                             Bytes sealed_meta, Done done) {
  auto work = [this, trailing, index, term, sealed_data = std::move(sealed_data),
               sealed_meta = std::move(sealed_meta)](MeshConnection& c) -> int {
    if (failed()) return RAFT_IOERR;
    const UnixSeconds at = now();
    auto done = log_transaction(c, [&]() -> std::optional<std::string> {
      if (auto ok = put_sealed(c, kRaftCurrentSnapshotKey, sealed_data, at); !ok) {
        return fmt::format("Failed to save {}: {}", kRaftCurrentSnapshotKey, db_error(std::move(ok.error())).to_string());
      }
      if (auto ok = put_sealed(c, kRaftSnapshotMetaKey, sealed_meta, at); !ok) {
        return fmt::format("Failed to save {}: {}", kRaftSnapshotMetaKey, db_error(std::move(ok.error())).to_string());
      }
      // A taken snapshot leaves its purge to the slices after it (purge_slice).
      if (trailing != 0) return std::nullopt;
      // An installed snapshot replaces the whole log.
      auto purged = read_log_id(c, options_.key, kRaftLastPurgedKey, at);
      if (!purged) return purged.error();
      const std::uint64_t first = *purged ? (*purged)->index + 1 : 1;
      auto last = read_log_id(c, options_.key, kRaftLastLogKey, at);
      if (!last) return last.error();
      const std::uint64_t last_index = *last ? (*last)->index : 0;
      if (first <= last_index) {
        if (auto failed = purge_log_rows(c, first, last_index)) return failed;
      }
      if (auto failed = delete_log_rows_from(c, std::max(first, last_index + 1))) return failed;
      const std::optional<LogId> purge_point = LogId{.leader_id = {.term = term, .node_id = 0}, .index = index};
      auto sealed = seal(bytes_of(log_id_json(purge_point)));
      if (!sealed) return std::string("Failed to encrypt last_log_id");
      if (auto ok = put_sealed(c, kRaftLastLogKey, *sealed, at); !ok) {
        return fmt::format("Failed to save last_log_id: {}", db_error(std::move(ok.error())).to_string());
      }
      auto sealed_purged = seal(bytes_of(log_id_json(purge_point)));
      if (!sealed_purged) return std::string("Failed to encrypt last_purged_log_id");
      if (auto ok = put_sealed(c, kRaftLastPurgedKey, *sealed_purged, at); !ok) {
        return fmt::format("Failed to save last_purged_log_id: {}", db_error(std::move(ok.error())).to_string());
      }
      return std::nullopt;
    });
    if (!done || *done) {
      KYR_LOG_ERROR(kLogStorageTarget, "Failed to store the Raft snapshot",
                    {{"index", index}, {"error", done ? **done : done.error().to_string()}});
      return fail_stop("snapshot_put", done ? **done : done.error().to_string());
    }
    if (trailing == 0) {
      purge_upto_.reset();
    } else if (index > trailing) {
      // The rows behind the trailing ones go in slices between later appends.
      purge_upto_ = std::max<std::uint64_t>(purge_upto_.value_or(0), index - trailing);
    }
    return 0;
  };
  // A taken snapshot is megabytes: synced while the connection holds the state
  // machine's next commit back, it would stall every request behind it.
  return WorkJob{.work = std::move(work), .done = std::move(done), .sync_off_connection = trailing != 0};
}

void LogStorage::snapshot_get(SnapshotDone done) {
  auto work = [this, done = std::move(done)](MeshConnection& c) mutable -> int {
    auto snapshot = read_snapshot(c, options_.key, now());
    raft_snapshot* got = nullptr;
    int status = 0;
    if (!snapshot) {
      KYR_LOG_ERROR(kLogStorageTarget, "Failed to read the Raft snapshot", {{"error", snapshot.error()}});
      status = RAFT_IOERR;
    } else if (*snapshot == nullptr) {
      status = RAFT_NOTFOUND;
    } else {
      got = *snapshot;
    }
    boost::asio::post(loop_, [done = std::move(done), got, status] { done(got, status); });
    return status;
  };
  enqueue(WorkJob{.work = std::move(work), .done = nullptr});
}

}  // namespace kyr::core::mesh
