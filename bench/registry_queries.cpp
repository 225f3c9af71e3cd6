// Registry reads on a node's view beside the in-memory registry holding the same
// 1000 modules, in one run: find_providers, get_module and list_all_modules(node).
// The view is filled through the state machine and drained as on a follower. Each
// benchmark drives its loop inside one coroutine on the run time (real time).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace {

using namespace kyr::core;
constexpr int kModules = 1000;
const security::ValueKey kKey{};
const std::vector<std::string> kNodes{"node-a", "node-b", "node-c"};

// Reads never submit.
class NoSubmitter final : public mesh::registry::CommandSubmitter {
 public:
  boost::asio::awaitable<mesh::registry::MeshResult<mesh::CommandResponse>> submit(KyrCommand) override {
    co_return std::unexpected(mesh::registry::MeshRegistryError::not_leader());
  }
};

ModuleId module_id(int i) { return ModuleId{fmt::format("mod{}", i), "1.0.0", fmt::format("inst{}", i)}; }
std::string service_of(int i) { return fmt::format("svc{}.call", i % 50); }

struct Registries {
  Registries() {
    (void)runtime.start();
    const auto path = dir.path() / "mesh.db";
    storage = *block_on(runtime, mesh::SqliteStorage::open_mesh_db_wal(runtime.blocking_pool(), path, kKey));
    sm = std::move(*mesh::KyrStateMachine::open(path, kKey));
    state = std::make_shared<mesh::registry::RegistryState>("node-b", mesh::registry::RegistryWatch::create(),
                                                            mesh::registry::ServiceDiscovery::create());
    drain = mesh::registry::RegistryEventDrain::start(runtime.executor(), state, storage, *sm);
    for (int i = 0; i < kModules; ++i) {
      registry::ModuleCapabilities caps;
      caps.provides = {service_of(i)};
      registry::ModuleMetadata record;
      record.name = module_id(i).name;
      record.version = "1.0.0";
      // What the view gives back for the same module: the command's bundle figures.
      record.bundle_checksum = std::string(64, 'a');
      record.bundle_size = 1;
      record.replication_factor = 2;
      (void)block_on(runtime, memory->register_module(module_id(i), caps, record));
      ModuleMetadata m;
      m.name = record.name;
      m.version = record.version;
      m.provides_services = caps.provides;
      m.replication_factor = 2;
      mesh::CommandEnvelope env;
      env.term = 1;
      env.leader_id = 1;
      env.proposed_at_ms = 1'700'000'000'000;
      env.command = KyrCommand{KyrCommand::RegisterModule{module_id(i), "node-a", m, *record.bundle_checksum, 1,
                                                          {kNodes[i % 3], kNodes[(i + 1) % 3]}}};
      auto bytes = mesh::encode_command_envelope(env);
      (void)sm->apply(sm->applied_index() + 1, *bytes);
    }
    block_on(runtime, drain->drain());
    registry::DistributedRegistryParts parts;
    parts.node_id = "node-b";
    parts.state = state;
    parts.submitter = std::make_shared<NoSubmitter>();
    parts.storage = storage;
    distributed = registry::DistributedRegistry::create(std::move(parts));
  }
  ~Registries() {
    drain->stop();
    distributed.reset();
    drain.reset();
    sm.reset();
    storage.reset();
    runtime.stop();
  }

  TempDir dir = *TempDir::create("bench-registry-");
  Runtime runtime;
  std::shared_ptr<mesh::SqliteStorage> storage;
  std::unique_ptr<mesh::KyrStateMachine> sm;
  std::shared_ptr<mesh::registry::RegistryState> state;
  std::shared_ptr<mesh::registry::RegistryEventDrain> drain;
  std::shared_ptr<registry::InMemoryRegistry> memory = registry::InMemoryRegistry::create();
  std::shared_ptr<registry::DistributedRegistry> distributed;
};

Registries& registries() {
  static Registries r;
  return r;
}

registry::ModuleRegistry& pick(int which) {
  auto& r = registries();
  return which == 0 ? static_cast<registry::ModuleRegistry&>(*r.distributed) : *r.memory;
}

enum class Query { FindProviders, GetModule, ListForNode };

boost::asio::awaitable<bool> loop(registry::ModuleRegistry& registry, Query query, benchmark::State& state) {
  int i = 0;
  std::size_t seen = 0;
  for (auto _ : state) {
    switch (query) {
      case Query::FindProviders: {
        auto r = co_await registry.find_providers(service_of(i));
        seen += r ? r->size() : 0;
        break;
      }
      case Query::GetModule: {
        auto r = co_await registry.get_module(module_id(i % kModules));
        seen += (r && *r) ? 1 : 0;
        break;
      }
      case Query::ListForNode: {
        auto r = co_await registry.list_all_modules("node-b");
        seen += r ? r->size() : 0;
        break;
      }
    }
    ++i;
  }
  benchmark::DoNotOptimize(seen);
  co_return seen > 0;
}

void run_query(benchmark::State& state, Query query) {
  auto& registry = pick(static_cast<int>(state.range(0)));
  if (!block_on(registries().runtime, loop(registry, query, state))) state.SkipWithError("no results");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "distributed" : "in-memory");
}

void BM_FindProviders(benchmark::State& state) { run_query(state, Query::FindProviders); }
void BM_GetModule(benchmark::State& state) { run_query(state, Query::GetModule); }
void BM_ListAllModulesForNode(benchmark::State& state) { run_query(state, Query::ListForNode); }

}  // namespace

BENCHMARK(BM_FindProviders)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_GetModule)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ListAllModulesForNode)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK_MAIN();
