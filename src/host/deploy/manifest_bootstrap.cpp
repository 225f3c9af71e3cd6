/*
 * Brings the registry in line with the data directory's modules.toml and loads what it enables.
 * load_modules_from_manifest rejects a directory named twice, prunes if asked, unregisters this
 * node's dropped declarations, and only then takes the paths in order: a directory is loaded and
 * given a reload task, any other path is registered as a bundle against the trust store. Both
 * removal steps read the declared manifests first, on the blocking pool when the host has one,
 * because that is file work.
 */
#include "host/deploy/manifest_bootstrap.hpp"

#include <fmt/format.h>

#include <map>
#include <system_error>

#include "bundle/format.hpp"
#include "bundle/zip_reader.hpp"
#include "core/common/files.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/tarn/manifest_toml.hpp"
#include "host/deploy/bundle_registration.hpp"
#include "host/deploy/deploy_support.hpp"
#include "host/deploy/deployment_manifest.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/deploy/node_instances.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kyr_host";
// 1 MiB; bounds the read from a directory and the one from a bundle alike.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// Standalone hosts have no trust policies yet: no key is trusted.
class EmptySigningKeyTrustStore final : public core::security::SigningKeyTrustStore {
 public:
  boost::asio::awaitable<core::Result<core::security::KeyTrustStatus>> check_key(
      core::security::Ed25519PublicKeyBytes public_key) override {
    (void)public_key;
    co_return core::security::KeyTrustStatus::no_policy();
  }
};

// The module name and version the manifest at `path` declares: kyr.tarn of a
// directory, or a bundle's manifest read without unpacking.
std::optional<std::pair<std::string, std::string>> declared_identity(const fs::path& path) {
  std::error_code ec;
  std::optional<std::string> text;
  // The error_code overloads do not throw. A path that is missing, or neither a directory nor a
  // regular file, leaves `text` empty and ends as nullopt.
  if (fs::is_directory(path, ec)) {
    auto read = core::read_file_bounded(path / "kyr.tarn", kMaxManifestBytes, core::FollowLinks::Yes);
    if (read) text = std::move(*read);
  } else if (fs::is_regular_file(path, ec)) {
    auto zip = bundle::ZipReader::open(path);
    if (!zip) return std::nullopt;
    auto index = zip->find(bundle::MANIFEST_ENTRY);
    if (!index) return std::nullopt;
    auto read = zip->read_to_string(*index, kMaxManifestBytes);
    if (read) text = std::move(*read);
  }
  // Text that is not UTF-8 is refused before the parser sees it; an empty module name below counts
  // as unreadable too, so a returned identity has a name.
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto manifest = core::tarn::parse_tarn_manifest_toml(*text);
  if (!manifest || manifest->module.name.empty()) return std::nullopt;
  return std::pair{manifest->module.name, manifest->module.version};
}

std::optional<std::string> manifest_name_of(const fs::path& path) {
  auto identity = declared_identity(path);
  if (!identity) return std::nullopt;
  return std::move(identity->first);
}

// What this modules.toml declares, as name@version pairs; a path whose manifest cannot
// be read keeps every module named by its file stem, since its version is unknown.
struct Declared {
  std::set<std::pair<std::string, std::string>> ids;
  std::set<std::string> unread_names;
};

// Matching by pair makes a version change visible: if greeter 1.2 is registered and its manifest
// now says 1.3, only the pair with 1.3 is in `ids`, and 1.2 can be unregistered. An unreadable
// manifest gives no pair, just a name that shields all versions.
Declared declared_modules(const std::vector<fs::path>& paths) {
  Declared out;
  for (const auto& path : paths) {
    if (auto identity = declared_identity(path)) {
      out.ids.insert(std::move(*identity));
    } else {
      out.unread_names.insert(file_stem_text(path));
    }
  }
  return out;
}

