#pragma once
// An in-memory SQLite VFS that can lose power. Each file keeps the image it had at its
// last xSync; cut() drops every write made since, as a power cut would, and fails all
// I/O of the files open at that moment (their processes are gone). restart() then lets
// new connections in, which see the synced images only. Installed as the default VFS
// while installed, so code under test opens files as usual.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyr::core::testing {

class PowerCutVfs {
 public:
  // One for the process, never destroyed: a connection may still close after its test.
  static PowerCutVfs& instance() {
    static auto* vfs = new PowerCutVfs;
    return *vfs;
  }

  PowerCutVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    std::memset(&vfs_, 0, sizeof(vfs_));
    vfs_.iVersion = 1;
    vfs_.szOsFile = sizeof(File);
    vfs_.mxPathname = 512;
    vfs_.zName = "powercut";
    vfs_.pAppData = this;
    vfs_.xOpen = &x_open;
    vfs_.xDelete = &x_delete;
    vfs_.xAccess = &x_access;
    vfs_.xFullPathname = &x_full_pathname;
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return self(v)->base_->xDlOpen(self(v)->base_, n); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { self(v)->base_->xDlError(self(v)->base_, n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* s) { return self(v)->base_->xDlSym(self(v)->base_, h, s); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { self(v)->base_->xDlClose(self(v)->base_, h); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return self(v)->base_->xRandomness(self(v)->base_, n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return self(v)->base_->xSleep(self(v)->base_, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* t) { return self(v)->base_->xCurrentTime(self(v)->base_, t); };
    vfs_.xGetLastError = [](sqlite3_vfs*, int, char*) { return 0; };
  }
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  void install() { sqlite3_vfs_register(&vfs_, 1); }
  void uninstall() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }

  // Everything written since each file's last sync is gone; open files go dead.
  void cut() {
    std::lock_guard lock(mutex_);
    ++generation_;
    for (auto& [name, data] : files_) data->current = data->durable;
    for (auto& [name, region] : shm_) graveyard_.push_back(std::move(region));  // stale mappings stay valid
    shm_.clear();
    frozen_ = true;
    stale_open_.fetch_add(open_.exchange(0));
  }
  // Lets new connections open files again, once the dead ones are closed.
  bool restart(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (stale_open_.load() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    frozen_ = false;
    return true;
  }

 private:
  struct Data {
    std::vector<char> current;
    std::vector<char> durable;
  };
  struct Shm {
    std::vector<std::unique_ptr<char[]>> pages;
  };
  struct File {
    sqlite3_file base;
    PowerCutVfs* vfs;
    std::shared_ptr<Data>* data;
    std::string* name;
    int generation;
    bool delete_on_close;
  };

  static PowerCutVfs* self(sqlite3_vfs* v) { return static_cast<PowerCutVfs*>(v->pAppData); }
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  // True when the file was open before the last cut: its I/O fails.
  static bool dead(File* f) { return f->generation != f->vfs->generation_; }

  static int x_open(sqlite3_vfs* v, const char* name, sqlite3_file* out, int flags, int* out_flags) {
    auto* vfs = self(v);
    std::lock_guard lock(vfs->mutex_);
    std::memset(out, 0, sizeof(File));
    if (vfs->frozen_) return SQLITE_CANTOPEN;
    std::string path = name != nullptr ? name : "temp-" + std::to_string(vfs->temp_counter_++);
    auto it = vfs->files_.find(path);
    if (it == vfs->files_.end()) {
      if ((flags & SQLITE_OPEN_CREATE) == 0) return SQLITE_CANTOPEN;
      it = vfs->files_.emplace(path, std::make_shared<Data>()).first;
    }
    auto* f = file(out);
    f->vfs = vfs;
    f->data = new std::shared_ptr<Data>(it->second);
    f->name = new std::string(path);
    f->generation = vfs->generation_;
    f->delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
    f->base.pMethods = &kMethods;
    vfs->open_.fetch_add(1);
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  }

  static int x_close(sqlite3_file* sf) {
    auto* f = file(sf);
    {
      std::lock_guard lock(f->vfs->mutex_);
      if (!dead(f) && f->delete_on_close) f->vfs->files_.erase(*f->name);
      if (dead(f)) {
        f->vfs->stale_open_.fetch_sub(1);
      } else {
        f->vfs->open_.fetch_sub(1);
      }
    }
    delete f->data;
    delete f->name;
    return SQLITE_OK;
  }

  static int x_read(sqlite3_file* sf, void* buf, int amount, sqlite3_int64 offset) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    if (dead(f)) return SQLITE_IOERR_READ;
    const auto& bytes = (*f->data)->current;
    const auto off = static_cast<std::size_t>(offset);
    const auto n = static_cast<std::size_t>(amount);
    const std::size_t have = off < bytes.size() ? std::min(n, bytes.size() - off) : 0;
    if (have > 0) std::memcpy(buf, bytes.data() + off, have);
    if (have < n) {
      std::memset(static_cast<char*>(buf) + have, 0, n - have);
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
  }

  static int x_write(sqlite3_file* sf, const void* buf, int amount, sqlite3_int64 offset) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    if (dead(f)) return SQLITE_IOERR_WRITE;
    auto& bytes = (*f->data)->current;
    const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(amount);
    if (bytes.size() < end) bytes.resize(end);
    std::memcpy(bytes.data() + offset, buf, static_cast<std::size_t>(amount));
    return SQLITE_OK;
  }

  static int x_truncate(sqlite3_file* sf, sqlite3_int64 size) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    if (dead(f)) return SQLITE_IOERR_TRUNCATE;
    (*f->data)->current.resize(static_cast<std::size_t>(size));
    return SQLITE_OK;
  }

  static int x_sync(sqlite3_file* sf, int) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    if (dead(f)) return SQLITE_IOERR_FSYNC;
    (*f->data)->durable = (*f->data)->current;
    return SQLITE_OK;
  }

