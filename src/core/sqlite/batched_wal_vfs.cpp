#include "core/sqlite/batched_wal_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kyr::core::sqlite {

namespace {

// Past this many bytes held, frames go to the file first. The unix VFS takes writes of
// up to 128 KiB only (SQLite's own are a page at most), so this stays below.
constexpr sqlite3_int64 kMaxPending = sqlite3_int64{64} * 1024;
// A WAL frame header; its bytes 4-7 (the database size after a commit) are non-zero
// only in a commit frame. No other write to a WAL file has this length.
constexpr int kFrameHeader = 24;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

struct alignas(8) File {
  sqlite3_file head;  // first: what SQLite holds
  sqlite3_file* real;
  unsigned char* pending;
  sqlite3_int64 pending_at;
  sqlite3_int64 pending_len;
  // A deferred write that failed where no error could be returned: the next call that
  // can return one does.
  int failed;
  bool wal;
  // The last write was a commit frame's header: the page after it ends the commit.
  bool commit_open;
  // A database file and its WAL, each the other's while both are open: the index's locks
  // and barriers are the database file's, and what the WAL holds goes out before them.
  File* peer;
};

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

int take_failure(File* f) {
  const int rc = f->failed;
  f->failed = SQLITE_OK;
  return rc;
}

int flush(File* f) {
  if (f->pending_len == 0) return SQLITE_OK;
  const int rc =
      f->real->pMethods->xWrite(f->real, f->pending, static_cast<int>(f->pending_len), f->pending_at);
  f->pending_len = 0;
  return rc;
}

// Flushes where the caller's own call returns no error of it.
void flush_quietly(File* f) {
  if (const int rc = flush(f); rc != SQLITE_OK && f->failed == SQLITE_OK) f->failed = rc;
}

// An earlier deferred failure, reported once; what was held with it is dropped.
int report_failure(File* f) {
  const int rc = take_failure(f);
  if (rc != SQLITE_OK) f->pending_len = 0;
  return rc;
}

// Flushes before a call that reads or changes the file, with any earlier failure.
int settle(File* f) {
  if (!f->wal) return SQLITE_OK;
  if (const int rc = report_failure(f); rc != SQLITE_OK) return rc;
  return flush(f);
}

// The buffer, made on first use; it never holds more than kMaxPending.
bool has_buffer(File* f) {
  if (f->pending == nullptr) f->pending = static_cast<unsigned char*>(sqlite3_malloc64(kMaxPending));
  return f->pending != nullptr;
}

bool commit_header(const void* data, int amount) {
  if (amount != kFrameHeader) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int x_close(sqlite3_file* file) {
  File* f = of(file);
  if (f->peer != nullptr) {
    f->peer->peer = nullptr;
    f->peer = nullptr;
  }
  int rc = settle(f);
  const int closed = f->real->pMethods->xClose(f->real);
  if (rc == SQLITE_OK) rc = closed;
  sqlite3_free(f->pending);
  f->pending = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (!f->wal) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  if (const int rc = report_failure(f); rc != SQLITE_OK) return rc;
  const bool follows = f->pending_len > 0 && offset == f->pending_at + f->pending_len;
  if (f->pending_len > 0 && (!follows || f->pending_len + amount > kMaxPending)) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (amount > kMaxPending || !has_buffer(f)) {
    f->commit_open = false;
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  if (f->pending_len == 0) f->pending_at = offset;
  std::memcpy(f->pending + f->pending_len, data, static_cast<std::size_t>(amount));
  f->pending_len += amount;
  if (f->commit_open && amount != kFrameHeader) {
    // The commit is whole: it reaches the file, with its error, before SQLite goes on
    // to publish it.
    f->commit_open = false;
    return flush(f);
  }
  f->commit_open = commit_header(data, amount);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = of(file);
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = of(file);
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = of(file);
  if (const int rc = settle(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return of(file)->real->pMethods->xLock(of(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) { return of(file)->real->pMethods->xUnlock(of(file)->real, level); }
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return of(file)->real->pMethods->xCheckReservedLock(of(file)->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  File* f = of(file);
  if (f->wal) flush_quietly(f);
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* file) { return of(file)->real->pMethods->xSectorSize(of(file)->real); }
int x_device_characteristics(sqlite3_file* file) {
  return of(file)->real->pMethods->xDeviceCharacteristics(of(file)->real);
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return of(file)->real->pMethods->xShmMap(of(file)->real, region, size, extend, out);
}
// Before the index changes hands or is published: a writer ending its transaction
// (after a rollback its frames are past the end and harmless, but must not land later,
// over frames another connection has since committed there) or publishing a commit.
void flush_peer(File* f) {
  if (f->peer != nullptr && f->peer->wal) flush_quietly(f->peer);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  flush_peer(of(file));
  return of(file)->real->pMethods->xShmLock(of(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  flush_peer(of(file));
  of(file)->real->pMethods->xShmBarrier(of(file)->real);
}
int x_shm_unmap(sqlite3_file* file, int remove) {
  return of(file)->real->pMethods->xShmUnmap(of(file)->real, remove);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = of(file);
  if (f->wal) flush_quietly(f);
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return of(file)->real->pMethods->xUnfetch(of(file)->real, offset, p);
}

// One table per version of the base's files, so that SQLite never calls what the base
// does not have.
sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

bool ours(const sqlite3_file* file) {
  return file->pMethods == &kMethods[0] || file->pMethods == &kMethods[1] || file->pMethods == &kMethods[2];
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = of(file);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  const sqlite3_io_methods* real = f->real->pMethods;
  if (real == nullptr) {
    f->head.pMethods = nullptr;
    return rc;
  }
  const int version = real->iVersion < 1 ? 1 : (real->iVersion > 3 ? 3 : real->iVersion);
  f->head.pMethods = &kMethods[version - 1];
  if (f->wal && rc == SQLITE_OK && name != nullptr) {
    // The database file of the same connection; ours only if opened through this VFS.
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && ours(db)) {
      File* main = of(db);
      if (main->peer != nullptr) main->peer->peer = nullptr;
      main->peer = f;
      f->peer = main;
    }
  }
  return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_base->xDlSym(g_base, handle, symbol); }
void x_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr fn) {
  return g_base->xSetSystemCall(g_base, name, fn);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) { return g_base->xGetSystemCall(g_base, name); }
const char* x_next_system_call(sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); }

bool install() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // Only over real files: a test's in-memory VFS keeps its own writes.
  if (base == nullptr || base->zName == nullptr || std::string_view(base->zName).substr(0, 4) != "unix") return false;
  g_base = base;
  g_vfs.iVersion = base->iVersion < 3 ? base->iVersion : 3;
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
  g_vfs.mxPathname = base->mxPathname;
  g_vfs.zName = kBatchedWalVfsName;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  if (g_vfs.iVersion >= 3) {
    g_vfs.xSetSystemCall = x_set_system_call;
    g_vfs.xGetSystemCall = x_get_system_call;
    g_vfs.xNextSystemCall = x_next_system_call;
  }
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace

void install_batched_wal_vfs() {
  static const bool installed = install();
  (void)installed;
}

}  // namespace kyr::core::sqlite
