// Construction, command submission and the registry's writes.
#include "core/registry/distributed_registry.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/raft/command_checks.hpp"
#include "core/mesh/registry/rendezvous.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::registry {

namespace {

using mesh::CommandResponse;
using mesh::registry::kDistributedLogTarget;
using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;

constexpr std::string_view kLog = kDistributedLogTarget;

std::string_view reply_kind(const CommandResponse& reply) {
  static constexpr std::array<std::string_view, 6> kNames{"Success",         "Error",
                                                          "KvGetResult",     "KvDeleteResult",
                                                          "KvCompareAndSwapResult", "KvBatchResult"};
  return kNames[reply.value.index()];
}

// The replicated record of a registration. The runtime is carried as given (a process
// module recorded as native would be opened with dlopen elsewhere); description and
// author travel as the two settings of its configuration.
core::ModuleMetadata command_metadata(const ModuleMetadata& record, const ModuleCapabilities& capabilities,
                                      std::uint32_t factor) {
  core::ModuleMetadata m;
  m.name = record.name;
  m.version = record.version;
  m.runtime_type = record.runtime;
  m.config.settings = {{"description", record.description}, {"author", record.author}};
  m.provides_services = capabilities.provides;
  m.dependencies = capabilities.requires_;
  m.replication_factor = factor;
  m.platforms = record.platforms;
  m.bundle_checksum = record.bundle_checksum;
  m.bundle_size = record.bundle_size;
  m.signing_key_fingerprint = record.signing_key_fingerprint;
  m.ext = record.ext;
  return m;
}

// Commands are built outside the coroutines: brace-initialised aggregates holding
// hash maps inside a coroutine frame are miscompiled by g++ 12.
KyrCommand registration_command(const ModuleId& id, const std::string& node, core::ModuleMetadata replicated,
                                const ModuleMetadata& record, std::vector<std::string> targets) {
  KyrCommand::RegisterModule c;
  c.module_id = id;
  c.node_id = node;
  c.metadata = std::move(replicated);
  c.bundle_checksum = record.bundle_checksum.value_or(std::string(mesh::kNoBundleChecksum));
  c.bundle_size = record.bundle_size.value_or(0);
  c.target_nodes = std::move(targets);
  return KyrCommand{std::move(c)};
}

KyrCommand subscription_command(const Uuid& id, const ModuleId& module_id, const std::string& pattern,
                                const std::string& node) {
  KyrCommand::RegisterEventSubscription c;
  c.subscription_id = id.as_bytes();
  c.metadata.id = id.as_bytes();
  c.metadata.module_id = module_id;
  c.metadata.topic_pattern = pattern;
  c.metadata.node_id = node;
  c.metadata.created_at = wall_clock_now();
  return KyrCommand{std::move(c)};
}

KyrCommand removal_command(const ModuleId& id) {
  KyrCommand::RemoveModule c;
  c.module_id = id;
  return KyrCommand{std::move(c)};
}

KyrCommand unsubscribe_command(const Uuid& id) {
  KyrCommand::UnregisterEventSubscription c;
  c.subscription_id = id.as_bytes();
  return KyrCommand{std::move(c)};
}

}  // namespace

bool module_id_round_trips(const ModuleId& id) {
  // "name@version/instance" is cut at every "@", then the second piece at every "/".
  return id.name.find('@') == std::string::npos && id.version.find_first_of("@/") == std::string::npos &&
         id.instance.find_first_of("@/") == std::string::npos;
}

ModuleId mesh_module_id(const ModuleId& id) {
  if (module_id_round_trips(id)) return id;
  return parse_module_id(id.to_string());
}

DistributedRegistry::DistributedRegistry(DistributedRegistryParts parts) : parts_(std::move(parts)) {}

std::shared_ptr<DistributedRegistry> DistributedRegistry::create(DistributedRegistryParts parts) {
  auto registry = std::make_shared<DistributedRegistry>(std::move(parts));
  // The view outlives no registry it calls into: the hook holds a weak handle.
  std::weak_ptr<DistributedRegistry> weak = registry;
  registry->parts_.state->module_change_hook.set([weak](const ModuleId& id, const core::ModuleMetadata* metadata) {
    auto self = weak.lock();
    if (!self) return;
    if (metadata != nullptr) {
      ModuleCapabilities caps;
      caps.provides = metadata->provides_services;
      caps.requires_ = metadata->dependencies;
      self->call_listeners(RegistryEvent{ModuleRegistered{id, std::move(caps)}});
    } else {
      self->call_listeners(RegistryEvent{ModuleUnregistered{id}});
    }
  });
  return registry;
}

