/*
 * Takes one bundle file from disk to a running module, and offers the start step on its own for
 * other callers. Registration runs in a fixed order: load the bundle, settle which instance id it
 * gets, compare it with the cluster, write the registry, manifest, schemas and docs, then start it
 * if this node is a placement node. The id has to be settled first because every later step files
 * its data under it. A start goes through start_loaded_module, whose BundleStartError separates a
 * failed load from a failed on-ready; note_start turns that into the host's failure record.
 */
#include "host/deploy/bundle_registration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "bundle/checksum.hpp"
#include "bundle/format.hpp"
#include "core/common/files.hpp"
#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/types/module_records_json.hpp"
#include "host/deploy/node_instances.hpp"
#include "host/deploy/placement_check.hpp"
#include "host/deploy/registered_placement.hpp"
#include "host/deploy/type_schemas.hpp"
#include "host/host_runtime.hpp"
#include "host/module_loader/manifest_reading.hpp"
#include "host/module_loader/module_loader.hpp"

namespace kyr::host {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kyr_host";

// The ranges are spelled out so that the locale plays no part, and bytes outside ASCII fail. An
// empty part fails too, which rules out names such as "linux-" or "-x86_64".
bool name_part(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string current_platform() {
  const auto platform = bundle::Platform::current();
  return fmt::format("{}-{}", platform.os, platform.arch);
}

// Blocking work on the host's pool, or here when it has none. A job the pool cannot run
// (the host is going down) gives the empty result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(const HostRuntime& host, F fn) {
  // Without a pool the job runs inline and holds up the calling coroutine's thread until it is
  // done.
  if (host.blocking_pool == nullptr) co_return fn();
  auto joined = co_await core::run_blocking(*host.blocking_pool, std::move(fn));
  // The value-initialised result is an empty vector, an empty optional or false for the jobs in
  // this file, so a caller reads it as "nothing found" and not as an error.
  if (!joined) co_return std::invoke_result_t<F&>{};
  co_return std::move(*joined);
}

// The module stays registered when its start fails; the host's record says why.
HostResult<void> start_failure(const HostRuntime& host, const core::ModuleId& id, std::string text) {
  // The record is written before the text is moved into the returned error; the other way round it
  // would get a moved-from string.
  host.module_failures->start_failed(id, text);
  return core::fail(HostError::module_load_error(std::move(text)));
}

}  // namespace

void note_start(const HostRuntime& host, const core::ModuleId& id,
                const std::expected<void, BundleStartError>& started) {
  if (started) {
    host.module_failures->started(id);
  } else if (started.error().on_ready) {
    // The runtime holds the module: it runs, but its on-ready failed.
    host.module_failures->error(id, fmt::format("on_ready failed: {}", started.error().text));
  } else {
    // Covers every failure before on-ready: storing the configuration schema, the provider's load
    // and a WebAssembly guest's init.
    host.module_failures->start_failed(id, started.error().text);
  }
}

bool is_platform_name(std::string_view name) {
  const auto hyphen = name.find('-');
  // The second search starts just after the first hyphen, so "linux-x86-64" is refused. In
  // "linux-x86_64" the hyphen is at 5 and the parts tested are "linux" and "x86_64".
  if (hyphen == std::string_view::npos || name.find('-', hyphen + 1) != std::string_view::npos) return false;
  return name_part(name.substr(0, hyphen)) && name_part(name.substr(hyphen + 1));
}

std::vector<std::string> scan_module_platforms(const fs::path& root) {
  // The set gives the sorted order and drops repeats: a platform found under both bin/native and
  // bin/process is listed once.
  std::set<std::string> found;
  for (const char* kind : {"native", "process"}) {
    std::error_code ec;
    fs::directory_iterator it(root / "bin" / kind, ec);
    // A kind whose directory is missing or cannot be opened is passed over, so a bundle with only
    // bin/native still gives its platforms.
    if (ec) continue;
    for (const auto& entry : it) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with('.') && is_platform_name(name) && entry.is_directory(ec)) found.insert(name);
    }
  }
  return {found.begin(), found.end()};
}

boost::asio::awaitable<std::expected<void, BundleStartError>> start_loaded_module(
    const HostRuntime& host, core::runtime::RuntimeProvider& provider, std::shared_ptr<LoadedModule> loaded,
    core::ModuleId id) {
  // The loader checks the signature whenever it is required.
  co_return co_await start_loaded_module(provider, std::move(loaded), std::move(id), host.config().require_signatures,
                                         *host.registry);
}

