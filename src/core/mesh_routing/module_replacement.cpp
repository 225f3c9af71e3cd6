/*
 * Restores the instances a dead node was running by deploying replacements on active nodes. A pool
 * of target nodes is chosen first, then each affected module gets a plan under the table's mutex.
 * The plans are carried out one after another with the mutex released, since a deployment suspends
 * and may wait between retries. After a module's deployments, the results are merged into the
 * shared instance table under the mutex again, then the callbacks run and the placement record is
 * stored. The remaining functions turn stored metadata into a loaded and initialised module.
 */
#include "core/mesh_routing/module_replacement.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include "core/common/duration_format.hpp"
#include "core/log/log.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh_routing/node_group_router.hpp"
#include "core/mesh_routing/node_health_monitor.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_metadata_json.hpp"

namespace kyr::core::mesh_routing {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::runtime_mesh";
// Storage namespace shared by the "module:" keys read here and the "placement:" keys written here;
// changing it makes metadata stored earlier unreachable, and without metadata nothing is
// redeployed.
constexpr std::string_view kSystemModule = "__system__";

// Decides both which instances are replaced and which survive the merge. An instance in another
// state, such as Failed or Stopped, is neither counted as lost nor kept in the table once its
// module is processed.
bool live(InstanceState state) { return state == InstanceState::Loading || state == InstanceState::Running; }

// Clamped to 0.0 when the clock reads at or before `start`, so a printed duration is not negative.
double seconds_since(const Clock& clock, Clock::TimePoint start) {
  const auto now = clock.now();
  if (now <= start) return 0.0;
  return std::chrono::duration<double>(now - start).count();
}

// Goes straight to stdout, bypassing the log's targets and levels.
void timing(std::string_view line) { std::fputs(fmt::format("[TIMING] {}\n", line).c_str(), stdout); }

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The active nodes the dead node's modules may go to: its own group's when the groups are
// set up and one of them is active, else all.
std::vector<std::string> active_pool(const ReplacementParts& parts, const std::string& dead) {
  // Keeps the order of the cluster manager's snapshot, and that order later decides which node is
  // given the first replacement. The dead node is not filtered out by id, so its state must have
  // left active before this runs.
  std::vector<std::string> active;
  for (const auto& [id, info] : parts.cluster_manager->nodes_snapshot()) {
    if (info.state == mesh::kNodeActive) active.push_back(id);
  }
  // An empty result is passed on as it is; the caller turns it into an error.
  if (active.empty() || !parts.groups || !parts.groups->initialized()) return active;
  const std::uint64_t count = parts.groups->config().group_count;
  for (std::uint64_t g = 0; g < count; ++g) {
    const auto members = parts.groups->group_members(g);
    // Groups are searched from 0 upwards and the first one containing the dead node decides, so
    // later groups are not looked at.
    if (std::ranges::find(members, dead) == members.end()) continue;
    std::vector<std::string> kept;
    for (const auto& id : active) {
      if (std::ranges::find(members, id) != members.end()) kept.push_back(id);
    }
    // Running outside the group is preferred to not running at all. With dead node n1 in group
    // {n1, n2} and n2 inactive too, the pool becomes every active node.
    if (kept.empty()) {
      KYR_LOG_WARN(kTarget, fmt::format("GROUP FALLBACK: No healthy nodes in group {} - using global pool", g));
      return active;
    }
    KYR_LOG_DEBUG(kTarget, fmt::format("Group-aware recovery: {} healthy nodes in group {} for dead node {}", kept.size(),
                                       g, dead));
    return kept;
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Dead node {} not in any group - using global pool", dead));
  return active;
}

// The outcome of planning for one module, held by value so that it stays usable after the table's
// mutex is released and the table changes. `targets` has one entry per instance to create and may
// repeat a node.
struct ModulePlan {
  ModuleId module_id;
  std::vector<ModuleInstance> survivors;
  std::vector<std::string> targets;
  // What a new instance is made from: a survivor, else the dead node's own instance (a
  // module that ran there alone must not be lost with it).
  std::optional<ModuleInstance> templ;
};

// Under the table's lock: which modules lost an instance and where the missing ones go.
std::vector<ModulePlan> plan_replacement(ModuleInstanceTable& modules, const std::string& dead,
                                         const std::vector<std::string>& pool) {
  std::vector<ModulePlan> plans;
  KYR_LOG_DEBUG(kTarget, fmt::format("Total modules in system: {}", modules.size()));
  for (const auto& [id, instances] : modules) {
    // A module with an instance there in any state gets a plan, even if that instance was not
    // live. Such a plan may have no targets, but it still goes through the merge, which removes
    // the dead node's entry.
    if (std::ranges::none_of(instances, [&](const ModuleInstance& i) { return i.node_id == dead; })) continue;
    ModulePlan plan{id, {}, {}, std::nullopt};
    std::size_t needed = 0;
    for (const auto& instance : instances) {
      if (!live(instance.state)) continue;
      // The instance count to restore is taken from the live entries, the dead node's included; no
      // configured replica count is consulted.
      ++needed;
      if (instance.node_id != dead) {
        plan.survivors.push_back(instance);
      } else if (!plan.templ) {
        plan.templ = instance;
      }
    }
    // A survivor replaces the dead node's instance as template, whichever came first in the list.
    // The template supplies the module id, version and config of the new table entry; the
    // deployment itself uses the stored metadata.
    if (!plan.survivors.empty()) plan.templ = plan.survivors.front();
    // Equals the number of live instances on the dead node. Live instances on n1, n1 and n2 with
    // n1 dead give needed 3, one survivor and 2 missing. The comparison keeps the unsigned
    // subtraction from wrapping.
    const std::size_t missing = needed > plan.survivors.size() ? needed - plan.survivors.size() : 0;
    KYR_LOG_DEBUG(kTarget, fmt::format("Module {} has {} surviving instances, need {} total", id.to_string(),
                                       plan.survivors.size(), needed));
    if (missing > 0) {
      std::vector<std::string> candidates;
      for (const auto& node : pool) {
        // Nodes already running a live instance are left out, so replacements spread over nodes
        // new to this module while there are some.
        if (std::ranges::none_of(plan.survivors, [&](const ModuleInstance& i) { return i.node_id == node; })) {
          candidates.push_back(node);
        }
      }
      if (candidates.empty()) candidates = pool;  // a node may then host a second instance
      // Assigned round robin: 3 missing over candidates {a, b} gives a, b, a. The pool must not be
      // empty, since the modulo would then divide by zero; the caller returns early in that case.
      for (std::size_t i = 0; i < missing; ++i) plan.targets.push_back(candidates[i % candidates.size()]);
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Up to three attempts, 1 s then 2 s apart; without metadata nothing is deployed.
boost::asio::awaitable<std::optional<ModuleInstance>> place_instance(const ReplacementParts& parts,
                                                                     const ModuleInstance& templ,
                                                                     const std::string& target) {
  // `parts`, `templ` and `target` are references held across suspensions, so the caller must keep
  // them alive until this coroutine finishes, as awaiting it directly does.
  const ModuleId& id = templ.module_id;
  std::optional<ModuleMetadata> metadata;
  // Read once, ahead of the retry loop: a failed or missing read ends the placement at once and is
  // not retried.
  if (parts.storage) metadata = co_await stored_module_metadata(*parts.storage, id);
  if (!metadata) {
    KYR_LOG_ERROR(kTarget, fmt::format("No original metadata found for {}, not deploying it on node {}", id.to_string(),
                                       target));
    co_return std::nullopt;
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Retrieved original metadata for {} with wasm_path={}", id.to_string(),
                                     metadata->wasm_path ? fmt::format("Some(\"{}\")", metadata->wasm_path->string())
                                                         : std::string("None")));
  for (std::uint32_t attempt = 0; attempt < kDeployAttempts; ++attempt) {
    if (attempt > 0) {
      // `attempt` is at least 1 here, so the waits are 2 and then 4 times the base; a base of 500
      // ms gives 1 s and 2 s.
      const auto backoff = parts.retry_base * (1u << attempt);
      const auto deadline = parts.clock->now() + backoff;
      KYR_LOG_DEBUG(kTarget, fmt::format("Retry {} for module {} after {} backoff", attempt, id.to_string(),
                                         format_duration_short(backoff)));
      co_await parts.clock->sleep_until(deadline);
    }
    // Stands as the result when no deploy function was supplied, so that case runs through the
    // same retries and ends as a failed placement.
    ResultOf<void, std::string> deployed = fail(std::string("no deployer"));
    // An exception derived from std::exception counts as a failed attempt, so one throwing
    // deployment neither skips its retries nor stops the modules still waiting.
    try {
      if (parts.deploy) deployed = co_await parts.deploy(id, target, *metadata);
    } catch (const std::exception& e) {
      deployed = fail(std::string(e.what()));
    }
    if (deployed) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Successfully deployed module {} on node {} (attempt {})", id.to_string(),
                                         target, attempt + 1));
      // Entered directly as Running. The table is not touched here; the caller adds the returned
      // instance during its merge.
      co_return ModuleInstance{id, target, templ.version, templ.config, InstanceState::Running};
    }
    KYR_LOG_WARN(kTarget, fmt::format("Failed to deploy module {} on node {}: {} (attempt {})", id.to_string(), target,
                                      deployed.error(), attempt + 1));
  }
  KYR_LOG_ERROR(kTarget, fmt::format("Failed to reschedule module {} after {} retries", id.to_string(), kDeployAttempts));
  co_return std::nullopt;
}

// Stores the node ids as a JSON array under "placement:<module id>", for example ["n2","n3"],
// replacing the earlier value. A node hosting two instances appears twice. A storage error is
// logged and not returned, so the table and the stored record can differ afterwards.
boost::asio::awaitable<void> update_placement_records(const ReplacementParts& parts, const ModuleId& id,
                                                      const std::vector<ModuleInstance>& instances) {
  if (!parts.storage) co_return;
  std::vector<std::string> nodes;
  for (const auto& i : instances) nodes.push_back(i.node_id);
  const std::string json = nlohmann::json(nodes).dump();
  const std::vector<std::uint8_t> bytes(json.begin(), json.end());
  const std::string key = fmt::format("placement:{}", id.to_string());
  auto stored = co_await parts.storage->kv_put(kSystemModule, key, bytes, unix_seconds());
  if (!stored) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to update placement records for {}: Storage error: {}", id.to_string(),
                                      stored.error().to_string()));
    co_return;
  }
  std::vector<std::string> quoted;
  for (const auto& n : nodes) quoted.push_back(fmt::format("\"{}\"", n));
  KYR_LOG_DEBUG(kTarget, fmt::format("Updated placement records for {} to {} nodes: [{}]", id.to_string(), nodes.size(),
                                     fmt::join(quoted, ", ")));
}
}  // namespace