// A module this node's modules.toml registered and no longer declares leaves the
// registry; what an operator deployed through the admin socket stays.
boost::asio::awaitable<void> unregister_undeclared(std::shared_ptr<HostRuntime> host, std::vector<fs::path> paths) {
  Declared declared;
  if (host->blocking_pool != nullptr) {
    // The job takes its own copy of the paths, so on its pool thread it refers to nothing in this
    // coroutine's frame.
    auto job = [paths] { return declared_modules(paths); };
    auto joined = co_await core::run_blocking(*host->blocking_pool, std::move(job));
    if (!joined) co_return;  // the host is going down: nothing is removed on a guess
    declared = std::move(*joined);
  } else {
    declared = declared_modules(paths);
  }
  const auto& node = host->config().node_id;
  auto instances = co_await registered_instances(instance_scope(*host), {}, {});
  for (const auto& instance : instances) {
    if (instance.deployed_by != kDeployedByManifest) continue;
    // Another node's declaration is that node's to keep or drop.
    if (instance.deployed_on ? *instance.deployed_on != node : !instance.placed_here) continue;
    const auto& id = instance.id;
    if (declared.ids.contains({id.name, id.version}) || declared.unread_names.contains(id.name)) continue;
    KYR_LOG_INFO(kTarget, fmt::format("Unregistering {}: no longer declared in modules.toml", id.to_string()));
    // A failed removal is logged and the rest still go on, so this step does not stop the
    // bootstrap.
    if (auto removed = co_await host->registry->unregister_module(id); !removed) {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to unregister {}: {}", id.to_string(), removed.error().to_string()));
    }
  }
}

// Stricter than unregister_undeclared in whom it spares: it ignores who deployed a module and on
// which node. It is looser on versions, since it compares names alone, so an old version of a
// declared module survives here. A registry that cannot be listed is an error; a single failed
// removal is only logged and not counted.
boost::asio::awaitable<HostResult<void>> prune(std::shared_ptr<HostRuntime> host, std::vector<fs::path> paths) {
  KYR_LOG_INFO(kTarget, "Pruning modules not in manifest (prune_unmanifested = true)");
  std::set<std::string> kept;
  if (host->blocking_pool != nullptr) {
    auto job = [paths] { return kept_module_names(paths); };
    auto joined = co_await core::run_blocking(*host->blocking_pool, std::move(job));
    if (joined) kept = std::move(*joined);
  } else {
    kept = kept_module_names(paths);
  }
  auto listed = co_await host->registry->list_modules();
  if (!listed) {
    co_return core::fail(
        HostError::registry_error(fmt::format("Failed to list modules: {}", listed.error().to_string())));
  }
  std::size_t pruned = 0;
  for (const auto& id : *listed) {
    if (kept.contains(id.name)) continue;
    // Built-in modules are the host's own, never the manifest's.
    auto metadata = co_await host->registry->get_module(id);
    if (metadata && *metadata && std::ranges::find((*metadata)->tags, "builtin") != (*metadata)->tags.end()) continue;
    KYR_LOG_INFO(kTarget, fmt::format("Pruning unmanifested module: {}", id.to_string()));
    auto removed = co_await host->registry->unregister_module(id);
    if (removed) {
      ++pruned;
    } else {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to prune {}: {}", id.to_string(), removed.error().to_string()));
    }
  }
  if (pruned > 0) KYR_LOG_INFO(kTarget, fmt::format("Pruned {} unmanifested module(s)", pruned));
  co_return HostResult<void>{};
}

HostError config_validation(std::string text) {
  return HostError::config_error(EnvConfigError::validation(std::move(text)));
}

}  // namespace

// Keeps both the file stem and the declared name, so a module with an unreadable manifest is still
// kept under its stem. A path with stem greeter-v2 that declares greeter keeps both names. File
// names may hold arbitrary bytes, hence the UTF-8 check on the stem.
std::set<std::string> kept_module_names(const std::vector<fs::path>& paths) {
  std::set<std::string> kept;
  for (const auto& path : paths) {
    auto stem = file_stem_text(path);
    if (core::is_valid_utf8(stem)) kept.insert(std::move(stem));
    if (auto name = manifest_name_of(path)) kept.insert(std::move(*name));
  }
  return kept;
}

HostResult<std::shared_ptr<core::security::SigningKeyTrustStore>> security_trust_store_or_in_memory(
    const HostRuntime& host) {
  // The host's own store wins. The fallback is made anew on each call and is not stored in the
  // host.
  if (host.trust_store) return host.trust_store;
  KYR_LOG_DEBUG(kTarget, "Creating in-memory trust store for testing/standalone mode");
  return std::make_shared<EmptySigningKeyTrustStore>();
}

