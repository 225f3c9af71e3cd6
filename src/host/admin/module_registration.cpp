#include "host/admin/module_registration.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <cerrno>
#include <system_error>

#include "core/common/files.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "core/formats/debug_format.hpp"
#include "core/formats/encoding.hpp"
#include "core/log/log.hpp"
#include "core/security/blake3.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "core/tarn/services_map_json.hpp"
#include "core/types/module_records_json.hpp"
#include "host/admin/admin_method_handlers.hpp"
#include "host/admin/admin_methods.hpp"
#include "host/host_runtime.hpp"
#include "host/deploy/bundle_registration.hpp"
#include "host/deploy/deploy_support.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/deploy/ext_json.hpp"
#include "host/deploy/node_instances.hpp"
#include "host/deploy/placement_check.hpp"
#include "host/deploy/registered_placement.hpp"
#include "host/module_loader/manifest_reading.hpp"
#include "host/module_loader/module_loader.hpp"

namespace kyr::host::admin {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Json failure(std::string_view text) { return Json{{"error", text}, {"module_id", nullptr}, {"success", false}}; }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Whether `dir`'s components are a prefix of `path`'s (both absolute and normal).
bool lies_in(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;  // the trailing separator of "D/"
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// BLAKE3 (lower-case hex) and length of the file, read in one streaming pass. Only a
// regular file: a FIFO at the path would hang the read, a device never end it.
std::optional<std::pair<std::string, std::uint64_t>> bundle_digest(const fs::path& path) {
  auto file = core::open_regular_file(path, core::FollowLinks::Yes);
  if (!file) return std::nullopt;
  core::security::Blake3Hasher hasher;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got = ::read(file->fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    size += static_cast<std::uint64_t>(got);
  }
  const auto digest = hasher.finalize();
  return std::pair{core::hex_encode(digest), size};
}

// Takes the registration back; a module whose load succeeded is unloaded too, so that
// nothing keeps running unlisted.
boost::asio::awaitable<void> roll_back(std::shared_ptr<AdminContext> ctx,
                                       std::shared_ptr<core::runtime::RuntimeProvider> loaded_in,
                                       core::ModuleId module) {
  if (auto removed = co_await ctx->registry->unregister_module(module); !removed) {
    KYR_LOG_ERROR(kAdminServiceTarget,
                  fmt::format("Failed to rollback registration after load failure: {}", removed.error().to_string()));
  } else if (ctx->module_failures) {
    ctx->module_failures->forget(module);
  }
  if (loaded_in && loaded_in->has_module(module)) {
    if (auto unloaded = co_await loaded_in->unload_module(module); !unloaded) {
      KYR_LOG_ERROR(kAdminServiceTarget,
                    fmt::format("Failed to unload module after on_ready failure: {}", unloaded.error().to_string()));
    }
  }
}

// A module directory (kyr.tarn at its root), loaded as modules.toml loads one: unsigned,
// so only where signatures are not required. Its sandbox is checked as a bundle's is.
boost::asio::awaitable<Json> register_module_directory(const fs::path& directory,
                                                       std::shared_ptr<AdminContext> context) {
  const std::string shown = directory.string();
  auto host = context->host.lock();
  if (!host) co_return failure(fmt::format("Failed to load module {}: host is not ready to load modules", shown));
  auto fail_load = [&](const std::string& error) {
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to load module directory: {}", error));
    return failure(fmt::format("Failed to load module {}: {}", shown, error));
  };
  // Read here only for the sandbox check: the load reports an unreadable or invalid one.
  std::optional<core::tarn::TarnManifest> manifest;
  if (!host->config().require_signatures) {
    if (auto text = co_await read_text_file(*host, directory / "kyr.tarn")) {
      if (auto parsed = core::tarn::validate_tarn_manifest(*text)) manifest = std::move(*parsed);
    }
  }
  if (manifest && manifest->sandbox) {
    if (auto hit = sandbox_protected_hit(*manifest->sandbox, context->data_dir)) {
      KYR_LOG_ERROR(kAdminServiceTarget,
                    fmt::format("Sandbox path '{}' points to protected KYR directory '{}'", hit->first, hit->second));
      co_return failure(
          fmt::format("Sandbox path '{}' must not point to KYR data directory '{}'", hit->first, hit->second));
    }
  }
  auto outcome = co_await load_directory_module(host, directory);
  if (!outcome.result) {
    const auto& error = outcome.result.error();
    const auto text = error.text().empty() ? error.to_string() : error.text();
    // Registered before a later step failed: taken back, as a bundle's would be.
    if (outcome.registered) {
      std::shared_ptr<core::runtime::RuntimeProvider> holder;
      if (manifest) {
        switch (choose_directory_runtime(*manifest).type) {
          case core::RuntimeType::Native: holder = context->native_runtime; break;
          case core::RuntimeType::Process: holder = context->process_provider; break;
          case core::RuntimeType::Wasm: holder = context->wasm_provider; break;
        }
      }
      co_await roll_back(context, std::move(holder), *outcome.registered);
    }
    co_return fail_load(text);
  }
  const auto& id = *outcome.result;
  if (manifest) co_await context->registry->register_manifest(id, std::move(*manifest));
  const auto module_id = fmt::format("{}-{}", id.name, id.version);
  KYR_LOG_INFO(kAdminServiceTarget,
               fmt::format("Module registered successfully: {} (directory: {})", module_id, shown));
  co_return Json{{"error", nullptr}, {"module_id", module_id}, {"success", true}};
}

}  // namespace

fs::path sandbox_comparison_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // Resolves the part that exists; ".." past the root stays at the root.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved.lexically_normal();
}

