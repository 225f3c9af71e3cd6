#pragma once
// Deploying one module from a bundle file: verify and unpack it, check it against the
// cluster (placement, platforms), register it with its schemas and docs, load it into
// its runtime and ready it.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry/module_registry.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/security/trust_store.hpp"
#include "core/types/module_id.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

// The metadata extension naming the bundle a module was registered from (its absolute
// path), so that an operator can load the same bundle again: a restart after the
// module used up its restarts.
inline constexpr std::string_view kBundlePathExt = "bundle_path";

class HostRuntime;
struct LoadedModule;

// The node label under which a node announces its platform (os-arch).
inline constexpr std::string_view kPlatformLabelKey = "kyr.io/platform";

// "linux-x86_64": two non-empty parts of ASCII letters, digits and underscores joined by
// exactly one hyphen.
[[nodiscard]] bool is_platform_name(std::string_view name);

// The platform directories under bin/native and bin/process of `root`, sorted, without
// repeats. Blocking.
[[nodiscard]] std::vector<std::string> scan_module_platforms(const std::filesystem::path& root);

// Every failure ends it with nothing undone (a module that fails after registering stays
// registered). The runtime keeps the unpacked bundle with the module; with a bundle
// cache the bundle is stored there and its checksum and size go into the record.
// Why a verified bundle did not start: its load (or a WebAssembly guest's init) or its
// on-ready failed; `text` is the runtime's error text.
struct BundleStartError {
  bool on_ready = false;
  std::string text;
};

// Stores the module's configuration schema, hands a bundle the loader verified to
// `provider` under `id`, then runs its on-ready. The runtime keeps the unpacked files
// with the module. Nothing is undone on failure.
boost::asio::awaitable<std::expected<void, BundleStartError>> start_loaded_module(
    const HostRuntime& host, core::runtime::RuntimeProvider& provider, std::shared_ptr<LoadedModule> loaded,
    core::ModuleId id);
// The same, for callers without the host object: `signature_verified` says whether the
// loader checked the bundle's signature (it does whenever signatures are required), and
// `registry` is the host's, where the schema goes.
boost::asio::awaitable<std::expected<void, BundleStartError>> start_loaded_module(
    core::runtime::RuntimeProvider& provider, std::shared_ptr<LoadedModule> loaded, core::ModuleId id,
    bool signature_verified, core::registry::ModuleRegistry& registry);

// Records the outcome of a start in the host's record of module failures: a failed
// load leaves the module registered with nothing running it.
void note_start(const HostRuntime& host, const core::ModuleId& id,
                const std::expected<void, BundleStartError>& started);

boost::asio::awaitable<HostResult<void>> register_module_from_bundle(
    std::shared_ptr<HostRuntime> host, std::filesystem::path bundle_path,
    std::shared_ptr<core::security::SigningKeyTrustStore> trust_store);

}  // namespace kyr::host
