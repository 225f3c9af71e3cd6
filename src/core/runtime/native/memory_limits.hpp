#pragma once
// Per-module memory limit (a cgroup v2 directory where the host may create one, else a
// report of the host's resident memory) and the scoped key/value store with the module's limits.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/services/scoped_kv.hpp"

namespace kyr::core::runtime::native {

inline constexpr std::uint64_t kDefaultModuleMemoryLimit = 104'857'600;
inline constexpr std::string_view kDefaultCgroupRoot = "/sys/fs/cgroup";

// Removes its directory (non-recursively, errors ignored) when destroyed; move-only.
class ModuleMemoryLimit {
 public:
  ModuleMemoryLimit(std::filesystem::path cgroup_path, std::uint64_t limit_bytes)
      : cgroup_path_(std::move(cgroup_path)), limit_bytes_(limit_bytes) {}
  ModuleMemoryLimit(ModuleMemoryLimit&& other) noexcept
      : cgroup_path_(std::move(other.cgroup_path_)), limit_bytes_(other.limit_bytes_) {
    other.cgroup_path_.clear();
  }
  ModuleMemoryLimit& operator=(ModuleMemoryLimit&&) = delete;
  ModuleMemoryLimit(const ModuleMemoryLimit&) = delete;
  ~ModuleMemoryLimit();

  // Empty when the module has no cgroup of its own.
  [[nodiscard]] const std::filesystem::path& cgroup_path() const { return cgroup_path_; }
  [[nodiscard]] std::uint64_t limit_bytes() const { return limit_bytes_; }

 private:
  std::filesystem::path cgroup_path_;
  std::uint64_t limit_bytes_;
};

// "{root}/kyr-{name}-{pid}", created 0700 in an existing root, "memory.max" written. Never
// fails: problems are logged and the record has no cgroup; a directory made here that
// cannot take the limit is removed again. A name that could leave the root (a slash,
// "..", NUL) gets no directory at all.
[[nodiscard]] ModuleMemoryLimit apply_cgroup_memory_limit(std::string_view module_name, std::uint64_t limit_bytes,
                                                          const std::filesystem::path& cgroup_root =
                                                              std::filesystem::path(kDefaultCgroupRoot));

// The process's resident memory in bytes from /proc/self/status text.
[[nodiscard]] Result<std::uint64_t> parse_vmrss(std::string_view status);

// The process's resident memory in bytes, from the status file at `status_path`.
[[nodiscard]] Result<std::uint64_t> resident_memory(const std::filesystem::path& status_path);

// With the module's own cgroup: its "memory.current" above the limit fails with
// CoreError::MemoryLimit. Without one (or when that file says nothing), the host's
// resident memory above the limit, or a failure to read it, is logged as a warning
// naming `module`, and the check passes. `status_path` is injectable for tests.
[[nodiscard]] Result<void> check_memory_limit(const ModuleMemoryLimit& limit, std::string_view module,
                                              const std::filesystem::path& status_path = "/proc/self/status");

// "admin", "health", "registry", "admin-interface", compared whole.
[[nodiscard]] bool is_system_module_name(std::string_view name);

// Default sizes (1024-byte keys, 1 MiB values), a full bucket of `write_rate` per second.
[[nodiscard]] std::shared_ptr<services::ScopedKv> new_scoped_kv(ModuleId module_id,
                                                                std::shared_ptr<services::KvStore> store,
                                                                std::uint64_t write_rate,
                                                                RateLimiter::Clock clock = {});

// System modules: unlimited rate, default sizes; others: the host's three limits.
[[nodiscard]] std::shared_ptr<services::ScopedKv> module_scoped_kv(ModuleId module_id,
                                                                   std::shared_ptr<services::KvStore> store,
                                                                   std::uint32_t write_rate, std::uint32_t max_key_size,
                                                                   std::uint32_t max_value_size,
                                                                   RateLimiter::Clock clock = {});

}  // namespace kyr::core::runtime::native
