#include "core/registry/registry_request_handler.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/registry/forwarded_submission.hpp"
#include "core/registry/registry_write_operation.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"

namespace kyr::core::registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "kyr_core::mesh";

mesh::HandlerOutcome refused(std::string reason) {
  return {false, fmt::format("Registry write refused: {}", reason)};
}

bool placed_on(const DistributedRegistry& registry, const ModuleId& id, const std::string& node) {
  auto placements = registry.state().placements.get(mesh_module_id(id));
  if (!placements) return false;
  return std::ranges::any_of(*placements, [&](const auto& p) { return p.node_id == node; });
}

asio::awaitable<mesh::RegistryQueryOutcome> answer_query(std::shared_ptr<DistributedRegistry> registry,
                                                         std::string module_id_text) {
  auto id = deserialize_module_id(std::string_view(module_id_text));
  if (!id) co_return mesh::RegistryQueryOutcome{{}, fmt::format("Failed to deserialize module_id: {}", id.error().to_string())};
  if (!registry) co_return mesh::RegistryQueryOutcome{{}, std::string("Registry error: Registry stopped")};
  auto record = registry->state().modules.get(mesh_module_id(*id));
  if (!record) co_return mesh::RegistryQueryOutcome{};
  auto json = serialize_module_metadata(*record);
  if (!json) co_return mesh::RegistryQueryOutcome{{}, fmt::format("Failed to serialize metadata: {}", json.error().to_string())};
  try {
    co_return mesh::RegistryQueryOutcome{json->dump(), {}};
  } catch (const std::exception& e) {
    co_return mesh::RegistryQueryOutcome{{}, fmt::format("Failed to serialize metadata: {}", e.what())};
  }
}

asio::awaitable<mesh::HandlerOutcome> answer_write(std::weak_ptr<DistributedRegistry> weak, KnownNode known,
                                                   mesh::RegistryWriteHandler submissions, std::string payload,
                                                   std::string sender) {
  try {
    if (mesh::registry::is_forwarded_submission(payload)) {
      if (!submissions) co_return mesh::HandlerOutcome{false, std::string("Unsupported registry write request")};
      co_return co_await submissions(std::move(payload), std::move(sender));
    }
    if (!known || !known(sender)) {
      KYR_LOG_WARN(kLog, "Registry write refused: sender is not a known node", {{"sender", sender}});
      co_return refused(fmt::format("node {} is not a known node of the cluster", sender));
    }
    auto registry = weak.lock();
    if (!registry) co_return mesh::HandlerOutcome{false, std::string("Registry stopped")};
    co_return co_await apply_worker_write(*registry, std::move(payload), std::move(sender));
  } catch (const std::exception& e) {
    co_return mesh::HandlerOutcome{false, fmt::format("Registry write failed: {}", e.what())};
  }
}

}  // namespace

mesh::RegistryQueryHandler registry_query_handler(std::weak_ptr<DistributedRegistry> registry) {
  return [registry](std::string module_id_text) { return answer_query(registry.lock(), std::move(module_id_text)); };
}

mesh::RegistryWriteHandler registry_write_handler(std::weak_ptr<DistributedRegistry> registry, KnownNode known,
                                                  mesh::RegistryWriteHandler submissions) {
  return [registry, known = std::move(known), submissions = std::move(submissions)](std::string payload,
                                                                                   std::string sender) {
    return answer_write(registry, known, submissions, std::move(payload), std::move(sender));
  };
}

asio::awaitable<mesh::HandlerOutcome> apply_worker_write(DistributedRegistry& registry, std::string payload,
                                                         std::string sender) {
  auto op = read_write_operation(payload);
  if (!op) co_return refused(fmt::format("invalid write operation: {}", op.error()));
  const ModuleId& id = op->module_id;
  switch (op->kind) {
    case WriteOperation::Kind::Register: {
      auto caps = read_capabilities_json(op->capabilities_json);
      if (!caps) co_return refused(fmt::format("invalid capabilities_json: {}", caps.error()));
      auto metadata = read_registry_metadata_json(op->metadata_json);
      if (!metadata) co_return refused(fmt::format("invalid metadata_json: {}", metadata.error()));
      if (metadata->name != id.name || metadata->version != id.version) {
        co_return refused(fmt::format("metadata names {}@{}, not module {}", metadata->name, metadata->version,
                                      id.to_string()));
      }
      // A worker may not take over a module that another node runs.
      if (registry.state().modules.contains(mesh_module_id(id)) && !placed_on(registry, id, sender)) {
        co_return refused(fmt::format("module {} is not placed on node {}", id.to_string(), sender));
      }
      auto done = co_await registry.register_module_on(sender, id, std::move(*caps), std::move(*metadata));
      if (!done) co_return mesh::HandlerOutcome{false, done.error().to_string()};
      co_return mesh::HandlerOutcome{true, {}};
    }
    case WriteOperation::Kind::Unregister:
    case WriteOperation::Kind::UpdateHealth: {
      if (!placed_on(registry, id, sender)) {
        co_return refused(fmt::format("module {} is not placed on node {}", id.to_string(), sender));
      }
      auto done = op->kind == WriteOperation::Kind::Unregister
                      ? co_await registry.unregister_module(id)
                      : co_await registry.update_health(id, parse_health_status(op->status).value_or(HealthStatus{}));
      if (!done) co_return mesh::HandlerOutcome{false, done.error().to_string()};
      co_return mesh::HandlerOutcome{true, {}};
    }
  }
  co_return refused("unknown write operation");
}

}  // namespace kyr::core::registry
