#include "host/deploy/file_watcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/log/log.hpp"

namespace kyr::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<fs::path> build_watch_set(const fs::path& directory, const core::tarn::TarnManifest& manifest) {
  std::vector<fs::path> paths;
  paths.push_back(directory / "kyr.tarn");
  for (const auto& [name, artifact] : manifest.artifacts) paths.push_back(directory / "bin" / artifact.path);
  if (manifest.assets) {
    for (const auto& [name, asset] : *manifest.assets) paths.push_back(directory / asset.path);
  }
  return paths;
}

struct WatcherState {
  struct Pending {
    std::uint64_t order = 0;
    Clock::time_point last;
  };

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool closed = false;
  std::chrono::nanoseconds debounce{};
  std::chrono::nanoseconds period{};
  std::set<fs::path> roots;
  std::set<fs::path> directory_roots;
  // Directories this watcher holds a kernel watch on, one entry per watch() call.
  std::vector<fs::path> held_dirs;
  std::map<fs::path, Pending> pending;
  std::uint64_t next_order = 0;
  std::vector<std::string> pending_errors;
  std::deque<FileChangeBatch> queue;
  std::function<void()> on_batch;
  std::thread releaser;

  // Caller holds `mutex`.
  void note(const fs::path& path, Clock::time_point now) {
    auto [it, inserted] = pending.try_emplace(path);
    if (inserted) it->second.order = next_order++;
    it->second.last = now;
  }

  void release_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, period);
      if (stopping) break;
      const auto now = Clock::now();
      std::vector<std::pair<std::uint64_t, fs::path>> due;
      for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->second.last >= debounce) {
          due.emplace_back(it->second.order, it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      bool queued = false;
      if (!due.empty()) {
        queued = true;
        std::ranges::sort(due);
        FileChangeBatch::Events events;
        for (auto& [order, path] : due) events.paths.push_back(std::move(path));
        queue.push_back(FileChangeBatch{std::move(events)});
      }
      if (!pending_errors.empty()) {
        queued = true;
        queue.push_back(FileChangeBatch{FileChangeBatch::Errors{std::exchange(pending_errors, {})}});
      }
      if (queued && on_batch) {
        auto callback = on_batch;
        lock.unlock();
        callback();
        lock.lock();
      }
    }
  }
};

// Whether `path` is `root` or lies under it, compared component by component.
bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The host's one inotify instance: a kernel watch per directory, shared by every
// watcher that watches something in it, and a reader thread that hands each event to
// the watchers whose paths it names. A directory that is removed, moved away or
// replaced loses its kernel watch; it is watched again as soon as its path exists once
// more (checked when an entry appears in a watched directory, and every retry period),
// and what it holds then counts as changed.
class InotifyHub {
 public:
  static constexpr auto kRetryPeriod = std::chrono::milliseconds(200);