// The switch has no default, which lets a compiler warn when a new state is left out; the final
// return covers values outside the enumeration.
std::string_view instance_state_name(InstanceState state) {
  switch (state) {
    case InstanceState::Loading: return "Loading";
    case InstanceState::Running: return "Running";
    case InstanceState::Failed: return "Failed";
    case InstanceState::Stopping: return "Stopping";
    case InstanceState::Stopped: return "Stopped";
    case InstanceState::Quarantined: return "Quarantined";
  }
  return "Unknown";
}

// The first match wins: `wasm_path` whatever the runtime type, then the "path" setting, then a
// name derived from the type. A module "echo" with neither gives "echo" for Process, "echo.wasm"
// for Wasm and "echo.so" for Native.
std::filesystem::path replacement_artefact_path(const ModuleMetadata& metadata) {
  if (metadata.wasm_path) return *metadata.wasm_path;
  if (auto it = metadata.config.settings.find("path"); it != metadata.config.settings.end()) return it->second;
  switch (metadata.runtime_type) {
    case RuntimeType::Process: return metadata.name;
    case RuntimeType::Wasm: return fmt::format("{}.{}", metadata.name, "wasm");
    case RuntimeType::Native: break;
  }
  return fmt::format("{}.{}", metadata.name, "so");
}

