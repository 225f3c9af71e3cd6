#include "host/deploy/type_schemas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/tarn/type_capnp_schema.hpp"
#include "host/deploy/directory_load.hpp"

namespace kyr::host {

namespace {

constexpr std::string_view kTarget = "kyr_host";

template <class T>
std::vector<const T*> by_ordinal(const std::vector<T>& items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->ordinal < b->ordinal; });
  return out;
}

// Copies `from` into `to`. Links are neither followed nor copied: the docs come from a
// bundle, and a link could reach any file of the host.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return ec;
  std::filesystem::directory_iterator it(from, ec);
  if (ec) return ec;
  for (const auto& entry : it) {
    const auto status = entry.symlink_status(ec);
    if (ec) return ec;
    const auto target = to / entry.path().filename();
    if (std::filesystem::is_directory(status)) {
      if (auto sub = copy_tree(entry.path(), target)) return sub;
    } else if (std::filesystem::is_regular_file(status)) {
      std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return ec;
    }
  }
  return {};
}

}  // namespace

core::Result<std::string> type_schema_text(const core::ModuleId& id, std::string_view type_name,
                                           const core::tarn::TypeDefinition& definition) {
  std::string out =
      fmt::format("@0x{:x};\n\n", core::tarn::capnp_schema_id(id.name, id.version, type_name));
  if (const auto* s = definition.as_struct()) {
    if (auto st = core::tarn::render_capnp_struct(out, type_name, s->fields); !st) {
      return core::fail(core::CoreError::configuration(
          fmt::format("Failed to generate schema for type '{}': {}", type_name, st.error().to_string())));
    }
  } else if (const auto* e = definition.as_enum()) {
    out += fmt::format("enum {} {{\n", type_name);
    for (const auto* value : by_ordinal(e->values)) {
      if (value->description) out += fmt::format("  # {}\n", *value->description);
      out += fmt::format("  {} @{};\n", value->name, value->ordinal);
    }
    out += "}\n";
  } else if (const auto* u = definition.as_union()) {
    out += fmt::format("struct {} {{\n  union {{\n", type_name);
    for (const auto* variant : by_ordinal(u->variants)) {
      out += fmt::format("    {} @{} :{}{};\n", core::tarn::to_camel_case(variant->name), variant->ordinal, type_name,
                         core::tarn::to_pascal_case(variant->name));
    }
    out += "  }\n}\n";
  }
  return out;
}

core::Result<void> register_type_schemas(SchemaRegistry& registry, const core::ModuleId& id,
                                         const core::tarn::TarnManifest& manifest) {
  auto version = core::semver::Version::parse(id.version);
  if (!version) {
    return core::fail(
        core::CoreError::configuration(fmt::format("Invalid module version: {}", version.error().to_string())));
  }
  std::vector<std::shared_ptr<const TypeSchema>> built;
  for (const auto& [name, definition] : manifest.types) {
    auto text = type_schema_text(id, name, definition);
    if (!text) return core::fail(std::move(text.error()));
    built.push_back(std::make_shared<const TypeSchema>(
        TypeSchema{definition, name, id.name, id.version, id.instance, std::move(*text),
                   core::tarn::capnp_schema_id(id.name, id.version, name)}));
  }
  auto find = [&](const std::string& type_name) -> std::shared_ptr<const TypeSchema> {
    for (const auto& schema : built) {
      if (schema->type_name == type_name) return schema;
    }
    return nullptr;
  };
  // A side naming a primitive (`text`, `[uint8]`, ...) or nothing (a service of methods)
  // has no struct schema: it is left empty rather than failing the module's schemas.
  auto side = [&](const std::string& service_name, const std::string& type_name,
                  std::string_view which) -> core::Result<std::shared_ptr<const TypeSchema>> {
    if (auto schema = find(type_name)) return schema;
    if (type_name.empty() || core::tarn::is_primitive_type_name(type_name)) {
      return std::shared_ptr<const TypeSchema>{};
    }
    return core::fail(core::CoreError::configuration(
        fmt::format("Service '{}' {} type '{}' not found in types", service_name, which, type_name)));
  };
  std::vector<ServiceSchema> services;
  for (const auto& [name, service] : manifest.services) {
    auto input = side(name, service.input, "input");
    if (!input) return core::fail(std::move(input.error()));
    auto output = side(name, service.output, "output");
    if (!output) return core::fail(std::move(output.error()));
    services.push_back(ServiceSchema{name, id.name, id.version, id.instance, service.description, std::move(*input),
                                     std::move(*output), *version});
  }
  std::unique_lock types_lock(registry.types_mutex);
  std::unique_lock services_lock(registry.services_mutex);
  for (auto& schema : built) {
    auto key = fmt::format("{}:{}:{}", id.name, id.version, schema->type_name);
    registry.types.insert_or_assign(std::move(key), std::move(schema));
  }
  for (auto& service : services) {
    auto key = service.service_name;
    registry.services[key].push_back(std::move(service));
  }
  return {};
}

boost::asio::awaitable<HostResult<void>> store_module_config_schema(core::registry::ModuleRegistry& registry,
                                                                    const core::ModuleId& id,
                                                                    const core::tarn::TarnManifest& manifest) {
  const auto module_key = fmt::format("{}:{}", id.name, id.version);
  auto schema = build_directory_config_schema(manifest.config);
  KYR_LOG_DEBUG(kTarget, fmt::format("Built config schema for {}: {} fields", module_key, schema.size()));
  if (auto stored = co_await registry.store_config_schema(module_key, std::move(schema)); !stored) {
    co_return core::fail(HostError::registry_error(
        fmt::format("Failed to store config schema for {}: {}", module_key, stored.error().to_string())));
  }
  co_return HostResult<void>{};
}

void persist_module_docs(ModuleDocsStore& store, const core::ModuleId& id,
                         const std::optional<std::filesystem::path>& docs_dir) {
  if (!docs_dir) return;
  std::error_code ec;
  (void)std::filesystem::status(*docs_dir, ec);
  if (ec) return;
  auto temp = core::TempDir::create(".tmp");
  if (!temp) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to persist docs for {}: {}", id.to_string(), temp.error().to_string()));
    return;
  }
  if (auto failed = copy_tree(*docs_dir, temp->path())) {
    // The guard removes the partial copy.
    KYR_LOG_WARN(kTarget, fmt::format("Failed to persist docs for {}: {}", id.to_string(), failed.message()));
    return;
  }
  store.insert(id.name, temp->release());
  KYR_LOG_DEBUG(kTarget, fmt::format("Persisted documentation for module '{}'", id.name));
}

}  // namespace kyr::host