std::optional<std::pair<std::string, std::string>> sandbox_protected_hit(const core::tarn::SandboxConfig& sandbox,
                                                                         const fs::path& data_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(data_dir, ec);
  if (ec) root = sandbox_comparison_path(data_dir);
  const std::array<fs::path, 5> protected_dirs{root / "data", root / "tls", root / "trust", root / "raft", root};
  for (const auto* list : {&sandbox.fs_read, &sandbox.fs_write}) {
    for (const auto& written : *list) {
      const auto compared = sandbox_comparison_path(written);
      for (const auto& dir : protected_dirs) {
        if (lies_in(compared, dir)) return std::pair{written, dir.string()};
      }
    }
  }
  return std::nullopt;
}

std::vector<core::PlacementConstraint> placement_constraints_from_manifest(const core::tarn::TarnManifest& manifest) {
  if (!manifest.placement.constraints.empty()) {
    core::PlacementConstraint::NodeLabels labels;
    for (const auto& [key, value] : manifest.placement.constraints) labels.value.push_back(fmt::format("{}={}", key, value));
    return {core::PlacementConstraint{std::move(labels)}};
  }
  if (auto entry = manifest.ext.find("placement_constraints"); entry != manifest.ext.end()) {
    if (auto read = core::deserialize_placement_constraints(entry->second)) return std::move(*read);
  }
  return {};
}

