#pragma once
// What went wrong with modules on this host that no runtime can tell: a start (load,
// initialisation) that failed after the module was registered, so that nothing runs
// it, and errors of a module that kept running (a failed development reload, a failed
// on-ready). Status reports read it beside the runtimes' own states; one entry per
// module id, bounded in number and length.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/types/module_id.hpp"

namespace kyr::host {

class ModuleFailures {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxErrorText = 1024;

  struct Entry {
    std::string error;
    std::chrono::system_clock::time_point at;
    // True when the module's start failed: no runtime serves it.
    bool start_failed = false;
  };

  // The start failed: the module stays registered, and reads FAILED with `error`.
  void start_failed(const core::ModuleId& id, std::string error);
  // An error of a module that goes on running as it was.
  void error(const core::ModuleId& id, std::string error);
  // A start succeeded: a start failure recorded before is over (other errors stay).
  void started(const core::ModuleId& id);
  // The module is gone (unregistered).
  void forget(const core::ModuleId& id);

  [[nodiscard]] std::optional<Entry> find(const core::ModuleId& id) const;

 private:
  void put(const core::ModuleId& id, std::string error, bool start_failed);

  mutable std::mutex mutex_;  // short sections only, never across a wait
  std::unordered_map<core::ModuleId, Entry> entries_;
};

}  // namespace kyr::host
