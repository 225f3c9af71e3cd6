#pragma once
// The module's Landlock sandbox: file system rules, and signal and abstract-socket
// scoping where the kernel has it. The ruleset is built in the host before the
// fork (paths resolved, links followed, refusals reported with their cause); the child
// only sets no-new-privileges and restricts itself with it before exec. Landlock is
// required: a kernel without it fails the start.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::core::process {

inline constexpr std::uint64_t kLandlockReadExecute = 0xd;
inline constexpr std::uint64_t kLandlockFull = 0x7fff;

inline constexpr std::string_view kSandboxLogTarget = "kyr_core::runtime::process::sandbox";

// The kernel's Landlock ABI version, or the error text why there is none.
[[nodiscard]] std::expected<int, std::string> landlock_abi_version();

// Signal and abstract-socket scoping (ABI 6): a module cannot signal, or connect to an
// abstract socket of, a process outside its own sandbox.
[[nodiscard]] bool landlock_scoping_available();
// One warning, for the host's start-up, when the kernel has no such scoping.
void warn_if_landlock_unscoped();

// What no manifest entry may contain or reach into, compared once links are followed:
// every module runs as the same user, so only these rules keep one module out of the
// host's files and out of another module's.
struct SandboxFences {
  std::optional<std::filesystem::path> data_dir;
  // Where each module's folder `<name>/` lies.
  std::optional<std::filesystem::path> modules_dir;
  // The one place inside them the module may name: the host grants it anyway.
  std::optional<std::filesystem::path> own_scratch;
};

// What the ruleset is built from.
struct SandboxInputs {
  std::string scratch_dir;  // "/nonexistent" when the module has none
  std::string socket_path;
  std::string executable;
  std::optional<std::filesystem::path> bundle_dir;
  tarn::SandboxConfig config;
  SandboxFences fences = {};
};

// A built ruleset, owned (close-on-exec) until the child restricts itself with it.
class LandlockRuleset {
 public:
  explicit LandlockRuleset(int fd) : fd_(fd) {}
  LandlockRuleset(LandlockRuleset&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LandlockRuleset& operator=(LandlockRuleset&&) = delete;
  ~LandlockRuleset();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// The path with every link followed, refused when it is the root directory or passes
// through another process's root or working directory under /proc.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_sandbox_path(const std::string& path);

// The path itself when it exists, else its closest existing directory ancestor.
[[nodiscard]] std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

// What the manifest entry `entry` of the list `key` ("fs_read", "fs_write") grants: the
// resolved path, or its nearest existing ancestor while it does not exist. Refused when
// that is the root, or contains or lies inside a fence (the own scratch excepted).
[[nodiscard]] std::expected<std::filesystem::path, std::string> sandbox_entry_target(std::string_view key,
                                                                                   const std::string& entry,
                                                                                   const SandboxFences& fences);

// The message says which rule failed and why. Manifest entries are checked before the
// kernel is asked, so a refused entry fails the same way with or without Landlock.
[[nodiscard]] std::expected<LandlockRuleset, std::string> build_sandbox_ruleset(const SandboxInputs& inputs);

// In the forked child: async-signal-safe; returns 0 or the errno of the failed step.
int restrict_child(int ruleset_fd) noexcept;

}  // namespace kyr::core::process