boost::asio::awaitable<MeshResult<std::shared_ptr<DistributedRegistry>>> DistributedRegistry::open(
    DistributedRegistryParts parts) {
  if (!parts.storage) co_return fail(MeshRegistryError::storage("no mesh database"));
  {
    auto stats = co_await parts.state->stats.write();
    auto rebuilt = co_await mesh::registry::rebuild_registry_state(*parts.state, *parts.storage, *stats);
    if (!rebuilt) co_return fail(std::move(rebuilt.error()));
  }
  co_return create(std::move(parts));
}

MeshTask<CommandResponse> DistributedRegistry::submit_command(KyrCommand command) {
  // What every node would refuse alike never enters the log.
  if (auto refusal = mesh::refusal_before_apply(command)) {
    co_return fail(MeshRegistryError::configuration(std::move(*refusal)));
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = co_await parts_.submitter->submit(std::move(command));
  if (!reply) co_return fail(std::move(reply.error()));
  {
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto stats = co_await parts_.state->stats.write();
    const auto n = std::max<std::uint64_t>(stats->applied_changes, 1);
    stats->avg_submit_ms += (elapsed_ms - stats->avg_submit_ms) / static_cast<double>(n);
  }
  if (parts_.drain && parts_.applied_watermark) {
    const std::uint64_t watermark = parts_.applied_watermark();
    if (!co_await parts_.drain->wait_applied(watermark, parts_.view_wait)) {
      KYR_LOG_WARN(kLog, "Registry view has not applied the committed entry yet; reads on this node lag",
                   {{"watermark", watermark}, {"wait_ms", static_cast<std::int64_t>(parts_.view_wait.count())}});
    }
  }
  if (const auto* error = std::get_if<CommandResponse::Error>(&reply->value)) {
    co_return fail(MeshRegistryError::consensus(error->text));
  }
  if (!std::holds_alternative<CommandResponse::Success>(reply->value)) {
    KYR_LOG_DEBUG(kLog, "Command executed successfully", {{"response", reply_kind(*reply)}});
  }
  co_return std::move(*reply);
}

std::vector<std::string> DistributedRegistry::placement_candidates() const {
  std::vector<std::string> listed;
  if (parts_.peers) {
    listed.push_back(parts_.node_id);
    for (auto& peer : parts_.peers()) listed.push_back(std::move(peer));
  } else {
    listed = parts_.state->active_nodes.keys();
  }
  // A node listed twice (this node also among its peers) must not take two of the
  // module's replicas.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& node : listed) {
    if (seen.insert(node).second) out.push_back(std::move(node));
  }
  return out;
}

Task<void> DistributedRegistry::register_module(ModuleId module_id, ModuleCapabilities capabilities,
                                                ModuleMetadata metadata) {
  co_return co_await register_module_on(std::string(), std::move(module_id), std::move(capabilities),
                                        std::move(metadata));
}

Task<void> DistributedRegistry::register_module_here(ModuleId module_id, ModuleCapabilities capabilities,
                                                     ModuleMetadata metadata) {
  co_return co_await register_module_on(parts_.node_id, std::move(module_id), std::move(capabilities),
                                        std::move(metadata));
}