boost::asio::awaitable<Json> register_module_from_bundle(const Json& request, std::shared_ptr<AdminContext> context) {
  std::optional<std::string> bundle_text;
  if (request.is_object()) {
    if (auto it = request.find("bundle_path"); it != request.end() && it->is_string()) bundle_text = it->get<std::string>();
  }
  if (!bundle_text) co_return failure("Missing 'bundle_path' parameter");
  const fs::path bundle_path(*bundle_text);
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Registering module from bundle: {}", *bundle_text));
  auto signing = context->signing_key_trust_store;
  if (!signing) {
    KYR_LOG_ERROR(kAdminServiceTarget, "Security trust store not available for module registration");
    co_return failure("Security trust store not available - cannot verify module signatures");
  }
  if (context->blocking_pool == nullptr || !context->registry) {
    co_return failure("Failed to detect runtime type: host is not ready to load bundles");
  }

  // The method takes a module directory too, as its help says.
  if (std::error_code ec; fs::is_directory(bundle_path, ec)) {
    co_return co_await register_module_directory(bundle_path, std::move(context));
  }

  // The replies name the bundle: the loader's texts name files only within it.
  auto detected = co_await detect_runtime_type_async(*context->blocking_pool, bundle_path);
  if (!detected) {
    const auto error = detected.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to detect runtime type from bundle: {}", error));
    co_return failure(fmt::format("Failed to detect runtime type for {}: {}", *bundle_text, error));
  }
  const auto runtime = detected->first;
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Detected runtime type: {} for bundle: {}",
                                                core::runtime_type_name(runtime), *bundle_text));

  LoadOptions options;
  options.require_signatures = context->config ? context->config->require_signatures : true;
  auto loaded_result = co_await load_module_from_bundle(*context->blocking_pool, bundle_path,
                                                        std::move(detected->second), runtime, options, *signing);
  if (!loaded_result) {
    const auto error = loaded_result.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to load module bundle: {}", error));
    co_return failure(fmt::format("Failed to load module {}: {}", *bundle_text, error));
  }
  // Shared: the runtime keeps it, and with it the unpacked files, for the module's life.
  auto loaded = std::make_shared<LoadedModule>(std::move(*loaded_result));
  const auto& manifest = loaded->manifest;
  auto metadata = loaded->metadata;
  if (auto types = serialize_type_definitions(manifest.types)) metadata.ext["tarn_types"] = bytes_of(*types);
  if (auto services = core::tarn::serialize_services_json(manifest.services)) {
    metadata.ext["tarn_services"] = bytes_of(*services);
  }

  if (manifest.sandbox) {
    if (auto hit = sandbox_protected_hit(*manifest.sandbox, context->data_dir)) {
      KYR_LOG_ERROR(kAdminServiceTarget,
                    fmt::format("Sandbox path '{}' points to protected KYR directory '{}'", hit->first, hit->second));
      co_return failure(
          fmt::format("Sandbox path '{}' must not point to KYR data directory '{}'", hit->first, hit->second));
    }
  }

  metadata.ext[std::string(kBundlePathExt)] = bytes_of(sandbox_comparison_path(bundle_path).string());

  // The checksum is taken over the file the loader verified, in one streaming pass.
  if (auto digest = bundle_digest(bundle_path)) {
    metadata.bundle_checksum = std::move(digest->first);
    metadata.bundle_size = digest->second;
  }

  // A deployment of a name@version this node already holds takes over that instance:
  // a repeated or interrupted deployment leaves one instance, not two.
  auto id = loaded->module_id;
  std::shared_ptr<core::runtime::RuntimeProvider> replaced;
  {
    InstanceScope scope{context->registry, context->node_id,
                        {context->native_runtime, context->process_provider, context->wasm_provider}};
    auto instances = co_await registered_instances(scope, id.name, id.version);
    auto choice = choose_instance(instances, context->node_id, false);
    if (choice.kind == InstanceChoice::Kind::Reuse) {
      id = choice.id;
      loaded->module_id = id;
      replaced = holding_runtime(scope, id);
      KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Deploying over the registered instance {}", id.to_string()));
    }
  }
  mark_deployment(metadata, kDeployedByAdmin, context->node_id);
  const auto constraints = placement_constraints_from_manifest(manifest);
  if (!constraints.empty()) {
    if (!context->mesh_cluster) {
      KYR_LOG_DEBUG(kAdminServiceTarget, "Skipping placement validation in standalone mode");
    } else if (auto node = co_await context->mesh_cluster->first_node()) {
      KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Validating placement constraints for {}", id.to_string()));
      auto local = node->record();
      local.state = 3;
      std::vector<core::mesh::ClusterNodeRecord> nodes{local};
      for (auto& record : co_await context->mesh_cluster->node_records()) {
        if (record.node_id == local.node_id) continue;
        KYR_LOG_DEBUG(kAdminServiceTarget, fmt::format("Adding remote node {} with {} labels for placement validation",
                                                       record.node_id, record.labels.size()));
        nodes.push_back(std::move(record));
      }
      if (auto placed = validate_placement_constraints(constraints, nodes); !placed) {
        const auto error = placed.error().to_string();
        KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Placement validation failed: {}", error));
        co_return failure(fmt::format("Placement validation failed: {}", error));
      }
      KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Placement constraints validated for {}", id.to_string()));
    }
  }

  // The start-up reconciliation loads placed modules from the bundle cache: without the
  // bundle there, the module would not run again after a restart. Kept before the
  // registration: the placement nodes fetch it from here as soon as they apply it.
  if (context->bundle_cache && metadata.bundle_checksum && metadata.bundle_size) {
    std::ifstream in(bundle_path, std::ios::binary);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(*metadata.bundle_size));
    // Only as many bytes as were digested: the cache checks them against the checksum.
    if (in && in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()))) {
      auto stored = co_await context->bundle_cache->store(*metadata.bundle_checksum, std::move(bytes));
      if (!stored) {
        KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Failed to keep bundle of {} in the bundle cache: {}",
                                                      id.to_string(), stored.error().to_string()));
      }
    } else {
      KYR_LOG_WARN(kAdminServiceTarget, fmt::format("Failed to read bundle of {} for the bundle cache", id.to_string()));
    }
  }

  auto& registry = *context->registry;
  if (auto registered = co_await registry.register_module(id, loaded->capabilities, metadata); !registered) {
    const auto error = registered.error().to_string();
    KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to register module: {}", error));
    co_return failure(fmt::format("Failed to register module: {}", error));
  }
  // Deployments and extension queries read the manifest from the registry.
  co_await registry.register_manifest(id, manifest);
  std::shared_ptr<core::runtime::RuntimeProvider> provider;
  std::string_view load_log;
  std::string_view ready_log;
  std::optional<std::pair<std::string_view, std::string_view>> missing;  // log, reply
  switch (runtime) {
    case core::RuntimeType::Native:
      provider = context->native_runtime;
      load_log = "Failed to load native module: {}";
      ready_log = "Failed to invoke on_ready for native module: {}";
      if (!provider) missing = {"Native runtime not available for native module", "Native runtime not available in this configuration"};
      break;
    case core::RuntimeType::Process:
      provider = context->process_provider;
      load_log = "Failed to load process module: {}";
      ready_log = "Failed to invoke on_ready for process module: {}";
      if (!provider) missing = {"Process runtime not available for process module", "Process runtime not available in this configuration"};
      break;
    case core::RuntimeType::Wasm:
      provider = context->wasm_provider;
      load_log = "Failed to load WASM module: {}";
      ready_log = "Failed to invoke on_ready for WASM module: {}";
      if (!provider) missing = {"WASM runtime not available for WASM module", "WASM runtime not available in this configuration"};
      break;
  }

  if (missing) {
    KYR_LOG_ERROR(kAdminServiceTarget, missing->first);
    co_await roll_back(context, nullptr, id);
    co_return failure(missing->second);
  }
  if (replaced) {
    if (auto unloaded = co_await replaced->unload_module(id); !unloaded) {
      KYR_LOG_WARN(kAdminServiceTarget,
                   fmt::format("Failed to stop the running instance {}: {}", id.to_string(), unloaded.error().to_string()));
    }
  }
  // The placement nodes start it; this node only when it is one of them.
  const auto placement = co_await registered_placement(registry, context->node_id, id);
  std::expected<void, BundleStartError> started;
  if (placement.here) {
    started = co_await start_loaded_module(*provider, loaded, id, options.require_signatures, registry);
  } else {
    KYR_LOG_INFO(kAdminServiceTarget,
                 fmt::format("Module {} is placed on {}; it starts there", id.to_string(), core::debug_list(placement.nodes)));
  }
  if (started && metadata.bundle_checksum) {
    auto copied = co_await await_bundle_copy(context->bundle_client, placement, id, *metadata.bundle_checksum);
    if (!copied) {
      KYR_LOG_ERROR(kAdminServiceTarget, fmt::format("Failed to register module: {}", copied.error()));
      co_await roll_back(context, provider, id);
      co_return failure(fmt::format("Failed to register module: {}", copied.error()));
    }
  }
  if (!started) {
    const auto& error = started.error();
    if (error.on_ready) {
      KYR_LOG_ERROR(kAdminServiceTarget, fmt::format(fmt::runtime(ready_log), error.text));
    } else {
      KYR_LOG_ERROR(kAdminServiceTarget, fmt::format(fmt::runtime(load_log), error.text));
    }
    co_await roll_back(context, provider, id);
    if (error.on_ready) co_return failure(fmt::format("Module initialization failed (on_ready): {}", error.text));
    co_return failure(fmt::format(fmt::runtime(load_log), error.text));
  }
  // A failed start of the instance this deployment took over is over.
  if (context->module_failures) context->module_failures->started(id);
  const auto module_id = fmt::format("{}-{}", id.name, id.version);
  KYR_LOG_INFO(kAdminServiceTarget, fmt::format("Module registered successfully: {} (runtime: {})", module_id,
                                                core::runtime_type_name(runtime)));
  co_return Json{{"error", nullptr}, {"module_id", module_id}, {"success", true}};
}

}  // namespace kyr::host::admin