boost::asio::awaitable<std::expected<void, BundleStartError>> start_loaded_module(
    core::runtime::RuntimeProvider& provider, std::shared_ptr<LoadedModule> loaded, core::ModuleId id,
    bool signature_verified, core::registry::ModuleRegistry& registry) {
  // The runtime resolves the module's configuration against this schema as it loads.
  if (auto stored = co_await store_module_config_schema(registry, id, loaded->manifest); !stored) {
    // The false flag files this under load failures: on-ready has not been tried yet.
    co_return std::unexpected(BundleStartError{false, stored.error().to_string()});
  }
  const bool wasm = loaded->runtime_type == core::RuntimeType::Wasm;
  // The record shares ownership of `loaded`, whose temporary directory holds the unpacked files,
  // so the artifact path stays valid as long as the record's holder keeps that pointer. The
  // manifest is copied into an object of its own.
  core::runtime::ModuleLoadRecord record{id,
                                         loaded->artifact_path,
                                         std::make_shared<const core::tarn::TarnManifest>(loaded->manifest),
                                         loaded->bundle.temp_dir.path(),
                                         loaded,
                                         false,
                                         signature_verified};
  auto handle = co_await provider.load_module_record(std::move(record));
  if (!handle) co_return std::unexpected(BundleStartError{false, handle.error().to_string()});
  // A WebAssembly load only instantiates: the guest's init runs on the handle.
  if (wasm) {
    if (auto init = co_await (*handle)->init({}); !init) {
      co_return std::unexpected(BundleStartError{false, init.error().to_string()});
    }
  }
  // Gives up this coroutine's own reference to the module; from here on it is addressed through
  // the provider by id.
  handle->reset();
  if (auto ready = co_await provider.on_ready_module(id); !ready) {
    // The true flag tells callers that the load itself succeeded. note_start then records an error
    // on a held module and not a failed start, and the registration below picks its on-ready
    // message.
    co_return std::unexpected(BundleStartError{true, ready.error().to_string()});
  }
  co_return std::expected<void, BundleStartError>{};
}