  static core::ResultOf<std::shared_ptr<InotifyHub>, std::string> instance() {
    static std::mutex mutex;
    static std::weak_ptr<InotifyHub> current;
    std::lock_guard lock(mutex);
    if (auto hub = current.lock()) return hub;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return core::fail(std::error_code(errno, std::system_category()).message());
    const int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0) {
      const int err = errno;
      ::close(fd);
      return core::fail(std::error_code(err, std::system_category()).message());
    }
    auto hub = std::shared_ptr<InotifyHub>(new InotifyHub(fd, stop_fd));
    try {
      hub->reader_ = std::thread([raw = hub.get()] { raw->read_loop(); });
    } catch (const std::system_error& e) {
      return core::fail(std::string(e.what()));
    }
    current = hub;
    return hub;
  }

  ~InotifyHub() {
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(stop_fd_);
  }

  void attach(const std::shared_ptr<WatcherState>& state) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(state);
  }

  void detach(const std::shared_ptr<WatcherState>& state) {
    std::vector<fs::path> held;
    {
      std::lock_guard state_lock(state->mutex);
      held = std::move(state->held_dirs);
    }
    std::lock_guard lock(mutex_);
    std::erase(watchers_, state);
    for (const auto& dir : held) release_dir(dir);
  }

  // Adds a kernel watch on `dir` (or a reference to the existing one).
  std::optional<std::string> hold_dir(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    if (auto it = dirs_.find(dir); it != dirs_.end()) {
      ++it->second.refs;
      return std::nullopt;
    }
    const int wd = add_watch(dir);
    if (wd < 0) return std::error_code(errno, std::system_category()).message();
    dirs_[dir] = Dir{1, wd};
    paths_[wd] = dir;
    return std::nullopt;
  }

 private:
  struct Dir {
    std::size_t refs = 0;
    int wd = -1;  // -1: the watch was lost and is tried again
  };

  InotifyHub(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  int add_watch(const fs::path& dir) const {
    constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                    IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return inotify_add_watch(fd_, dir.c_str(), kMask);
  }

  // Caller holds mutex_.
  void release_dir(const fs::path& dir) {
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return;
    if (--it->second.refs > 0) return;
    if (it->second.wd >= 0) {
      (void)inotify_rm_watch(fd_, it->second.wd);
      paths_.erase(it->second.wd);
    } else {
      --lost_;
    }
    dirs_.erase(it);
  }

  // Every watched path in `dir` (or `dir` itself) may have changed. Caller holds mutex_.
  void note_dir(const fs::path& dir, Clock::time_point now) {
    for (const auto& state : watchers_) {
      std::lock_guard state_lock(state->mutex);
      for (const auto& root : state->roots) {
        if (root == dir || root.parent_path() == dir) state->note(root, now);
      }
    }
  }

  // `dir` is gone from its path, and so is every watched directory under it: a watch
  // that moved away with its directory would report another place. Caller holds mutex_.
  void lose(const fs::path& dir, bool kernel_still_watches, Clock::time_point now) {
    for (auto& [path, entry] : dirs_) {
      if (entry.wd < 0 || !within(dir, path)) continue;
      if (kernel_still_watches || path != dir) (void)inotify_rm_watch(fd_, entry.wd);
      paths_.erase(entry.wd);
      entry.wd = -1;
      ++lost_;
      KYR_LOG_WARN(kWatcherLogTarget,
                   fmt::format("File watch lost for {}: watching it again when it is back", path.string()));
      note_dir(path, now);
    }
  }

  // Watches every lost directory whose path exists again. Caller holds mutex_.
  void restore(Clock::time_point now) {
    if (lost_ == 0) return;
    for (auto& [path, entry] : dirs_) {
      if (entry.wd >= 0) continue;
      const int wd = add_watch(path);
      if (wd < 0) continue;
      entry.wd = wd;
      paths_[wd] = path;
      --lost_;
      KYR_LOG_INFO(kWatcherLogTarget, fmt::format("File watch restored for {}", path.string()));
      note_dir(path, now);
    }
  }

  // After lost events: a directory may have been replaced or removed meanwhile without
  // its events reaching us. Caller holds mutex_.
  void recheck_all(Clock::time_point now) {
    std::vector<fs::path> gone;
    for (auto& [path, entry] : dirs_) {
      if (entry.wd < 0) continue;
      const int wd = add_watch(path);
      if (wd < 0) {
        gone.push_back(path);
        continue;
      }
      if (wd == entry.wd) continue;
      // Another directory now stands at the path.
      (void)inotify_rm_watch(fd_, entry.wd);
      paths_.erase(entry.wd);
      entry.wd = wd;
      paths_[wd] = path;
    }
    for (const auto& path : gone) lose(path, true, now);
    restore(now);
  }

  void dispatch(const inotify_event& event, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      KYR_LOG_WARN(kWatcherLogTarget, "File watch events were lost: every watched file counts as changed");
      recheck_all(now);
      for (const auto& state : watchers_) {
        std::lock_guard state_lock(state->mutex);
        for (const auto& root : state->roots) state->note(root, now);
      }
      return;
    }
    auto it = paths_.find(event.wd);
    if (it == paths_.end()) return;
    const fs::path dir = it->second;
    if ((event.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
      lose(dir, (event.mask & IN_IGNORED) == 0, now);
      restore(now);
      return;
    }
    const std::size_t name_len = event.len > 0 ? ::strnlen(event.name, event.len) : 0;
    const fs::path full = name_len > 0 ? dir / std::string(event.name, name_len) : dir;
    for (const auto& state : watchers_) {
      std::lock_guard state_lock(state->mutex);
      if (state->roots.contains(full) || state->directory_roots.contains(dir)) state->note(full, now);
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) restore(now);
  }

  void read_loop() {
    alignas(inotify_event) std::array<char, 16384> buffer{};
    while (true) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (lost_ > 0) timeout = static_cast<int>(kRetryPeriod.count());
      }
      std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail_all(std::error_code(errno, std::system_category()).message());
        return;
      }
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        restore(Clock::now());
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        fail_all(std::error_code(errno, std::system_category()).message());
        return;
      }
      const auto now = Clock::now();
      std::size_t offset = 0;
      const auto total = static_cast<std::size_t>(n);
      // The kernel writes whole records; still, never read past what it wrote.
      while (offset + sizeof(inotify_event) <= total) {
        inotify_event header{};
        std::memcpy(&header, buffer.data() + offset, sizeof header);
        const std::size_t record = sizeof(inotify_event) + header.len;
        if (offset + record > total) break;
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        dispatch(*event, now);
        offset += record;
      }
    }
  }

  // The reader has stopped: every watcher's channel is closed.
  void fail_all(const std::string& text) {
    KYR_LOG_WARN(kWatcherLogTarget, fmt::format("File watcher stopped: {}", text));
    std::lock_guard lock(mutex_);
    for (const auto& state : watchers_) {
      std::lock_guard state_lock(state->mutex);
      state->closed = true;
    }
  }

  int fd_;
  int stop_fd_;
  std::thread reader_;
  std::mutex mutex_;
  std::map<fs::path, Dir> dirs_;
  std::map<int, fs::path> paths_;  // kernel watch -> directory
  std::size_t lost_ = 0;           // directories of dirs_ without a kernel watch
  std::vector<std::shared_ptr<WatcherState>> watchers_;
};

