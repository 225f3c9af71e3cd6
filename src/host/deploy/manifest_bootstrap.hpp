#pragma once
// Start-up deployment of the modules modules.toml declares: prune undeclared modules
// when asked, then deploy each enabled entry, a bundle file or a watched directory.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/security/trust_store.hpp"
#include "host/deploy/hot_reload_task.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

class HostRuntime;

// Returns the number of modules that went through every step of their branch. A
// missing modules.toml deploys nothing. With fail_on_bootstrap_error the first failing
// module ends it with its error; otherwise the module is skipped with a warning.
boost::asio::awaitable<HostResult<std::size_t>> load_modules_from_manifest(std::shared_ptr<HostRuntime> host,
                                                                            HotReloadTimings timings = {});

// The host's signing-key store, or an empty one (trusting no key) on a host without one.
[[nodiscard]] HostResult<std::shared_ptr<core::security::SigningKeyTrustStore>> security_trust_store_or_in_memory(
    const HostRuntime& host);

// The module names pruning keeps for these declared paths: each file stem, and the
// module name of the manifest each one carries (kyr.tarn of a directory, or a bundle's
// META-INF/MANIFEST.tarn read without unpacking). Blocking.
[[nodiscard]] std::set<std::string> kept_module_names(const std::vector<std::filesystem::path>& paths);

}  // namespace kyr::host
