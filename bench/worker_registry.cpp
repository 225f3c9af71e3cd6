// A worker's module lookups, beside their peers in the same run:
//   miss: get_module of a record the worker has not cached, fetched from a control-plane
//         transport over loopback TCP (one connection, one request at a time), the
//         control plane writing the record's JSON per request as its handler does; beside
//         redis-server GET of a value of the same size on loopback (one connection).
//   hit:  get_module of a cached record, through the registry's coroutine and through
//         the client's synchronous cached_module; beside a mutex-guarded hash map lookup
//         that copies the same record.
// Ours and the peers alternate, KYR_BENCH_ROUNDS rounds (3 by default); figures are
// medians over the rounds, printed as
//   ROW <path> <metric> ours=<x> peer=<y> ratio=<r>
// with ratio = ours / peer.
// Run it on one core (taskset -c 3 ...): the hit runs on a runtime thread and its peer on
// the main thread, and the cores of a shared machine can differ in speed by half.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/mesh/registry/registry_forwarding.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/registry/registry_client.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"
#include "support/quiet_log.hpp"
#include "support/redis_peer.hpp"
#include "support/rounds.hpp"

namespace {

using kyr::bench::median;
using kyr::bench::rounds;
using kyr::bench::row;


using namespace kyr;
using Clock = std::chrono::steady_clock;
using core::ModuleId;

constexpr int kMissOps = 20000;
constexpr int kHitOps = 1000000;

// Keeps the copy of the map's record from being optimised away.
volatile std::size_t benchmark_sink = 0;

core::ModuleMetadata sample_record() {
  core::ModuleMetadata m;
  m.name = "inventory";
  m.version = "1.4.2";
  m.runtime_type = core::RuntimeType::Wasm;
  m.config.settings = {{"description", "stock levels per warehouse"}, {"author", "ops"}};
  m.provides_services = {"inventory.get", "inventory.reserve", "inventory.release"};
  m.dependencies = {"db.kv"};
  m.replication_factor = 3;
  m.platforms = {"linux-x86_64"};
  m.bundle_checksum = std::string(64, 'a');
  m.bundle_size = 123456;
  return m;
}

template <class F>
double ops_per_s(int ops, F body) {
  const auto start = Clock::now();
  if (!body()) {
    std::fprintf(stderr, "worker_registry: an operation failed\n");
    std::exit(1);
  }
  return ops / std::chrono::duration<double>(Clock::now() - start).count();
}

boost::asio::awaitable<bool> gets(std::shared_ptr<core::registry::RegistryClient> client, ModuleId id, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto got = co_await client->get_module(id);
    if (!got || !*got) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<core::mesh::registry::MeshResult<std::optional<core::ModuleMetadata>>> query_cp(
    ModuleId wanted, std::vector<std::string> peers, std::shared_ptr<core::mesh::registry::RegistryPeerLink> link) {
  auto answer = co_await core::mesh::registry::query_control_plane_registry(std::move(wanted), std::move(peers), link);
  if (!answer) co_return std::unexpected(core::mesh::registry::MeshRegistryError::network(answer.error()));
  co_return std::move(*answer);
}

using Map = std::unordered_map<ModuleId, core::registry::ModuleMetadata>;

// The mutex map's lookup behind the registry's coroutine interface: what the interface
// alone costs a hit.
core::registry::Task<std::optional<core::registry::ModuleMetadata>> awaited_copy(std::mutex& mutex, const Map& map,
                                                                                 ModuleId id) {
  std::lock_guard lock(mutex);
  auto it = map.find(id);
  if (it == map.end()) co_return std::optional<core::registry::ModuleMetadata>{};
  co_return std::optional<core::registry::ModuleMetadata>(it->second);
}

boost::asio::awaitable<bool> awaited_copies(std::mutex& mutex, const Map& map, ModuleId id, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto got = co_await awaited_copy(mutex, map, id);
    if (!got || !*got) co_return false;
  }
  co_return true;
}

core::mesh::TransportConfig config_of(std::string id) {
  core::mesh::TransportConfig c;
  c.node_id = std::move(id);
  c.bind_addr = core::mesh::Endpoint(boost::asio::ip::address_v4::loopback(), 0);
  c.plaintext = true;
  return c;
}

}  // namespace

