#include "host/deploy/directory_load.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "core/tarn/services_map_json.hpp"
#include "host/deploy/deploy_support.hpp"
#include "host/deploy/ext_json.hpp"
#include "host/deploy/node_instances.hpp"
#include "host/deploy/type_schemas.hpp"
#include "host/host_runtime.hpp"
#include "host/module_loader/capability_declaration.hpp"

namespace kyr::host {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kyr_host";
constexpr std::string_view kSchemaTarget = "kyr_core::config::schema";

constexpr std::array<std::string_view, 6> kBuiltinServices = {"assets",    "storage",   "eventbus",
                                                              "registry", "messaging", "runtime-mesh"};

bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

// The text must be relative without "..", and what it names must stay inside `base`
// once links are resolved (a missing tail is taken as written).
bool acceptable_path(const fs::path& root, const fs::path& base, const std::string& text) {
  const fs::path rel(text);
  if (text.empty() || rel.is_absolute()) return false;
  for (const auto& component : rel) {
    if (component == "..") return false;
  }
  std::error_code ec;
  const auto resolved = fs::weakly_canonical(base / rel, ec);
  if (ec) return false;
  return inside(root, resolved);
}

std::string schema_type(const std::string& key, const std::string& type) {
  if (type == "text" || type == "string" || type == "data") return "string";
  if (type == "int8" || type == "int16") return "u16";
  if (type == "int32" || type == "int64" || type == "integer" || type == "number") return "u32";
  if (type == "bool" || type == "boolean") return "bool";
  if (type == "object") return "object";
  KYR_LOG_WARN(kSchemaTarget, "Unknown TARN config type, treating as string", {{"key", key}, {"tarn_type", type}});
  return "string";
}

bool provides_service(const std::vector<std::string>& provides, const std::string& service) {
  for (const auto& entry : provides) {
    if (entry == service) return true;
    if (entry.size() >= 2 && entry.ends_with(".*") &&
        service.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<HostResult<void>> check_dependencies(std::shared_ptr<core::registry::ModuleRegistry> registry,
                                                            const core::tarn::TarnManifest& manifest,
                                                            const core::registry::ModuleCapabilities& capabilities) {
  auto listed = co_await registry->list_modules();
  if (!listed) {
    co_return core::fail(
        HostError::dependency_error(fmt::format("Failed to query registry: {}", listed.error().to_string())));
  }
  for (const auto& dependency : manifest.dependencies) {
    bool found = false;
    for (const auto& id : *listed) found = found || id.name == dependency.first;
    if (!found) {
      co_return core::fail(HostError::dependency_error(
          fmt::format("Missing module dependency: module '{}' is not registered", dependency.first)));
    }
  }
  for (const auto& service : capabilities.requires_) {
    if (std::ranges::find(kBuiltinServices, service) != kBuiltinServices.end()) continue;
    bool provided = false;
    for (const auto& id : *listed) {
      auto caps = co_await registry->get_capabilities(id);
      if (!caps || !*caps) continue;
      if (provides_service((*caps)->provides, service)) {
        provided = true;
        break;
      }
    }
    if (!provided) {
      co_return core::fail(HostError::dependency_error(
          fmt::format("Missing service dependency: no provider found for service '{}'", service)));
    }
  }
  co_return HostResult<void>{};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

DirectoryRuntime choose_directory_runtime(const core::tarn::TarnManifest& manifest) {
  if (manifest.module.runtime_targets.empty()) {
    KYR_LOG_WARN(kTarget, fmt::format("No runtime_targets declared in manifest for module {}, defaulting to Native",
                                      manifest.module.name));
    return {core::RuntimeType::Native, "native"};
  }
  switch (manifest.module.runtime_targets.front()) {
    case core::tarn::RuntimeTarget::Wasm: return {core::RuntimeType::Wasm, "wasm"};
    case core::tarn::RuntimeTarget::Process: return {core::RuntimeType::Process, "process"};
    case core::tarn::RuntimeTarget::Native: break;
  }
  return {core::RuntimeType::Native, "native"};
}

HostResult<void> check_manifest_paths(const fs::path& directory, const core::tarn::TarnManifest& manifest) {
  std::error_code ec;
  const auto root = fs::canonical(directory, ec);
  if (ec) return core::fail(HostError::module_load_error(fmt::format("Invalid module directory: {}", directory.string())));
  for (const auto& [name, artifact] : manifest.artifacts) {
    if (!acceptable_path(root, root / "bin", artifact.path)) {
      return core::fail(HostError::module_load_error(fmt::format("Invalid artifact path: {}", artifact.path)));
    }
  }
  if (manifest.assets) {
    for (const auto& [name, asset] : *manifest.assets) {
      if (!acceptable_path(root, root, asset.path)) {
        return core::fail(HostError::module_load_error(fmt::format("Invalid asset path: {}", asset.path)));
      }
    }
  }
  return {};
}

core::config::ConfigSchema build_directory_config_schema(
    const std::unordered_map<std::string, core::tarn::ConfigField>& fields) {
  core::config::ConfigSchema schema;
  for (const auto& [key, field] : fields) {
    core::config::ConfigFieldSchema entry;
    entry.name = key;
    entry.field_type = schema_type(key, field.type);
    if (field.allowed_values) {
      std::vector<std::string> allowed;
      for (const auto& value : *field.allowed_values) {
        allowed.push_back(value.is_string() ? value.get<std::string>() : value.dump());
      }
      entry.allowed_values = std::move(allowed);
    }
    entry.default_value = field.default_value;
    if (field.min && field.max) entry.range = std::pair{*field.min, *field.max};
    entry.required = !field.default_value.has_value();
    entry.secret = field.secret.value_or(false);
    schema.emplace(key, std::move(entry));
  }
  return schema;
}

boost::asio::awaitable<DirectoryLoadOutcome> load_directory_module(std::shared_ptr<HostRuntime> host,
                                                                   fs::path directory) {
  DirectoryLoadOutcome outcome{std::nullopt, core::fail(HostError::not_ready())};
  auto failed = [&](HostError error) {
    // Registered before its start failed, the module stays so: the host's record says why.
    if (outcome.registered) {
      host->module_failures->start_failed(*outcome.registered, error.text().empty() ? error.to_string() : error.text());
    }
    outcome.result = core::fail(std::move(error));
    return std::move(outcome);
  };
  KYR_LOG_INFO(kTarget, fmt::format("Loading module from directory: {}", directory.string()));
  // Nothing of a directory is signed: it runs only where signatures are not required.
  if (host->config().require_signatures) {
    co_return failed(HostError::module_load_error(
        fmt::format("Directory module {} needs require_signatures = false", directory.string())));
  }
  const auto manifest_path = directory / "kyr.tarn";
  std::error_code ec;
  (void)fs::status(manifest_path, ec);
  if (ec || !fs::exists(manifest_path, ec)) {
    co_return failed(HostError::module_load_error(
        fmt::format("kyr.tarn not found in directory: {}", directory.string())));
  }
  auto text = co_await read_text_file(*host, manifest_path);
  if (!text) co_return failed(HostError::module_load_error(fmt::format("Failed to read manifest: {}", text.error())));
  auto parsed = core::tarn::validate_tarn_manifest(*text);
  if (!parsed) {
    co_return failed(
        HostError::module_load_error(fmt::format("Invalid manifest: {}", parsed.error().to_string())));
  }
  auto manifest = std::make_shared<const core::tarn::TarnManifest>(std::move(*parsed));
  if (auto paths = check_manifest_paths(directory, *manifest); !paths) co_return failed(std::move(paths.error()));

  const auto runtime = choose_directory_runtime(*manifest);
  const auto artifact = manifest->artifacts.find(std::string(runtime.name));
  if (artifact == manifest->artifacts.end()) {
    co_return failed(
        HostError::module_load_error(fmt::format("No {} artifact found in manifest", runtime.name)));
  }
  const auto artifact_path = directory / "bin" / artifact->second.path;
  if (!fs::exists(artifact_path, ec)) {
    co_return failed(
        HostError::module_load_error(fmt::format("Artifact not found: {}", artifact_path.string())));
  }

  core::ModuleId id{manifest->module.name, manifest->module.version, core::Uuid::new_v4().to_string()};
  // The instance this node already holds for name@version is the one that loads again.
  {
    auto instances = co_await registered_instances(instance_scope(*host), id.name, id.version);
    auto choice = choose_instance(instances, host->config().node_id, false);
    if (choice.kind == InstanceChoice::Kind::Reuse) {
      if (holding_runtime(instance_scope(*host), choice.id)) {
        co_return failed(HostError::module_load_error(fmt::format("Module {} is already loaded", choice.id.to_string())));
      }
      id = choice.id;
      KYR_LOG_INFO(kTarget, fmt::format("Restoring registered instance {}", id.to_string()));
    }
  }
  auto capabilities = derive_requires_from_capabilities(*manifest);

  core::registry::ModuleMetadata metadata;
  metadata.name = manifest->module.name;
  metadata.version = manifest->module.version;
  metadata.description = manifest->module.description;
  metadata.author = manifest->module.author;
  metadata.runtime = runtime.type;
  metadata.replication_factor = 1;
  for (const auto& entry : serialize_ext_values(manifest->ext)) metadata.ext[entry.first] = bytes(entry.second);
  mark_deployment(metadata, kDeployedByManifest, host->config().node_id);

  if (auto deps = co_await check_dependencies(host->registry, *manifest, capabilities); !deps) {
    KYR_LOG_WARN(kTarget, fmt::format("Dev mode: skipping dependency validation for {}: {}", manifest->module.name,
                                      deps.error().to_string()));
  }
  if (auto types = serialize_type_definitions(manifest->types)) metadata.ext["tarn_types"] = bytes(*types);
  if (auto services = core::tarn::serialize_services_json(manifest->services)) {
    metadata.ext["tarn_services"] = bytes(*services);
  }

  if (auto registered = co_await host->registry->register_module(id, capabilities, metadata); !registered) {
    co_return failed(HostError::registry_error(
        fmt::format("Failed to register module: {}", registered.error().to_string())));
  }
  outcome.registered = id;

  if (auto stored = co_await store_module_config_schema(*host->registry, id, *manifest); !stored) {
    co_return failed(std::move(stored.error()));
  }

  std::shared_ptr<core::runtime::RuntimeProvider> provider;
  std::string_view shown;
  switch (runtime.type) {
    case core::RuntimeType::Native:
      provider = host->native_runtime;
      shown = "native";
      if (!provider) co_return failed(HostError::module_load_error("Native runtime not available"));
      break;
    case core::RuntimeType::Process:
      provider = host->process_provider;
      shown = "process";
      if (!provider) co_return failed(HostError::module_load_error("Process runtime not available"));
      break;
    case core::RuntimeType::Wasm:
      provider = host->wasm_provider;
      shown = "WASM";
      if (!provider) co_return failed(HostError::module_load_error("WASM runtime not yet implemented"));
      break;
  }
  core::runtime::ModuleLoadRecord record{id, artifact_path, manifest, directory, nullptr, true};
  auto loaded = co_await provider->load_module_record(std::move(record));
  if (!loaded) {
    co_return failed(HostError::module_load_error(
        fmt::format("Failed to load {} module: {}", shown, loaded.error().to_string())));
  }
  // A WebAssembly load only instantiates: the guest's init runs on the handle. The other
  // runtimes initialise within their load.
  if (runtime.type == core::RuntimeType::Wasm) {
    if (auto init = co_await (*loaded)->init({}); !init) {
      co_return failed(HostError::module_load_error(
          fmt::format("Failed to load {} module: {}", shown, init.error().to_string())));
    }
  }
  loaded->reset();  // the provider keeps the module
  host->module_failures->started(id);
  if (auto ready = co_await provider->on_ready_module(id); !ready) {
    // The runtime holds the module: it runs, but its on-ready failed.
    auto text = fmt::format("Failed to initialize module (on_ready): {}", ready.error().to_string());
    host->module_failures->error(id, text);
    outcome.result = core::fail(HostError::module_load_error(std::move(text)));
    co_return std::move(outcome);
  }
  KYR_LOG_INFO(kTarget, fmt::format("Module loaded: {} v{}", id.name, id.version));
  outcome.result = id;
  co_return std::move(outcome);
}

boost::asio::awaitable<HostResult<core::ModuleId>> load_module_from_directory(std::shared_ptr<HostRuntime> host,
                                                                              fs::path directory) {
  auto outcome = co_await load_directory_module(std::move(host), std::move(directory));
  co_return std::move(outcome.result);
}

}  // namespace kyr::host