core::ResultOf<FileWatcher, HotReloadError> FileWatcher::create(std::chrono::nanoseconds debounce) {
  auto hub = InotifyHub::instance();
  if (!hub) return core::fail(HotReloadError::watch(fmt::format("Failed to create debouncer: {}", hub.error())));
  auto state = std::make_shared<WatcherState>();
  state->debounce = debounce;
  // A zero debounce would make the release thread spin.
  state->period = debounce.count() > 0 ? debounce / 4 : std::chrono::milliseconds(10);
  if (state->period.count() == 0) state->period = std::chrono::nanoseconds(1);
  try {
    state->releaser = std::thread([raw = state.get()] { raw->release_loop(); });
  } catch (const std::system_error& e) {
    return core::fail(HotReloadError::watch(fmt::format("Failed to create debouncer: {}", e.what())));
  }
  (*hub)->attach(state);
  return FileWatcher(std::move(*hub), std::move(state), debounce);
}

FileWatcher::FileWatcher(std::shared_ptr<InotifyHub> hub, std::shared_ptr<WatcherState> state,
                         std::chrono::nanoseconds debounce)
    : hub_(std::move(hub)), state_(std::move(state)), debounce_(debounce) {}

FileWatcher::FileWatcher(FileWatcher&& other) noexcept = default;

FileWatcher& FileWatcher::operator=(FileWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    hub_ = std::move(other.hub_);
    state_ = std::move(other.state_);
    debounce_ = other.debounce_;
  }
  return *this;
}

FileWatcher::~FileWatcher() { stop(); }

void FileWatcher::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->releaser.joinable()) state_->releaser.join();
  if (hub_) hub_->detach(state_);
  state_.reset();
  hub_.reset();
}

core::ResultOf<void, HotReloadError> FileWatcher::watch(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return core::fail(HotReloadError::invalid_path(fmt::format("File does not exist: {}", path.string())));
  }
  auto absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const bool is_dir = fs::is_directory(status);
  const fs::path dir = is_dir ? absolute : absolute.parent_path();
  if (auto refused = hub_->hold_dir(dir)) {
    return core::fail(HotReloadError::watch(fmt::format("Failed to watch {}: {}", path.string(), *refused)));
  }
  std::lock_guard lock(state_->mutex);
  state_->held_dirs.push_back(dir);
  state_->roots.insert(absolute);
  if (is_dir) state_->directory_roots.insert(absolute);
  return {};
}

std::optional<core::ResultOf<std::vector<fs::path>, HotReloadError>> FileWatcher::poll_changes() {
  std::optional<FileChangeBatch> batch;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      batch = std::move(state_->queue.front());
      state_->queue.pop_front();
    } else if (state_->closed) {
      return core::fail(HotReloadError::channel("Failed to receive event: receiving on a closed channel"));
    }
  }
  if (!batch) return std::nullopt;
  if (auto* events = std::get_if<FileChangeBatch::Events>(&batch->content)) return std::move(events->paths);
  const auto& errors = std::get<FileChangeBatch::Errors>(batch->content).errors;
  std::string listing = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) listing += ", ";
    listing += errors[i];
  }
  listing += "]";
  return core::fail(HotReloadError::watch(fmt::format("File watch errors: {}", listing)));
}

void FileWatcher::set_batch_callback(std::function<void()> callback) {
  std::lock_guard lock(state_->mutex);
  state_->on_batch = std::move(callback);
}

void FileWatcher::inject_for_test(FileChangeBatch batch) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(batch));
}

void FileWatcher::close_for_test() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

}  // namespace kyr::host