int main() {
  bench::QuietLog quiet;
  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2}};
  (void)runtime.start();
  const ModuleId id{"inventory", "1.4.2", "w1"};
  const auto record = sample_record();
  const std::string record_json = core::serialize_module_metadata(record)->dump();

  auto cp = core::mesh::CapnpTransport::create(config_of("cp"));
  auto worker = core::mesh::CapnpTransport::create(config_of("worker"));
  if (!core::block_on(runtime, cp->start_transport()) || !core::block_on(runtime, worker->start_transport())) {
    std::fprintf(stderr, "worker_registry: cannot start the transports\n");
    return 1;
  }
  cp->set_registry_query_handler(std::make_shared<const core::mesh::RegistryQueryHandler>(
      [record](std::string text) -> boost::asio::awaitable<core::mesh::RegistryQueryOutcome> {
        auto wanted = core::deserialize_module_id(std::string_view(text));
        if (!wanted) co_return core::mesh::RegistryQueryOutcome{{}, std::string("bad id")};
        co_return core::mesh::RegistryQueryOutcome{core::serialize_module_metadata(record)->dump(), {}};
      }));
  (void)core::block_on(runtime, worker->connect_peer("cp", *cp->bound_addr()));
  auto link = core::mesh::registry::transport_peer_link(worker);
  auto make_client = [&](std::chrono::milliseconds ttl) {
    core::registry::RegistryClient::Options options;
    options.node_id = "worker";
    options.control_plane_peers = {"cp"};
    options.cache_ttl = ttl;
    auto client = std::make_shared<core::registry::RegistryClient>(options);
    client->set_query_callback([link, peers = options.control_plane_peers](ModuleId wanted) {
      return query_cp(std::move(wanted), peers, link);
    });
    return client;
  };
  auto missing = make_client(std::chrono::milliseconds(-1));  // every entry already expired
  auto cached = make_client(std::chrono::hours(1));
  if (!core::block_on(runtime, gets(cached, id, 1))) return 1;

  bench::RedisPeer redis;
  const std::vector<std::uint8_t> value(record_json.begin(), record_json.end());
  if (!redis.set("inventory", value)) return 1;

  std::mutex map_mutex;
  Map map{{id, core::registry::registry_record_of(record)}};

  std::vector<double> miss, redis_get, hit, sync_hit, mutex_map, awaited_map;
  for (int r = 0, n = rounds(); r < n; ++r) {
    miss.push_back(ops_per_s(kMissOps, [&] { return core::block_on(runtime, gets(missing, id, kMissOps)); }));
    redis_get.push_back(ops_per_s(kMissOps, [&] {
      for (int i = 0; i < kMissOps; ++i) {
        if (redis.get("inventory") != value.size()) return false;
      }
      return true;
    }));
    hit.push_back(ops_per_s(kHitOps, [&] { return core::block_on(runtime, gets(cached, id, kHitOps)); }));
    sync_hit.push_back(ops_per_s(kHitOps, [&] {
      for (int i = 0; i < kHitOps; ++i) {
        auto copy = cached->cached_module(id);
        if (!copy) return false;
        benchmark_sink = copy->name.size();
      }
      return true;
    }));
    mutex_map.push_back(ops_per_s(kHitOps, [&] {
      for (int i = 0; i < kHitOps; ++i) {
        std::optional<core::registry::ModuleMetadata> copy;
        {
          std::lock_guard lock(map_mutex);
          auto it = map.find(id);
          if (it == map.end()) return false;
          copy = it->second;
        }
        benchmark_sink = copy->name.size();
      }
      return true;
    }));
    awaited_map.push_back(
        ops_per_s(kHitOps, [&] { return core::block_on(runtime, awaited_copies(map_mutex, map, id, kHitOps)); }));
  }
  std::printf("worker get_module, one at a time, medians of %zu rounds (record JSON %zu bytes)\n", miss.size(),
              record_json.size());
  std::printf("%-34s %12.0f ops/s\n", "miss over loopback", median(miss));
  std::printf("%-34s %12.0f ops/s\n", "redis-server GET", median(redis_get));
  std::printf("%-34s %12.0f ops/s\n", "hit", median(hit));
  std::printf("%-34s %12.0f ops/s\n", "hit without the coroutine", median(sync_hit));
  std::printf("%-34s %12.0f ops/s\n", "mutex map lookup and copy", median(mutex_map));
  std::printf("%-34s %12.0f ops/s\n", "mutex map behind a coroutine", median(awaited_map));
  row("worker_registry/miss", "ops_per_s", median(miss), median(redis_get));
  row("worker_registry/hit", "ops_per_s", median(hit), median(mutex_map));
  row("worker_registry/hit_sync", "ops_per_s", median(sync_hit), median(mutex_map));
  row("worker_registry/hit_vs_awaited_map", "ops_per_s", median(hit), median(awaited_map));
  (void)core::block_on(runtime, worker->shutdown_transport());
  (void)core::block_on(runtime, cp->shutdown_transport());
  runtime.stop();
  runtime.join();
  return 0;
}