boost::asio::awaitable<HostResult<void>> register_module_from_bundle(
    std::shared_ptr<HostRuntime> host, fs::path bundle_path,
    std::shared_ptr<core::security::SigningKeyTrustStore> trust_store) {
  const std::string shown_path = bundle_path.string();
  // Detection and loading dereference the pool and the trust store, so both must exist before the
  // first step; blocking()'s inline fallback does not help here.
  if (host->blocking_pool == nullptr || !trust_store) {
    co_return core::fail(HostError::operation_failed(
        fmt::format("Cannot load bundle {} — trust store unavailable for signature verification", shown_path)));
  }
  auto detected = co_await detect_runtime_type_async(*host->blocking_pool, bundle_path);
  if (!detected) {
    co_return core::fail(HostError::module_load_error(
        fmt::format("Failed to detect runtime type for {}: {}", shown_path, detected.error().to_string())));
  }
  const auto runtime = detected->first;
  KYR_LOG_DEBUG(kTarget, fmt::format("Detected runtime type: {} for {}", core::runtime_type_name(runtime), shown_path));
  LoadOptions options;
  options.require_signatures = host->config().require_signatures;
  auto loaded_result = co_await load_module_from_bundle(*host->blocking_pool, bundle_path, std::move(detected->second),
                                                        runtime, options, *trust_store);
  if (!loaded_result) {
    co_return core::fail(HostError::module_load_error(
        fmt::format("Failed to load module {}: {}", shown_path, loaded_result.error().to_string())));
  }
  // Shared: the runtime keeps it, and with it the unpacked files, for the module's life.
  auto loaded = std::make_shared<LoadedModule>(std::move(*loaded_result));
  // One instance per name@version on a node: a start takes over what the registry holds.
  std::string deployed_by(kDeployedByManifest);
  {
    // The lookup goes by name and version, since the id the loader gave may differ from the one
    // already registered. It comes before any write, so that a second start of the same bundle
    // does not add a second instance.
    auto instances = co_await registered_instances(instance_scope(*host), loaded->module_id.name, loaded->module_id.version);
    auto choice = choose_instance(instances, host->config().node_id, true);
    switch (choice.kind) {
      case InstanceChoice::Kind::Register:
        break;
      // Success, not an error: another node has the module and there is nothing to do here.
      case InstanceChoice::Kind::PlacedElsewhere:
        KYR_LOG_INFO(kTarget, fmt::format("Module {} runs on another node; not deploying it here",
                                          choice.id.to_string()));
        co_return HostResult<void>{};
      case InstanceChoice::Kind::Reuse:
        // Taking over the registered id makes the registry entry, schemas and docs below replace
        // or extend what is filed under it. A recorded deployer is kept as well, instead of the
        // manifest default.
        loaded->module_id = choice.id;
        if (choice.deployed_by) deployed_by = *choice.deployed_by;
        // An instance some runtime already holds is left alone, and its registry entry is not
        // rewritten. One that is registered but not held goes through the rest of the function and
        // is started again.
        if (holding_runtime(instance_scope(*host), choice.id)) {
          KYR_LOG_INFO(kTarget, fmt::format("Module {} is already running", choice.id.to_string()));
          co_return HostResult<void>{};
        }
        KYR_LOG_INFO(kTarget, fmt::format("Restoring registered instance {}", choice.id.to_string()));
        break;
    }
  }
  // Copied only now, after the choice above may have replaced the module's id.
  const auto id = loaded->module_id;
  const auto shown_id = id.to_string();

  // Placement, against the cluster's first node.
  if (auto entry = loaded->manifest.ext.find("placement_constraints"); entry != loaded->manifest.ext.end()) {
    auto constraints = core::deserialize_placement_constraints(entry->second);
    // The check needs constraints that deserialize and are not empty, and a cluster with a first
    // node; otherwise registration goes on without it.
    if (constraints && !constraints->empty() && host->mesh_cluster) {
      auto node = co_await host->mesh_cluster->first_node();
      if (node) {
        auto record = node->record();
        record.state = 3;
        const std::vector<core::mesh::ClusterNodeRecord> nodes{std::move(record)};
        if (auto placed = validate_placement_constraints(*constraints, nodes); !placed) {
          co_return core::fail(HostError::module_load_error(
              fmt::format("Placement validation failed for {}: {}", shown_path, placed.error().to_string())));
        }
        KYR_LOG_DEBUG(kTarget, fmt::format("Placement constraints validated for {}", shown_id));
      }
    }
  }

  std::vector<std::string> module_platforms;
  // WebAssembly modules skip the platform comparison, and their metadata gets an empty platform
  // list.
  if (runtime != core::RuntimeType::Wasm) {
    // The unpacked bundle's own bin/ holds the platform directories.
    const fs::path root = loaded->bundle.temp_dir.path();
    auto scan = [root] { return scan_module_platforms(root); };
    module_platforms = co_await blocking(*host, std::move(scan));
    if (!module_platforms.empty()) {
      std::vector<std::string> cluster_platforms;
      // Without a mesh the cluster is this machine alone, so the module must carry a build for the
      // running platform.
      if (!host->mesh_cluster) {
        cluster_platforms.push_back(current_platform());
      } else {
        auto nodes = co_await host->mesh_cluster->node_records();
        for (const auto& node : nodes) {
          // A node without the platform label adds nothing to the list. If no node carries it, the
          // list stays empty and a module with platform directories is refused.
          auto label = node.labels.find(std::string(kPlatformLabelKey));
          if (label != node.labels.end() &&
              std::ranges::find(cluster_platforms, label->second) == cluster_platforms.end()) {
            cluster_platforms.push_back(label->second);
          }
        }
      }
      // One common platform is enough: a module with linux-aarch64 and linux-x86_64 passes in a
      // cluster that has only linux-x86_64. Which node can run it is not decided here.
      const bool match = std::ranges::any_of(module_platforms, [&](const std::string& p) {
        return std::ranges::find(cluster_platforms, p) != cluster_platforms.end();
      });
      if (!match) {
        KYR_LOG_DEBUG(kTarget, fmt::format("Platform incompatible for {}: module requires {}, cluster has {}",
                                           shown_id, core::debug_list(module_platforms),
                                           core::debug_list(cluster_platforms)));
        co_return core::fail(HostError::platform_incompatible(module_platforms, cluster_platforms));
      }
      KYR_LOG_DEBUG(kTarget, fmt::format("Platform validated for {}: cluster platforms {} match module platforms {}",
                                         shown_id, core::debug_list(cluster_platforms),
                                         core::debug_list(module_platforms)));
    }
  }

  // A copy, so the additions below go into the registry's record and leave the loaded module as it
  // was.
  auto metadata = loaded->metadata;
  metadata.platforms = module_platforms;
  mark_deployment(metadata, deployed_by, host->config().node_id);
  {
    std::error_code ec;
    // Made absolute so that the path still holds if the working directory changes: "mods/../echo"
    // under /srv becomes "/srv/echo". The normalising is purely textual and resolves no symbolic
    // links.
    const auto absolute = fs::absolute(bundle_path, ec).lexically_normal().string();
    metadata.ext[std::string(kBundlePathExt)] = std::vector<std::uint8_t>(absolute.begin(), absolute.end());
  }
  if (host->bundle_cache) {
    // Stored in the cache, reconciliation knows the module's bundle.
    auto read = [bundle_path]() -> std::optional<std::pair<std::string, core::services::BlobData>> {
      // Only a regular file: the path may have been swapped for a FIFO since the load.
      auto bytes = core::read_file_bounded<std::vector<std::uint8_t>>(bundle_path, UINT64_MAX, core::FollowLinks::Yes);
      if (!bytes) return std::nullopt;
      // Hashed before the next line moves the bytes out. The checksum and the cached blob thus
      // come from the same read, even if the file changes afterwards.
      auto checksum = core::security::blake3_hex(*bytes);
      return std::pair{std::move(checksum), std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))};
    };
    auto content = co_await blocking(*host, std::move(read));
    // The cache is optional to a deployment: an unreadable file or a failed store leaves these
    // metadata fields as they were, and registration continues.
    if (content) {
      const auto size = content->second->size();
      auto stored = co_await host->bundle_cache->store(content->first, content->second);
      if (stored) {
        // Set only after the store succeeded, so that the record does not name a checksum the
        // cache refused.
        metadata.bundle_checksum = content->first;
        metadata.bundle_size = size;
      } else {
        KYR_LOG_WARN(kTarget, fmt::format("Failed to store bundle {} in the cache: {}", shown_path,
                                          stored.error().to_string()));
      }
    }
  }
  // Declared by this node for itself: placed here (its replicas beside it).
  if (auto registered = co_await host->registry->register_module_here(id, loaded->capabilities, metadata);
      !registered) {
    co_return core::fail(HostError::registry_error(
        fmt::format("Failed to register module {}: {}", shown_id, registered.error().to_string())));
  }
  // Deployments and extension queries read the manifest from the registry.
  co_await host->registry->register_manifest(id, loaded->manifest);
  // Unlike a failed registry write, a schema fault is only logged, and the module still goes on to
  // its start.
  if (auto schemas = register_type_schemas(*host->schema_registry, id, loaded->manifest); !schemas) {
    KYR_LOG_WARN(kTarget,
                 fmt::format("Schema registration for module '{}' skipped: {}", shown_id, schemas.error().to_string()));
  }
  {
    auto docs_store = host->docs_store;
    auto docs_dir = loaded->docs_dir;
    auto persist = [docs_store, id, docs_dir] {
      persist_module_docs(*docs_store, id, docs_dir);
      // blocking() moves a value out of the finished job, which a void result could not supply;
      // the value itself is ignored.
      return true;
    };
    (void)co_await blocking(*host, std::move(persist));
  }

  // The placement nodes start it; this node only when it is one of them.
  if (auto placement = co_await registered_placement(*host->registry, host->config().node_id, id); !placement.here) {
    KYR_LOG_INFO(kTarget, fmt::format("Module {} is placed on {}; it starts there", shown_id,
                                      core::debug_list(placement.nodes)));
    // The registration is complete and counts as success although nothing was started on this
    // node.
    co_return HostResult<void>{};
  }

  std::shared_ptr<core::runtime::RuntimeProvider> provider;
  std::string_view load_text;
  std::string_view ready_text;
  switch (runtime) {
    case core::RuntimeType::Native:
      provider = host->native_runtime;
      if (!provider) {
        // The module is registered by now, so a missing runtime is also noted in the failure
        // record, where a plain error return would leave no trace.
        co_return start_failure(*host, id, fmt::format("Native runtime not available for module {}", shown_id));
      }
      // Both texts take the module id first and the error text second. Every runtime's pair must
      // keep that order, because one format call below serves them all.
      load_text = "Failed to load native module {}: {}";
      ready_text = "Module initialization failed (on_ready) for {}: {}";
      break;
    case core::RuntimeType::Process:
      provider = host->process_provider;
      if (!provider) {
        co_return start_failure(*host, id, fmt::format("Process runtime not available for module {}", shown_id));
      }
      load_text = "Failed to load process module {}: {}";
      ready_text = "Module initialization failed (on_ready) for process {}: {}";
      break;
    case core::RuntimeType::Wasm:
      provider = host->wasm_provider;
      if (!provider) {
        co_return start_failure(*host, id, fmt::format("WASM runtime not available for module {}", shown_id));
      }
      load_text = "Failed to load WASM module {}: {}";
      ready_text = "Module initialization failed (on_ready) for WASM {}: {}";
      break;
  }
  auto started = co_await start_loaded_module(*host, *provider, loaded, id);
  // Noted before the result is examined, so that a success is recorded as well as either kind of
  // failure.
  note_start(*host, id, started);
  if (!started) {
    // The format string is picked at run time, hence fmt::runtime: its placeholders are not
    // checked at compile time, and a mismatch would throw here.
    co_return core::fail(HostError::module_load_error(fmt::format(
        fmt::runtime(started.error().on_ready ? ready_text : load_text), shown_id, started.error().text)));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Successfully registered module: {} (runtime: {})", shown_id,
                                    core::runtime_type_name(runtime)));
  co_return HostResult<void>{};
}

}  // namespace kyr::host