  static int x_file_size(sqlite3_file* sf, sqlite3_int64* size) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    if (dead(f)) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>((*f->data)->current.size());
    return SQLITE_OK;
  }

  static int x_shm_map(sqlite3_file* sf, int page, int page_size, int extend, void volatile** out) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    *out = nullptr;
    if (dead(f)) return SQLITE_IOERR_SHMMAP;
    auto& region = f->vfs->shm_[*f->name];
    const auto index = static_cast<std::size_t>(page);
    if (region.pages.size() <= index) {
      if (extend == 0) return SQLITE_OK;
      while (region.pages.size() <= index) {
        region.pages.push_back(std::make_unique<char[]>(static_cast<std::size_t>(page_size)));
        std::memset(region.pages.back().get(), 0, static_cast<std::size_t>(page_size));
      }
    }
    *out = region.pages[index].get();
    return SQLITE_OK;
  }

  static int x_shm_unmap(sqlite3_file* sf, int delete_flag) {
    auto* f = file(sf);
    std::lock_guard lock(f->vfs->mutex_);
    if (!dead(f) && delete_flag != 0) {
      auto it = f->vfs->shm_.find(*f->name);
      if (it != f->vfs->shm_.end()) {
        f->vfs->graveyard_.push_back(std::move(it->second));
        f->vfs->shm_.erase(it);
      }
    }
    return SQLITE_OK;
  }

  static int x_delete(sqlite3_vfs* v, const char* name, int) {
    auto* vfs = self(v);
    std::lock_guard lock(vfs->mutex_);
    // A dead connection's clean-up must not reach the files the next one will see.
    if (vfs->frozen_ || vfs->stale_open_.load() > 0) return SQLITE_IOERR_DELETE;
    vfs->files_.erase(name);
    return SQLITE_OK;
  }

  static int x_access(sqlite3_vfs* v, const char* name, int, int* out) {
    auto* vfs = self(v);
    std::lock_guard lock(vfs->mutex_);
    *out = vfs->files_.contains(name) ? 1 : 0;
    return SQLITE_OK;
  }

  static int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    sqlite3_snprintf(size, out, "%s", name);
    return SQLITE_OK;
  }

  static constexpr sqlite3_io_methods kMethods = {
      2,
      &x_close,
      &x_read,
      &x_write,
      &x_truncate,
      &x_sync,
      &x_file_size,
      [](sqlite3_file*, int) { return SQLITE_OK; },                       // xLock
      [](sqlite3_file*, int) { return SQLITE_OK; },                       // xUnlock
      [](sqlite3_file*, int* out) { *out = 0; return SQLITE_OK; },        // xCheckReservedLock
      [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },          // xFileControl
      [](sqlite3_file*) { return 512; },                                  // xSectorSize
      [](sqlite3_file*) { return 0; },                                    // xDeviceCharacteristics
      &x_shm_map,
      [](sqlite3_file*, int, int, int) { return SQLITE_OK; },             // xShmLock
      [](sqlite3_file*) {},                                               // xShmBarrier
      &x_shm_unmap,
      nullptr,
      nullptr,
  };

 private:
  sqlite3_vfs vfs_;
  sqlite3_vfs* base_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Data>> files_;
  std::map<std::string, Shm> shm_;
  std::vector<Shm> graveyard_;
  int generation_ = 0;
  int temp_counter_ = 0;
  bool frozen_ = false;
  std::atomic<int> stale_open_{0};  // files open at a cut and not closed yet
  std::atomic<int> open_{0};        // files opened since the last cut
};

}  // namespace kyr::core::testing