// Builds the Cap'n Proto message without a generated schema, so meaning rests on pointer positions
// alone: root pointer 0 holds the settings and pointer 1 the sections. Reordering them would still
// produce a valid message, but a reader would find the wrong content.
ResultOf<std::vector<std::uint8_t>, std::string> encode_module_config_message(const ModuleConfig& config) {
  using Entries = ModuleConfig::Settings;
  // Writes one map as a list of structs with no data words and two pointers, key first and value
  // second. The same layout serves the top-level settings and the entries of each section.
  auto fill = [](capnp::AnyPointer::Builder slot, const Entries& entries) {
    auto list = slot.initAsListOfAnyStruct(0, 2, static_cast<unsigned>(entries.size()));
    unsigned i = 0;
    for (const auto& [key, value] : entries) {
      auto pointers = list[i++].getPointerSection();
      pointers[0].setAs<capnp::Text>(key);
      pointers[1].setAs<capnp::Text>(value);
    }
  };
  // Lists are counted in 32 bits; a configuration this large is refused.
  constexpr std::size_t kMaxEntries = 1U << 24;
  // At two words per entry, 2^24 entries take 2^25 words, below the 2^29 a Cap'n Proto list
  // pointer can count, and the casts to unsigned lose nothing. The checks come before the message
  // is allocated.
  if (config.settings.size() > kMaxEntries || config.sections.size() > kMaxEntries) {
    return fail(std::string("too many configuration entries"));
  }
  for (const auto& [name, entries] : config.sections) {
    if (entries.size() > kMaxEntries) return fail(std::string("too many configuration entries"));
  }
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 2);
    auto pointers = root.getPointerSection();
    fill(pointers[0], config.settings);
    auto sections = pointers[1].initAsListOfAnyStruct(0, 2, static_cast<unsigned>(config.sections.size()));
    unsigned i = 0;
    // A section is a struct of two pointers, its name and its own entry list. The index advances
    // with the map iteration and ends at the list size allocated from the same map.
    for (const auto& [name, entries] : config.sections) {
      auto section = sections[i++].getPointerSection();
      section[0].setAs<capnp::Text>(name);
      fill(section[1], entries);
    }
    // The flat array includes the segment table, so the bytes are a complete standalone message.
    // They are copied out because `words` is released on return.
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const kj::Exception& e) {
    // Cap'n Proto reports failures as kj::Exception; they are converted here so callers deal with
    // one error channel.
    return fail(std::string(e.getDescription().cStr()));
  }
}

