#pragma once
// The provider of one runtime: loads, unloads and readies its modules.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/runtime/lifecycle/module_lifecycle.hpp"
#include "core/runtime/module_handle.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::tarn {
// The parsed module manifest; owned by the manifest reader.
struct TarnManifest;
}  // namespace kyr::core::tarn

namespace kyr::core::runtime {

struct RuntimeStats {
  std::map<std::string, std::uint64_t> counters;
  std::uint64_t loaded_modules = 0;
  std::uint64_t active_instances = 0;
  std::uint64_t total_invocations = 0;
  std::uint64_t failed_invocations = 0;

  bool operator==(const RuntimeStats&) const = default;
};

// What a load is given: the module loader's record of a verified bundle, or of a module
// directory under development. A development record is unsigned code; a runtime that
// refuses bare paths accepts it only when it is marked so.
struct ModuleLoadRecord {
  ModuleId id;
  std::filesystem::path artefact;
  std::shared_ptr<const tarn::TarnManifest> manifest;
  // The unpacked bundle or the module directory the artefact lies in.
  std::filesystem::path root;
  // Owns the unpacked files; a runtime keeps it while the module is loaded (a restart
  // may need the artefact again). Null for a directory load.
  std::shared_ptr<void> files;
  bool development = false;
  // The loader checked the bundle's signature against the trust store (only done when
  // signatures are required).
  bool signature_verified = false;
};

// What status reports show of one loaded module, read without waiting for it.
struct ModuleRuntimeStatus {
  ModuleLifecycleState state = ModuleLifecycleState::Loading;
  std::uint32_t restarts = 0;
  // Resident or linear memory; none when the runtime cannot tell (a native module
  // shares the host's).
  std::optional<std::uint64_t> memory_bytes;
  // What last went wrong with the module (a crash, a failed restart) and when.
  std::optional<std::string> last_error;
  std::optional<std::chrono::system_clock::time_point> last_error_at;
};

class RuntimeProvider {
 public:
  virtual ~RuntimeProvider() = default;

  [[nodiscard]] virtual RuntimeTarget runtime_type() const = 0;
  // The returned handle and the provider's own record refer to the same module.
  virtual boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) = 0;
  // An id that is not loaded is an error.
  virtual boost::asio::awaitable<Result<void>> unload_module(const ModuleId& id) = 0;
  // A copy; later changes by the caller do not reach the provider.
  [[nodiscard]] virtual RuntimeStats stats() const = 0;
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
  virtual boost::asio::awaitable<Result<void>> on_ready_all(Bytes payload) = 0;
  // Default: succeeds and does nothing, whatever the id.
  virtual boost::asio::awaitable<Result<void>> on_ready_module(const ModuleId& id);
  // Default: load_module with the record's id, artefact and manifest; `files` is let go
  // once the load returns.
  virtual boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module_record(ModuleLoadRecord record);
  // Whether the module is loaded here. Default: true, so that unload_module decides.
  [[nodiscard]] virtual bool has_module(const ModuleId& id) const;
  // The ids this provider holds now, in no order. Default: none.
  [[nodiscard]] virtual std::vector<ModuleId> loaded_modules() const;
  // The module's state now, never waiting on the module; none when it is not loaded
  // here. Default: none.
  [[nodiscard]] virtual std::optional<ModuleRuntimeStatus> module_status(const ModuleId& id) const;
};

}  // namespace kyr::core::runtime