Task<void> DistributedRegistry::register_module_on(std::string node, ModuleId module_id,
                                                   ModuleCapabilities capabilities, ModuleMetadata metadata) {
  KYR_LOG_DEBUG(kLog, "DistributedRegistry::register_module called", {{"module_id", module_id.debug_string()}});
  // An id that reads back as another (a name holding "@") would register a module
  // under a name it does not have.
  if (!module_id_round_trips(module_id)) {
    co_return fail(CoreError::configuration(fmt::format(
        "Module id {} cannot be registered: \"@\" and \"/\" are reserved in its version and instance, \"@\" in its name",
        module_id.debug_string())));
  }
  const ModuleId& mesh_id = module_id;
  KYR_LOG_DEBUG(kLog, "Mesh module_id", {{"mesh_module_id", mesh_id.to_string()}});

  const std::uint32_t factor = metadata.replication_factor == 0 ? 1 : metadata.replication_factor;
  // A module with a bundle runs where the rendezvous over this node and its peers puts
  // it; one without (a directory's, the built-in module) exists only here, a worker's
  // stays on the worker, and one this node declares for itself runs here first, its
  // further replicas by the rendezvous.
  std::vector<std::string> targets;
  // Only this registration names the keeper, never the caller's metadata.
  metadata.ext.erase(std::string(kBundleKeeperExt));
  std::vector<std::string> ranking;
  if (metadata.bundle_checksum) {
    const auto candidates = placement_candidates();
    ranking = mesh::registry::rendezvous_select_nodes(
        mesh_id, static_cast<std::uint32_t>(std::min<std::size_t>(candidates.size(), UINT32_MAX)), candidates);
  }
  if (node == parts_.node_id) {
    targets.push_back(node);
    for (const auto& candidate : ranking) {
      if (targets.size() >= factor) break;
      if (candidate != node) targets.push_back(candidate);
    }
  } else if (!node.empty()) {
    targets.push_back(node);
  } else if (!metadata.bundle_checksum) {
    targets.push_back(parts_.node_id);
  } else {
    targets.assign(ranking.begin(), ranking.begin() + std::min<std::size_t>(factor, ranking.size()));
    if (targets.empty()) targets.push_back(parts_.node_id);
    KYR_LOG_DEBUG(kLog, fmt::format("Placement strategy: {} target nodes for replication_factor={}, cluster_nodes={}",
                                    targets.size(), factor, ranking.size()));
  }
  // The bundle lives on two nodes at least, so that no single death loses it: when the
  // placement and this node are one node, the next of the ranking keeps a copy.
  if (metadata.bundle_checksum && targets.size() == 1 && targets.front() == parts_.node_id) {
    for (const auto& candidate : ranking) {
      if (candidate == parts_.node_id) continue;
      metadata.ext[std::string(kBundleKeeperExt)] = std::vector<std::uint8_t>(candidate.begin(), candidate.end());
      break;
    }
  }
  core::ModuleMetadata replicated = command_metadata(metadata, capabilities, factor);

  KyrCommand command = registration_command(mesh_id, node.empty() ? parts_.node_id : node, std::move(replicated),
                                            metadata, std::move(targets));
  KYR_LOG_DEBUG(kLog, "Calling submit_command");
  auto submitted = co_await submit_command(std::move(command));
  if (!submitted) {
    const auto text = submitted.error().to_string();
    KYR_LOG_ERROR(kLog, "submit_command failed", {{"error", text}});
    co_return fail(CoreError::configuration(text));
  }
  KYR_LOG_DEBUG(kLog, "submit_command completed", {{"result", reply_kind(*submitted)}});
  // The view follows the log: a module missing here after the bounded wait appears
  // when this node applies the entry. Applying the command out of the log instead
  // could revive a module that a later entry removed.
  if (!parts_.state->modules.contains(mesh_id)) {
    KYR_LOG_WARN(kLog,
                 "Module not yet in the in-memory module map although the client write returned success; it appears "
                 "once this node applies the entry",
                 {{"module_id", mesh_id.to_string()}});
  }
  co_return Result<void>{};
}

Task<void> DistributedRegistry::unregister_module(ModuleId module_id) {
  const ModuleId key = mesh_module_id(module_id);
  auto dependents = parts_.state->dependents.get(key);
  if (dependents && !dependents->empty()) {
    co_return fail(CoreError::configuration(
        fmt::format("Module {} has dependents: {}", module_id.to_string(), mesh::registry::module_id_debug_list(*dependents))));
  }
  auto submitted = co_await submit_command(removal_command(key));
  if (!submitted) co_return fail(CoreError::configuration(submitted.error().to_string()));
  co_return Result<void>{};
}

Task<Uuid> DistributedRegistry::register_event_subscription(ModuleId module_id, std::string topic_pattern) {
  const Uuid id = Uuid::new_v4();
  auto submitted = co_await submit_command(subscription_command(id, module_id, topic_pattern, parts_.node_id));
  if (!submitted) {
    co_return fail(CoreError::runtime(fmt::format("Failed to register subscription: {}", submitted.error().to_string())));
  }
  KYR_LOG_INFO(kLog, "Event subscription registered and replicated via Raft",
               {{"module_id", module_id.to_string()},
                {"topic_pattern", topic_pattern},
                {"subscription_id", id.to_string()},
                {"node_id", parts_.node_id}});
  co_return id;
}

Task<void> DistributedRegistry::unregister_event_subscription(Uuid subscription_id) {
  auto submitted = co_await submit_command(unsubscribe_command(subscription_id));
  if (!submitted) {
    co_return fail(
        CoreError::runtime(fmt::format("Failed to unregister subscription: {}", submitted.error().to_string())));
  }
  KYR_LOG_INFO(kLog, "Event subscription unregistered and replicated via Raft",
               {{"subscription_id", subscription_id.to_string()}});
  co_return Result<void>{};
}

Task<void> DistributedRegistry::add_change_listener(std::shared_ptr<RegistryListener> listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
  co_return Result<void>{};
}

void DistributedRegistry::call_listeners(const RegistryEvent& event) const {
  std::vector<std::shared_ptr<RegistryListener>> copy;
  {
    std::lock_guard lock(listeners_mutex_);
    copy = listeners_;
  }
  // No lock held: a listener may read the registry.
  for (const auto& listener : copy) listener->on_registry_event(event);
}

void DistributedRegistry::set_endpoint_registry(std::shared_ptr<endpoints::EndpointRegistry> registry) {
  std::lock_guard lock(endpoint_mutex_);
  if (!endpoint_registry_) endpoint_registry_ = std::move(registry);
}

std::shared_ptr<endpoints::EndpointRegistry> DistributedRegistry::endpoint_registry() const {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_registry_;
}

}  // namespace kyr::core::registry