// Loads the module through the provider matching its runtime type, then initialises it with the
// encoded configuration; success is reported once both have succeeded. `node` is used in messages
// only and does not select where the load happens. The arguments are taken by value because the
// coroutine suspends while using them.
boost::asio::awaitable<ResultOf<void, std::string>> deploy_module_on_node(DeployRuntimes runtimes, ModuleId id,
                                                                           std::string node, ModuleMetadata metadata) {
  const auto start = std::chrono::steady_clock::now();
  const auto at = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now <= start ? 0.0 : std::chrono::duration<double>(now - start).count();
  };
  const std::string text = id.to_string();
  KYR_LOG_INFO(kTarget, fmt::format("Deploying module {} on node {} with runtime {}", text, node,
                                    runtime_type_name(metadata.runtime_type)));
  timing(fmt::format("deploy_module_on_node START for {} on {}", text, node));
  std::shared_ptr<runtime::RuntimeProvider> provider;
  tarn::RuntimeTarget target = tarn::RuntimeTarget::Wasm;
  switch (metadata.runtime_type) {
    case RuntimeType::Native:
      KYR_LOG_WARN(kTarget, fmt::format("Native runtime not yet available, using WASM runtime for module {}", text));
      provider = runtimes.wasm;
      target = tarn::RuntimeTarget::Native;
      break;
    case RuntimeType::Wasm: provider = runtimes.wasm; break;
    case RuntimeType::Process:
      provider = runtimes.process;
      target = tarn::RuntimeTarget::Process;
      break;
  }
  // A cluster may be set up without one of the runtimes; this check turns the null provider into
  // an error before it is dereferenced.
  if (!provider) {
    co_return fail(fmt::format("Failed to load module {} on node {}: no {} runtime in this cluster", text, node,
                               runtime_type_name(metadata.runtime_type)));
  }
  const auto artefact = replacement_artefact_path(metadata);
  // The manifest is assembled from the stored metadata, not read from beside the artefact, so
  // services and dependencies come from what was recorded for the module.
  auto manifest = std::make_shared<tarn::TarnManifest>();
  manifest->schema_version = "3.0";
  manifest->module = tarn::ModuleInfo{metadata.name, metadata.version, fmt::format("Module {}", metadata.name),
                                      "Runtime", "Apache-2.0", {target}};
  manifest->provides.services = metadata.provides_services;
  for (const auto& dependency : metadata.dependencies) {
    manifest->requires_section.services.push_back(tarn::ServiceRequirement{dependency, std::nullopt, false, std::nullopt});
  }
  manifest->health = tarn::HealthConfig{"health.check", 30, 5, 3};

  timing(fmt::format("load_module START for {} at {:.2f}s", text, at()));
  auto loaded = co_await provider->load_module(id, artefact, std::move(manifest));
  if (!loaded) co_return fail(fmt::format("Failed to load module {} on node {}: {}", text, node, loaded.error().to_string()));
  timing(fmt::format("load_module END for {} at {:.2f}s", text, at()));
  auto config = encode_module_config_message(metadata.config);
  if (!config) co_return fail(fmt::format("Failed to serialize module config: {}", config.error()));
  timing(fmt::format("module_init START for {} at {:.2f}s", text, at()));
  auto initialised = co_await (*loaded)->init(std::move(*config));
  if (!initialised) {
    co_return fail(fmt::format("Failed to initialize module {} on node {}: {}", text, node, initialised.error().to_string()));
  }
  timing(fmt::format("module_init END for {} at {:.2f}s", text, at()));
  KYR_LOG_DEBUG(kTarget, fmt::format("Module {} deployed on node {}, registry registration handled separately", text, node));
  KYR_LOG_INFO(kTarget, fmt::format("Successfully deployed module {} on node {}", text, node));
  timing(fmt::format("deploy_module_on_node END for {} on {} - total {:.2f}s", text, node, at()));
  co_return ResultOf<void, std::string>{};
}

