#pragma once
// The files of a directory module that are watched, and the watcher that turns their
// changes into debounced batches for the module's reload task.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "core/tarn/manifest.hpp"
#include "host/deploy/deploy_errors.hpp"

namespace kyr::host {

inline constexpr std::string_view kWatcherLogTarget = "kyr_host::dev_mode::watcher";

// kyr.tarn, then bin/<path> of every artifact, then <path> of every asset; joined as
// written (an absolute part stands for itself), neither checked nor de-duplicated.
[[nodiscard]] std::vector<std::filesystem::path> build_watch_set(const std::filesystem::path& directory,
                                                                 const core::tarn::TarnManifest& manifest);

// One released batch: the changed paths, or the notifier's error texts.
struct FileChangeBatch {
  struct Events {
    std::vector<std::filesystem::path> paths;
  };
  struct Errors {
    std::vector<std::string> errors;
  };
  std::variant<Events, Errors> content;
};

class InotifyHub;
struct WatcherState;

// Watches single paths through the host's one inotify instance: a file by its parent
// directory and its name (so a save by rename, which replaces the watched inode, still
// counts), a directory with its direct entries. A path is released once it has been
// quiet for the debounce duration, checked every quarter of it (10 ms for a debounce of
// 0). A lost-events overflow of the kernel queue reports every watched path. A watched
// directory that is removed, moved or replaced is watched again once its path exists
// again (logged when lost and when restored), and its watched paths count as changed.
class FileWatcher {
 public:
  // Watch "Failed to create debouncer: {}" when the inotify instance or the release
  // thread cannot be created.
  static core::ResultOf<FileWatcher, HotReloadError> create(std::chrono::nanoseconds debounce);

  FileWatcher(FileWatcher&&) noexcept;
  FileWatcher& operator=(FileWatcher&&) noexcept;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops the release thread and forgets the watched paths; queued batches are lost.
  ~FileWatcher();

  // InvalidPath "File does not exist: {}" when the path cannot be stat'ed (links
  // followed); Watch "Failed to watch {}: {}" when the kernel refuses.
  core::ResultOf<void, HotReloadError> watch(const std::filesystem::path& path);

  // Never blocks. Nothing queued: none. A batch of events: its paths (possibly empty);
  // of errors: Watch "File watch errors: [...]". After the notifier has gone: Channel
  // "Failed to receive event: receiving on a closed channel".
  [[nodiscard]] std::optional<core::ResultOf<std::vector<std::filesystem::path>, HotReloadError>> poll_changes();

  [[nodiscard]] std::chrono::nanoseconds debounce() const { return debounce_; }

  // Called from the release thread after each batch it queues (outside the watcher's
  // lock), so that a poller can wake early; it must not block. Empty: none.
  void set_batch_callback(std::function<void()> callback);

  // For tests: queue a batch as the notifier would, or end the notifier.
  void inject_for_test(FileChangeBatch batch);
  void close_for_test();

 private:
  FileWatcher(std::shared_ptr<InotifyHub> hub, std::shared_ptr<WatcherState> state, std::chrono::nanoseconds debounce);
  void stop();

  std::shared_ptr<InotifyHub> hub_;
  std::shared_ptr<WatcherState> state_;
  std::chrono::nanoseconds debounce_{};
};

}  // namespace kyr::host