// Returns how many paths were registered, 0 when there is no manifest. Steps must keep their
// order: the duplicate check precedes any change to the registry, and both removals precede the
// loads.
boost::asio::awaitable<HostResult<std::size_t>> load_modules_from_manifest(std::shared_ptr<HostRuntime> host,
                                                                            HotReloadTimings timings) {
  const auto data_dir = host->config().data_dir;
  const auto manifest_path = data_dir / kManifestFileName;
  std::error_code ec;
  (void)fs::status(manifest_path, ec);
  // A status that cannot be read counts as a missing file, so the bootstrap is skipped with 0 and
  // not failed.
  if (ec || !fs::exists(manifest_path, ec)) {
    KYR_LOG_INFO(kTarget,
                 fmt::format("No modules.toml found at {}, skipping manifest bootstrap", manifest_path.string()));
    co_return std::size_t{0};
  }
  KYR_LOG_INFO(kTarget, fmt::format("Loading module manifest: {}", manifest_path.string()));
  auto manifest = DeploymentManifest::load(manifest_path);
  if (!manifest) {
    co_return core::fail(config_validation(fmt::format("Failed to load manifest: {}", manifest.error().to_string())));
  }
  const auto paths = manifest->enabled_bundle_paths(data_dir / kModulesDirName);
  // One directory named twice (say by an absolute and a relative path) would get two
  // loads and two reload tasks, one of them running unattended.
  {
    std::map<std::string, std::size_t> directories;
    for (const auto& path : paths) {
      // Bundle files and missing paths are passed over; a missing path is dealt with in the
      // loading loop.
      if (!fs::is_directory(path, ec)) continue;
      // Resolves links and dot segments, so mods/a and mods/../mods/a meet in one key. If that
      // fails, the path as written is used. Only the map's keys matter.
      const auto canonical = fs::weakly_canonical(path, ec);
      const auto key = reload_path_key(ec ? path : canonical);
      if (!directories.emplace(key, 0).second) {
        co_return core::fail(config_validation(fmt::format(
            "Failed to load manifest: {}",
            DeploymentManifestError::invalid(fmt::format("Duplicate enabled bundle: {}", path.string())).to_string())));
      }
    }
  }
  const std::size_t declared = paths.size();
  KYR_LOG_INFO(kTarget, fmt::format("Manifest declares {} enabled module(s)", declared));
  if (manifest->prune_unmanifested) {
    auto pruned = co_await prune(host, paths);
    if (!pruned) co_return core::fail(std::move(pruned.error()));
  }
  // Runs whether or not pruning is on, and before the loads: a module whose version was raised
  // loses the old registration first.
  co_await unregister_undeclared(host, paths);
  auto trust = security_trust_store_or_in_memory(*host);
  std::shared_ptr<core::security::SigningKeyTrustStore> trust_store;
  if (trust) {
    trust_store = *trust;
  } else {
    KYR_LOG_WARN(kTarget, fmt::format("Trust store unavailable: {} — bundle modules will fail signature verification, "
                                      "directory modules (dev mode) unaffected",
                                      trust.error().to_string()));
  }
  // Governs only the failures of single paths below. An unreadable manifest, a duplicate directory
  // or a failed prune has already ended the bootstrap, whatever this setting says.
  const bool fail_fast = host->config().fail_on_bootstrap_error;
  std::size_t registered = 0;
  for (const auto& path : paths) {
    const std::string shown = path.string();
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) {
      auto text = fmt::format("Bundle not found: {}", shown);
      if (fail_fast) co_return core::fail(config_validation(std::move(text)));
      KYR_LOG_WARN(kTarget, fmt::format("{}, skipping", text));
      continue;
    }
    // Each branch below assigns it, so the initial value does not reach the check at the end.
    HostResult<void> result;
    if (fs::is_directory(path, ec)) {
      KYR_LOG_INFO(kTarget, fmt::format("Loading module from directory (dev mode): {}", shown));
      auto outcome = co_await load_directory_module(host, path);
      // A directory counts as registered only when both its load and the start of its reload task
      // succeed; the loaded module's id is what the reload is started with.
      if (!outcome.result) {
        result = core::fail(std::move(outcome.result.error()));
      } else {
        result = co_await start_hot_reload(host, path, *outcome.result, timings);
      }
    } else if (!trust_store) {
      result = core::fail(HostError::operation_failed(
          fmt::format("Cannot load bundle {} — trust store unavailable for signature verification", shown)));
    } else {
      KYR_LOG_INFO(kTarget, fmt::format("Registering module from bundle: {}", shown));
      result = co_await register_module_from_bundle(host, path, trust_store);
    }
    if (result) {
      ++registered;
      continue;
    }
    // Stops at the first failure. Nothing is rolled back here: modules registered earlier in the
    // loop stay, with their reload tasks. Otherwise the path is skipped and is missing from the
    // final tally, as in 2/3 registered.
    if (fail_fast) co_return core::fail(std::move(result.error()));
    KYR_LOG_WARN(kTarget, fmt::format("Failed to register {}: {}, skipping", shown, result.error().to_string()));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Manifest bootstrap complete: {}/{} registered", registered, declared));
  co_return registered;
}

}  // namespace kyr::host