// A storage error, an absent key and unparsable content all come back as nullopt; the last one is
// also logged. Callers cannot tell them apart and treat each as having no metadata.
boost::asio::awaitable<std::optional<ModuleMetadata>> stored_module_metadata(mesh::SqliteStorage& storage,
                                                                             const ModuleId& module_id) {
  const std::string key = fmt::format("module:{}", module_id.to_string());
  auto read = co_await storage.kv_get(kSystemModule, key);
  if (!read || !*read) co_return std::nullopt;
  // A view into the buffer owned by `read`, which has to outlive the parsing.
  const std::string_view text(reinterpret_cast<const char*>((*read)->data()), (*read)->size());
  auto parsed = deserialize_module_metadata(text);
  if (!parsed) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to deserialize module metadata for {}: {}", module_id.to_string(),
                                      parsed.error().to_string()));
    co_return std::nullopt;
  }
  co_return std::move(*parsed);
}

// Returns an error only when there is no node to deploy to. Failed placements are logged and
// counted on the monitor while the result stays a success, so callers must not take success to
// mean that every instance was restored.
boost::asio::awaitable<mesh::MeshResult<void>> reschedule_modules_from_dead_node(ReplacementParts parts,
                                                                                std::string dead) {
  const auto start = parts.clock->now();
  const auto at = [&] { return seconds_since(*parts.clock, start); };
  timing(fmt::format("reschedule_modules_from_dead_node START for dead_node={}", dead));
  KYR_LOG_INFO(kTarget, fmt::format("Rescheduling modules from dead node {} with exponential backoff retry", dead));

  const auto pool = active_pool(parts, dead);
  // Leaves before the table is touched, so the dead node's entries stay in place and a later call
  // can still plan from them.
  if (pool.empty()) {
    KYR_LOG_DEBUG(kTarget, "No healthy nodes available for rescheduling");
    co_return std::unexpected(mesh::MeshError::configuration("No healthy nodes available for rescheduling"));
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Found {} healthy nodes for rescheduling", pool.size()));

  std::vector<ModulePlan> plans;
  {
    timing(fmt::format("Acquiring modules write lock at {:.2f}s", at()));
    // Held for planning alone, in a block without co_await: a std::mutex must not stay locked
    // across a suspension, where the coroutine may resume on another thread.
    const std::lock_guard lock(parts.table->mutex);
    timing(fmt::format("Got modules write lock at {:.2f}s", at()));
    plans = plan_replacement(parts.table->modules, dead, pool);
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Found {} modules to reschedule", plans.size()));
  timing(fmt::format("Found {} modules to reschedule at {:.2f}s", plans.size(), at()));

  // Modules are handled strictly in turn, so retries for one delay the next. A target that fails
  // three attempts adds 6 times the retry base in waits, 3 s for a base of 500 ms, besides the
  // deployment time.
  for (const auto& plan : plans) {
    const auto& id = plan.module_id;
    timing(fmt::format("Starting reschedule for module {} at {:.2f}s", id.to_string(), at()));
    std::vector<ModuleInstance> placed;
    for (const auto& target : plan.targets) {
      // Guards the dereference below. A plan with targets has lost a live instance on the dead
      // node, so planning has already set a template for it.
      if (!plan.templ) {
        KYR_LOG_ERROR(kTarget, fmt::format("No surviving instances to use as template for {}", id.to_string()));
        continue;
      }
      auto instance = co_await place_instance(parts, *plan.templ, target);
      if (instance) {
        placed.push_back(std::move(*instance));
      } else if (parts.monitor) {
        // Counted per target, so a module missing two instances can add two failures.
        parts.monitor->note_reschedule_failure();
      }
    }

    // Merged into the table as it is now: changes made while deploying are kept.
    std::vector<ModuleInstance> final_list;
    {
      const std::lock_guard lock(parts.table->mutex);
      auto& current = parts.table->modules[id];
      for (auto& instance : current) {
        // The filter is applied to the current entries, not to the plan's survivors. With n1 dead,
        // n2 surviving, n3 added during deployment and n4 newly placed, the list becomes n2, n3,
        // n4; had n2 stopped meanwhile, it would be dropped. Moving entries out is fine because
        // `current` is overwritten just below.
        if (instance.node_id != dead && live(instance.state)) final_list.push_back(std::move(instance));
      }
      for (const auto& instance : placed) final_list.push_back(instance);
      current = final_list;
    }
    KYR_LOG_DEBUG(kTarget, fmt::format("Module {} now has {} instances after rescheduling", id.to_string(),
                                       final_list.size()));
    if (parts.after_placement) {
      // Both callbacks receive the whole list, survivors included, so they must tolerate a pair
      // they have seen before. They work from the local copy after the mutex is released, which
      // lets them take it themselves.
      for (const auto& instance : final_list) parts.after_placement(id, instance.node_id);
    }
    if (parts.register_placed) {
      for (const auto& instance : final_list) co_await parts.register_placed(id, instance.node_id);
    }
    // Comes last so that the stored record describes the merged list, with the dead node gone and
    // failed placements absent.
    co_await update_placement_records(parts, id, final_list);
  }

  // Counts a finished pass, including one in which some placements failed; the early return for an
  // empty pool does not reach it.
  if (parts.monitor) parts.monitor->note_reschedule_completed();
  timing(fmt::format("reschedule_modules_from_dead_node END - total {:.2f}s", at()));
  KYR_LOG_DEBUG(kTarget, "Rescheduling complete");
  co_return mesh::MeshResult<void>{};
}

}  // namespace kyr::core::mesh_routing
