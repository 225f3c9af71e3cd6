#pragma once
// WASI preview 1: the per-instance context (environment, standard streams, preopened
// directories, open files) and the functions a guest imports from
// `wasi_snapshot_preview1`. Preopened directories are read-only, and every path is
// resolved beneath its directory by the kernel (openat2 with RESOLVE_BENEATH).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/runtime/wasm/wasi_fd_table.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"

namespace kyr::core::runtime::wasm {

class WasmInstance;

inline constexpr std::string_view kWasiLogTarget = "kyr_core::runtime::wasm::wasi";
inline constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";

struct WasiConfig {
  std::vector<std::string> preopened_dirs;
  std::vector<std::string> allowed_hosts;
  bool inherit_stdio = false;
  bool inherit_env = false;
  std::uint8_t preview = 2;
  std::filesystem::path base_dir = "/tmp";
  // Set for a module loaded from a bundle: its directories must be relative and stay
  // under base_dir.
  bool from_bundle = false;
  // Entries of each instance's descriptor table, standard streams and preopened
  // directories included; an open past it fails with EMFILE.
  std::size_t max_open_fds = WasiFdTable::kDefaultCapacity;
  bool operator==(const WasiConfig&) const = default;
};

class WasiContext {
 public:
  explicit WasiContext(std::size_t max_open_fds = WasiFdTable::kDefaultCapacity) : fds(max_open_fds) {}
  WasiContext(const WasiContext&) = delete;
  WasiContext& operator=(const WasiContext&) = delete;

  bool inherit_stdio = false;
  std::vector<std::string> environment;  // "NAME=value"
  WasiFdTable fds;
  // Set by proc_exit.
  std::optional<std::int32_t> exit_code;
};

// The host variables a guest sees: none unless `inherit_env`, and never the host's
// own KYR_* settings, which may carry secrets and paths of the host. `envp` is an
// environment block like `environ`; entries without '=' are skipped.
std::vector<std::pair<std::string, std::string>> inherited_environment(const WasiConfig& wasi, const char* const* envp);

// Builds the context of one new instance from the module's settings.
Result<std::unique_ptr<WasiContext>> build_wasi_p1_context(const WasiConfig& config);

// The 46 preview 1 functions, in the order they are linked, with their exact types: a
// guest importing one with other types is refused before it runs, since the engine
// would hand the host whatever the guest declared.
struct WasiFunctionSignature {
  std::string_view name;
  std::string_view params;  // one letter per parameter: 'i' i32, 'I' i64
  bool returns_errno = true;  // an i32 result; proc_exit has none
  [[nodiscard]] FuncType type() const;
};
extern const std::array<WasiFunctionSignature, 46> kWasiFunctions;

// Runs WASI function `index` for the calling instance; nullopt means the running call
// must stop: the guest asked to exit (proc_exit, exit_code set) or its time ran out.
std::optional<std::int32_t> call_wasi_function(WasmInstance& instance, std::size_t index,
                                               std::span<const std::int64_t> args);

}  // namespace kyr::core::runtime::wasm
