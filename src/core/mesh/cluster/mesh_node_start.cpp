// Bringing a node from created to running: TLS choice, transport, and then one of three
// roads (transport-only, worker, control plane with the engine and cluster formation).
//
// The engine here creates a cluster by bootstrapping it (refused when the database
// holds one already), takes new nodes as standby and makes them voters with the catch-up
// that promotion includes, and runs pre-vote: no run-time switches for heartbeats or
// elections, no triggered elections.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <set>

#include "core/async/blocking_pool.hpp"
#include "core/async/pause.hpp"
#include "core/async/runtime.hpp"
#include "core/common/duration_format.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/engine_storage.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/cluster/system_handlers.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/log_storage.hpp"
#include "core/mesh/raft/raft_network_transport.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/registry/registry_state.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/tls/mesh_tls.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Starts a node by running the steps of MeshNodeStart as one chain of coroutines, where the first
// error ends the start and is returned. The transport comes up before the engine, because the
// engine's network sends through it. On the control-plane road the engine is built and published
// first, then the registry, then the system handlers, and only then does the node form, rejoin or
// join a cluster. Progress there is read by polling the engine's metrics. Results are stored in
// the node's slots under slots_mutex_, where shutdown and the queries find them.
constexpr std::string_view kTarget = "kyr_core::mesh";

std::string span_text(Clock::duration d) { return format_duration_short(d); }

std::string state_name(int state) {
  switch (state) {
    case RAFT_FOLLOWER: return "Follower";
    case RAFT_CANDIDATE: return "Candidate";
    case RAFT_LEADER: return "Leader";
    default: return "Shutdown";
  }
}

// Counts voters only; standby entries in the configuration do not count. A node started without
// peers uses this to learn whether its database belongs to a larger cluster.
std::size_t voter_count(const RaftMetrics& m) {
  return static_cast<std::size_t>(
      std::count_if(m.configuration.begin(), m.configuration.end(), [](const auto& s) { return s.role == RAFT_VOTER; }));
}

bool names(const RaftMetrics& m, raft_id id) {
  return std::any_of(m.configuration.begin(), m.configuration.end(), [id](const auto& s) { return s.id == id; });
}

// Nothing when the configuration lacks the id. Callers compare the result with RAFT_VOTER
// directly, which is false for an absent node as well as for a standby.
std::optional<int> role_of(const RaftMetrics& m, raft_id id) {
  for (const auto& s : m.configuration) {
    if (s.id == id) return s.role;
  }
  return std::nullopt;
}

std::string voters_text(const std::set<raft_id>& ids) {
  std::string out = "{";
  // The separator goes in once something follows the brace: ids 3 and 17 give "{3, 17}", an empty
  // set gives "{}".
  for (auto id : ids) out += (out.size() > 1 ? ", " : "") + std::to_string(id);
  return out + "}";
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// libraft restores the newest snapshot inside raft_start; a failed install must fail the
// start as a storage failure, so the node's restore notes the failure beside the fsm.
std::mutex g_restore_mutex;
// Keyed by the fsm's address, so nodes that start at the same time in one process do not take each
// other's notes.
std::set<const raft_fsm*> g_failed_restores;
// The adapter's own restore function, saved from the first adapter and used for the later ones
// too. That holds only while FsmAdapter installs the same function in each fsm.
int (*g_adapter_restore)(raft_fsm*, raft_buffer*) = nullptr;

// Runs in place of the adapter's restore and returns its result unchanged. It is called from C
// code, so no exception may leave it; hence the catch around an insert that can run out of memory.
int noting_restore(raft_fsm* fsm, raft_buffer* buf) {
  const int rv = g_adapter_restore(fsm, buf);
  if (rv != 0) {
    try {
      std::lock_guard lock(g_restore_mutex);
      g_failed_restores.insert(fsm);
    } catch (...) {
      // Unnoted, the start reports the engine's failure instead.
    }
  }
  return rv;
}

// Reads and clears the note in one step, so it cannot be counted against a later start.
bool take_failed_restore(const raft_fsm* fsm) {
  std::lock_guard lock(g_restore_mutex);
  return g_failed_restores.erase(fsm) != 0;
}

// A state machine on a connection of its own, for a node without an engine.
StorageResult<std::unique_ptr<KyrStateMachine>> open_own_state_machine(const std::filesystem::path& path,
                                                                      const security::ValueKey& key) {
  return KyrStateMachine::open(path, key);
}

}  // namespace

// Spreads the nodes' timeouts by id, so they are less likely to stand for election together, and
// gives the same window at each start. Base 1000 and id 12345: the spread is max(100, 200) = 200,
// the offset 12345 % 200 = 145, the window 1145 to 1345. Base 5000 has a spread of 500 and an
// offset of 345, so 5345 to 5845. The minimum is never below the base, barring overflow.
ElectionWindow election_window(std::uint64_t base_ms, std::uint64_t raft_id) {
  const std::uint64_t spread = std::max<std::uint64_t>(base_ms / 10, 200);
  const std::uint64_t offset = raft_id % spread;
  return {base_ms + offset, base_ms + offset + spread};
}

std::string endpoint_text(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

// The inputs of one start and its steps. The steps are coroutines that use `this`, so the object
// must live until run() has finished; start_mesh_node keeps it in its own frame for that.
struct MeshNodeStart {
  std::shared_ptr<MeshNode> node;
  std::vector<std::string> peer_ids;
  std::map<std::string, tcp::endpoint> peer_addresses;
  // True for the node that creates the cluster. With no peers it makes no difference, since form()
  // looks at the peer list first.
  bool bootstrap = false;
  // Refers into the node's configuration, which the `node` member keeps alive.
  const MeshNodeTimings& t;

  [[nodiscard]] const std::string& id() const { return node->id(); }
  [[nodiscard]] raft_id self() const { return raft_node_id_of(id()); }

  asio::awaitable<MeshResult<void>> run() {
    // A node already running is left as it is, and the call counts as a success.
    if (node->initialized()) co_return MeshResult<void>{};
    // Checked before anything is opened, so a bad id leaves no listener or database connection
    // behind.
    if (auto ok = check_node_id(id()); !ok) co_return std::unexpected(ok.error());

    auto tls = choose_tls();
    if (!tls) co_return std::unexpected(tls.error());
    if (auto ok = co_await start_transport(std::move(*tls)); !ok) co_return ok;

    // Tested before the worker flag, so a node with both set runs transport-only.
    if (node->config().transport_only) co_return co_await transport_only();
    if (node->config().is_worker) co_return co_await worker();
    co_return co_await control_plane();
  }

  // Step 2: the operator's PEM material; self-made material only for a node without
  // peers (nothing else trusts its CA); plaintext only on loopback.
  struct TlsChoice {
    std::optional<MeshTlsConfigs> configs;  // none: plaintext
  };
  MeshResult<TlsChoice> choose_tls() {
    const auto& c = node->config();
    if (!c.tls_enabled) {
      bool loopback = is_loopback(c.listen_addr.address());
      for (const auto& [peer, at] : peer_addresses) loopback = loopback && is_loopback(at.address());
      if (!loopback) {
        return std::unexpected(MeshError::configuration("mesh TLS can be disabled only on loopback addresses"));
      }
      KYR_LOG_INFO(kTarget, fmt::format("TLS disabled for node {}, using plaintext transport", id()));
      return TlsChoice{};
    }
    // The three texts count only together; with one missing, the node is treated as if it had
    // none.
    if (!c.ca_cert_pem || !c.node_cert_pem || !c.node_key_pem) {
      // Either list shows that there are peers: ids without addresses count as much as addresses.
      if (!peer_ids.empty() || !peer_addresses.empty()) {
        return std::unexpected(MeshError::configuration(fmt::format(
            "node {} has peers but no ca_cert_pem, node_cert_pem and node_key_pem (make them with kyr mesh ca and "
            "kyr mesh cert)",
            id())));
      }
      KYR_LOG_WARN(kTarget, fmt::format("No shared CA certificates found, using self-signed certificates for node {}", id()));
      auto made = generate_mesh_certificates(id());
      if (!made) return std::unexpected(MeshError::network(fmt::format("Failed to create TLS config: {}", made.error().to_string())));
      return TlsChoice{std::move(*made)};
    }
    KYR_LOG_INFO(kTarget, fmt::format("Using shared CA certificates for node {}", id()));
    // Configurations built earlier are used as they are and the PEM texts are not parsed again.
    // This is reached only when the three texts are present.
    if (const auto& prebuilt = node->prebuilt_tls()) return TlsChoice{*prebuilt};
    auto built = build_tls_configs(*c.ca_cert_pem, *c.node_cert_pem, *c.node_key_pem, id());
    if (!built) {
      return std::unexpected(
          MeshError::network(fmt::format("Failed to create TLS config with shared CA: {}", built.error().to_string())));
    }
    return TlsChoice{std::move(*built)};
  }

  // Steps 3 and 4.
  asio::awaitable<MeshResult<void>> start_transport(TlsChoice tls) {
    const auto& c = node->config();
    TransportConfig tc;
    tc.node_id = id();
    tc.bind_addr = c.listen_addr;
    if (tls.configs) {
      tc.tls_client_config = tls.configs->client_config;
      tc.tls_server_config = tls.configs->server_config;
    } else {
      // Plaintext has to be asked for by name; leaving out the TLS configurations is not used as
      // the signal.
      tc.plaintext = true;
    }
    auto transport = CapnpTransport::create(std::move(tc));
    {
      std::lock_guard lock(node->slots_mutex_);
      // Published before it is started, so that shutdown can find the transport even when starting
      // it fails.
      node->transport_ = transport;
    }
    if (auto started = co_await transport->start_transport(); !started) {
      co_return std::unexpected(MeshError::network(
          fmt::format("Failed to start transport on {}: {}", endpoint_text(c.listen_addr), started.error().to_string())));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Transport started and listening on {}", endpoint_text(c.listen_addr)));
    for (const auto& [peer, at] : peer_addresses) {
      KYR_LOG_INFO(kTarget, fmt::format("Registering peer {} at address {}", peer, endpoint_text(at)));
      // A peer not up yet is retried by the transport.
      (void)co_await transport->connect_peer(peer, at);
    }
    co_return MeshResult<void>{};
  }

  // Makes the registry and hooks it to the engine. It must run after create_engine has set the
  // Raft handle, or the applied callback is not installed and routes are not refreshed on applied
  // commands. A node without a factory has no registry, which is no error.
  asio::awaitable<MeshResult<void>> make_registry() {
    if (!node->parts_.registry_factory) co_return MeshResult<void>{};
    auto made = co_await node->parts_.registry_factory(node);
    if (!made) co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create registry: {}", made.error())));
    if (made->view && node->raft()) {
      // Weak: the node owns the view, and a node shut down refreshes nothing.
      made->view->applied_callback.set(
          [weak = std::weak_ptr<MeshNode>(node)](KyrCommand command) -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) {
              KYR_LOG_DEBUG(kTarget, "Registry dropped, skipping callback");
              co_return;
            }
            // `self` holds the node and this frame holds the command during the wait;
            // on_registry_applied only gets a reference to it.
            co_await self->on_registry_applied(command);
          });
      KYR_LOG_INFO(kTarget, "Registry callback set in KyrStateMachine for immediate cache invalidation");
    }
    // Taken after the factory and the callback are done, so readers of the slots see a view that
    // is fully wired, and no wait happens under the lock.
    std::lock_guard lock(node->slots_mutex_);
    node->registry_ = std::move(made->registry);
    node->registry_view_ = std::move(made->view);
    co_return MeshResult<void>{};
  }

  // Without an engine the registry's commands apply to the node's state machine directly:
  // it opens on a connection of its own, and the engine's storage, if begun, is let go.
  asio::awaitable<MeshResult<void>> open_state_machine() {
    std::shared_ptr<EngineStorageOpening> begun = std::move(node->parts_.engine_storage);
    node->parts_.engine_storage.reset();
    // The opening is awaited although its result is dropped: it may still be at work on the same
    // database, and the node's own connection is opened only once it has ended.
    if (begun) (void)co_await begun->opened();
    begun.reset();
    // Opening a database blocks, so it runs on the blocking pool and not on the executor.
    auto opened = co_await run_blocking(node->runtime().blocking_pool(), &open_own_state_machine, node->database(),
                                        node->config().master_key);
    if (!opened) co_return std::unexpected(MeshError::storage(opened.error().to_string()));
    // Two layers can fail: above it is the job on the pool, here the opening itself.
    if (!*opened) co_return std::unexpected(MeshError::storage(opened->error().to_string()));
    // This record has a state machine but no Raft node. The Raft handle stays empty, so kv_set
    // writes directly and shutdown skips the engine's stop.
    auto hold = std::make_shared<MeshNode::Engine>();
    hold->state_machine = std::move(**opened);
    std::lock_guard lock(node->slots_mutex_);
    node->engine_ = std::move(hold);
    co_return MeshResult<void>{};
  }

  asio::awaitable<MeshResult<void>> transport_only() {
    KYR_LOG_INFO(kTarget, fmt::format("Transport-only mode enabled - skipping Raft initialization for node {}", id()));
    // Comes before the registry, whose commands apply to this state machine.
    if (auto ok = co_await open_state_machine(); !ok) co_return ok;
    if (auto ok = co_await make_registry(); !ok) co_return ok;
    node->set_initialized(true);
    KYR_LOG_INFO(kTarget, fmt::format("Node {} initialized in transport-only mode (no Raft consensus)", id()));
    co_return MeshResult<void>{};
  }

  // A worker runs its transport and a registry client that asks its control plane.
  asio::awaitable<MeshResult<void>> worker() {
    KYR_LOG_INFO(kTarget,
                 fmt::format("Worker node {} initializing (Control/Worker Architecture - no Raft consensus)", id()));
    // Set before the factory runs, so the peers can already be read from the node it is given.
    node->set_peers(peer_ids);
    if (node->parts_.registry_factory) {
      auto made = co_await node->parts_.registry_factory(node);
      if (!made) co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create registry: {}", made.error())));
      std::lock_guard lock(node->slots_mutex_);
      // A slot apart from registry_: on a worker, registry_or_error goes on failing and callers
      // have to ask worker_registry().
      node->worker_registry_ = std::move(made->registry);
    }
    node->set_initialized(true);
    node->set_state(MeshNodeState::Started);
    KYR_LOG_INFO(kTarget, fmt::format("Worker node {} initialized (control plane peers: {}, lightweight registry, no Raft)",
                                      id(), peer_ids.size()));
    co_return MeshResult<void>{};
  }

  // Steps 7.1 to 7.8.
  asio::awaitable<MeshResult<void>> control_plane() {
    if (auto ok = co_await create_engine(); !ok) co_return ok;
    node->set_peers(peer_ids);
    if (auto ok = co_await make_registry(); !ok) co_return ok;
    // Before form(), because messages from other nodes, join requests among them, can arrive while
    // this node is still forming the cluster.
    register_system_handlers(node);  // logs each registration
    auto formed = co_await form();
    if (!formed) co_return std::unexpected(formed.error());
    // That road has already set the state and the initialized flag itself.
    if (*formed == Formed::OwnEnd) co_return MeshResult<void>{};
    node->set_state(MeshNodeState::Started);
    node->set_initialized(true);
    KYR_LOG_INFO(kTarget, fmt::format("RuntimeMesh node {} initialized successfully with {} peers", id(), peer_ids.size()));
    co_return MeshResult<void>{};
  }

  // The engine over the node's database, its transport and its state machine. Ids that
  // are no node id, or whose Raft id another node holds, are refused here.
  asio::awaitable<MeshResult<void>> create_engine() {
    const auto& c = node->config();
    const raft_id own = self();
    const auto window = election_window(c.election_timeout_ms, own);
    KYR_LOG_INFO(kTarget, fmt::format("Node {} (u64={}) Raft config: election={}ms-{}ms, heartbeat={}ms (adaptive)", id(),
                                      own, window.min_ms, window.max_ms, c.heartbeat_interval_ms));

    std::map<std::uint64_t, std::string> ids;
    // The node's own id goes in first, so a peer whose Raft id collides with it is refused like
    // any other collision.
    ids[own] = id();
    for (const auto& peer : peer_ids) {
      // A peer list may name the node itself; admitting it again would look like a collision.
      if (peer == id()) continue;
      auto admitted = admit_node_id(peer, ids);
      if (!admitted) co_return std::unexpected(admitted.error());
      ids[*admitted] = peer;
    }
    // Done only after each peer was admitted, so a refused list leaves no entries in the node's
    // map.
    for (const auto& [raft, peer] : ids) node->map_node(raft, peer);
    KYR_LOG_INFO(kTarget, fmt::format("Populated node_id_map for {} with {} entries (self + {} peers)", id(), ids.size(),
                                      peer_ids.size()));

    // Begun when the database was made, or now.
    auto storage = node->parts_.engine_storage;
    // The slot is emptied so the opened storage is used for one engine only.
    node->parts_.engine_storage.reset();
    if (!storage) {
      storage = std::make_shared<EngineStorageOpening>(node->runtime().blocking_pool(), node->database(), c.master_key);
    }
    auto opened = co_await storage->opened();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The engine's loop comes from the storage. The network below takes its executor and
    // RaftNode::start takes the loop itself, so both work on the same one.
    auto loop = storage->take_loop();
    auto [log, sm] = std::move(*opened);
    auto adapter = std::make_unique<FsmAdapter>(*sm, [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    });
    {
      std::lock_guard lock(g_restore_mutex);
      // Must happen before the line that installs noting_restore. Saved afterwards, the pointer
      // would be noting_restore itself, and a restore would call itself without end.
      if (g_adapter_restore == nullptr) g_adapter_restore = adapter->fsm()->restore;
    }
    adapter->fsm()->restore = &noting_restore;

    auto transport = node->capnp_transport();
    RaftNodeOptions options;
    options.id = own;
    options.address = id();  // the network reaches nodes by id through the transport
    options.storage = std::move(log);
    options.network = TransportRaftNetwork::create({.transport = transport,
                                                     .loop = loop->get_executor(),
                                                     .io = node->executor(),
                                                     .election_timeout = milliseconds(window.min_ms)});
    // A plain pointer: the adapter has to outlive the engine, which is why both end up in the same
    // Engine record below.
    options.command_fsm = adapter.get();
    options.apply_thread = !peer_ids.empty();
    options.transport = transport;
    options.blocking = &node->runtime().blocking_pool();
    // Capped at 1073741824 before narrowing to a 32-bit unsigned; an uncapped 5000000000 would
    // wrap to 705032704.
    options.election_timeout_ms = static_cast<unsigned>(std::min<std::uint64_t>(window.min_ms, 1U << 30));
    options.heartbeat_ms = static_cast<unsigned>(std::min<std::uint64_t>(c.heartbeat_interval_ms, 1U << 30));
    // A node without peers, or the one that creates the cluster, offers itself as the
    // only voter; the engine refuses when the database holds a cluster already.
    if (peer_ids.empty() || bootstrap) options.bootstrap.push_back({.id = own, .address = id(), .role = RAFT_VOTER});
    // Kept as the key for the note, as the options are moved away by the start.
    const raft_fsm* fsm = adapter->fsm();
    (void)take_failed_restore(fsm);  // a note left by an earlier adapter at this address
    auto started = RaftNode::start(std::move(options), std::move(loop));
    // Taken before the result is looked at, so the note is cleared on success as well as on
    // failure.
    const bool restore_failed = take_failed_restore(fsm);
    if (!started) {
      if (restore_failed) {
        co_return std::unexpected(MeshError::storage(fmt::format("Failed to install snapshot: {}", started.error())));
      }
      co_return std::unexpected(MeshError::consensus(fmt::format("Failed to create Raft instance: {}", started.error())));
    }
    std::shared_ptr<RaftNode> engine = std::move(*started);
    {
      auto hold = std::make_shared<MeshNode::Engine>();
      hold->state_machine = std::move(sm);
      hold->adapter = std::move(adapter);
      // State machine, adapter and engine are stored as one record, so they are shared and
      // released together. shutdown_mesh_node holds this record while the engine stops.
      hold->raft = engine;
      std::lock_guard lock(node->slots_mutex_);
      node->engine_ = std::move(hold);
    }
    // Time for the engine to settle before peers reach it; a node without peers skips it.
    if (!peer_ids.empty()) co_await pause(t.raft_setup_pause);
    RaftNode::serve_forwarded_proposals(*transport, engine);
    KYR_LOG_INFO(kRaftServerTarget, fmt::format("Raft server setup complete for node {}", id()));
    // The last step: from here on node->raft() is set, so kv_set proposes to the engine instead of
    // writing to the database. make_registry and the forming roads rely on it.
    node->record_->set_raft(engine);
    co_return MeshResult<void>{};
  }

  // Tells control_plane who finishes the start: CommonEnd leaves the state and the initialized
  // flag to it, OwnEnd says the road has set them.
  enum class Formed { CommonEnd, OwnEnd };

  // The empty peer list is tested first, so a lone node takes the single road even when bootstrap
  // is set.
  asio::awaitable<MeshResult<Formed>> form() {
    if (peer_ids.empty()) co_return co_await single();
    if (bootstrap) co_return co_await bootstrap_cluster();
    co_return co_await join();
  }

  // Polls until `done` holds or `limit` passed; true when it held.
  template <class Done>
  asio::awaitable<bool> wait_for(milliseconds limit, Done done) {
    const auto start = Clock::now();
    for (;;) {
      // Tested before the clock, so even a limit of zero gives one look. The wait can overrun the
      // limit by about one poll. The engine must be set on the node, since the handle is used
      // unchecked.
      if (done(node->raft()->metrics())) co_return true;
      if (Clock::now() - start > limit) co_return false;
      co_await pause(t.poll);
    }
  }

  static bool leads(const RaftMetrics& m) { return m.state == RAFT_LEADER; }
  static bool knows_leader(const RaftMetrics& m) { return m.leader_id != 0; }

  // After a restart on an existing cluster: up once a leader is known.
  asio::awaitable<MeshResult<void>> wait_for_leader() {
    // Any leader will do, this node or another: a restarted member need not win the election.
    const bool known = co_await wait_for(t.rejoin_leader_wait, knows_leader);
    if (known) co_return MeshResult<void>{};
    co_return std::unexpected(MeshError::consensus(
        fmt::format("Node {} rejoined its cluster but knew no leader within {}", id(), span_text(t.rejoin_leader_wait))));
  }

  // Road A.
  asio::awaitable<MeshResult<Formed>> single() {
    auto engine = node->raft();
    auto m = engine->metrics();
    // True when this start created the cluster. False means the database already held one, and its
    // configuration decides what follows.
    if (engine->bootstrapped()) {
      KYR_LOG_INFO(kTarget, fmt::format("Initialized single-node cluster for node {}", id()));
    } else {
      const auto voters = voter_count(m);
      // No peers were given, yet the stored configuration has others. This node cannot elect
      // itself without their votes, so it waits for any leader instead of for its own leadership.
      if (voters >= 2) {
        KYR_LOG_INFO(kTarget, fmt::format("Node {} rejoining existing {}-node cluster (last_log: {}, vote: {})", id(), voters,
                                          m.last_index, m.voted_for));
        if (auto ok = co_await wait_for_leader(); !ok) co_return std::unexpected(ok.error());
        node->set_state(MeshNodeState::Started);
        node->set_initialized(true);
        KYR_LOG_INFO(kTarget, fmt::format("Node {} rejoined multi-node cluster successfully", id()));
        co_return Formed::OwnEnd;
      }
      KYR_LOG_INFO(kTarget, fmt::format("Node {} rejoining existing single-node cluster (last_log: {}, vote: {})", id(),
                                        m.last_index, m.voted_for));
    }
    KYR_LOG_DEBUG(kTarget, "Waiting for single-node cluster to elect self as leader...");
    const auto start = Clock::now();
    const bool elected = co_await wait_for(t.single_leader_wait, leads);
    if (!elected) {
      // Read again, so the error shows the state at the end of the wait and not the one before it.
      m = engine->metrics();
      co_return std::unexpected(MeshError::consensus(
          fmt::format("Single-node cluster failed to elect leader within {}. Current state: {}, last_log_index: {}",
                      span_text(t.single_leader_wait), state_name(m.state), m.last_index)));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Single-node cluster elected self as leader in {}", span_text(Clock::now() - start)));
    co_return Formed::CommonEnd;
  }

  // Road B.
  asio::awaitable<MeshResult<Formed>> bootstrap_cluster() {
    auto engine = node->raft();
    KYR_LOG_INFO(kTarget, fmt::format("Bootstrap node {} initializing with self as single voter", id()));
    if (!engine->bootstrapped()) {
      const auto m = engine->metrics();
      KYR_LOG_INFO(kTarget, fmt::format("Bootstrap node {} rejoining existing cluster (last_log: {}, vote: {})", id(),
                                        m.last_index, m.voted_for));
      // On an existing cluster the stored membership stands: peers are not added here, and it is
      // enough that some leader is known.
      if (auto ok = co_await wait_for_leader(); !ok) co_return std::unexpected(ok.error());
      co_return Formed::CommonEnd;
    }
    KYR_LOG_INFO(kTarget, "Bootstrap node initialized new cluster");
    const auto start = Clock::now();
    // Leadership is needed first, because only the leader can change the configuration.
    const bool elected = co_await wait_for(t.bootstrap_leader_wait, leads);
    if (!elected) {
      co_return std::unexpected(MeshError::consensus(fmt::format("Bootstrap failed to become leader within {}. State: {}",
                                                                 span_text(t.bootstrap_leader_wait),
                                                                 state_name(engine->metrics().state))));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Bootstrap node became leader in {}", span_text(Clock::now() - start)));

    KYR_LOG_INFO(kTarget, fmt::format("Bootstrap leader adding {} peers as learners", peer_ids.size()));
    // The voters that must be there at the end: this node and each peer that has an address. With
    // own id 5, peer 8 with an address and peer 9 without, it is {5, 8}.
    std::set<raft_id> expected{self()};
    for (const auto& peer : peer_ids) {
      if (peer == id()) continue;
      const auto at = peer_addresses.find(peer);
      if (at == peer_addresses.end()) {
        // Without an address it cannot be reached to catch up; it joins by itself.
        KYR_LOG_WARN(kTarget, fmt::format("Peer {} has no address; it is left to join by itself", peer));
        continue;
      }
      const raft_id rid = raft_node_id_of(peer);
      expected.insert(rid);
      KYR_LOG_INFO(kTarget, fmt::format("Waiting for peer {} ({}) to be reachable...", peer, endpoint_text(at->second)));
      // Returns nothing: a peer that stayed unreachable is tried all the same, and add_voter then
      // decides.
      co_await probe(peer, at->second);
      if (role_of(engine->metrics(), rid) == RAFT_VOTER) continue;  // its join request was faster
      KYR_LOG_INFO(kTarget, fmt::format("Adding learner: {} ({})", peer, endpoint_text(at->second)));
      // Awaited before the next peer is taken, since Raft membership here changes one server at a
      // time.
      auto added = co_await engine->add_voter(rid, peer);
      // An error is passed over when the peer is a voter by now: its own join request may have
      // been carried out during the wait, and the goal is met.
      if (!added && role_of(engine->metrics(), rid) != RAFT_VOTER) {
        if (added.error().kind() == RaftNodeError::Kind::Timeout) {
          co_return std::unexpected(MeshError::consensus(
              fmt::format("Timeout adding learner {} after {}", peer, span_text(milliseconds(10000)))));
        }
        co_return std::unexpected(
            MeshError::consensus(fmt::format("Failed to add learner {}: {}", peer, added.error().to_string())));
      }
      KYR_LOG_INFO(kTarget, fmt::format("Learner {} membership entry committed", peer));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Promoting all {} nodes to voters via change_membership", expected.size()));
    // A fresh snapshot, as the earlier ones date from before the additions.
    const auto m = engine->metrics();
    std::set<raft_id> voters;
    for (const auto& s : m.configuration) {
      if (s.role == RAFT_VOTER) voters.insert(s.id);
    }
    // Both sets are sorted, as std::includes requires. Extra voters are accepted: {5, 8, 11}
    // covers {5, 8}, while {5} alone fails the start.
    if (!std::includes(voters.begin(), voters.end(), expected.begin(), expected.end())) {
      co_return std::unexpected(MeshError::consensus(
          fmt::format("Failed to change membership: expected voters {}, got {}", voters_text(expected), voters_text(voters))));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Successfully promoted {} nodes to voters", expected.size()));
    KYR_LOG_INFO(kTarget, fmt::format("Bootstrap node successfully initialized {}-node cluster", expected.size()));
    co_return Formed::CommonEnd;
  }

  // A plain TCP connect, nothing sent, until it succeeds or the wait is over.
  asio::awaitable<void> probe(const std::string& peer, const tcp::endpoint& at) {
    const auto start = Clock::now();
    while (Clock::now() - start < t.peer_reachable_wait) {
      // A new socket for each try, so a failed connect leaves nothing behind for the next one.
      tcp::socket socket(co_await asio::this_coro::executor);
      // as_tuple turns a refused connection into an error code; a peer not yet up is expected here
      // and must not throw.
      auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        KYR_LOG_INFO(kTarget, fmt::format("Peer {} is reachable after {}", peer, span_text(Clock::now() - start)));
        boost::system::error_code ignored;
        socket.close(ignored);
        co_await pause(t.peer_probe_pause);
        co_return;
      }
      co_await pause(t.peer_probe_pause);
    }
    KYR_LOG_WARN(kTarget, fmt::format("Peer {} not reachable after {}, attempting add_learner anyway", peer,
                                      span_text(t.peer_reachable_wait)));
  }

  // Road C: up once the replicated configuration names this node and a leader is known.
  asio::awaitable<MeshResult<Formed>> join() {
    auto engine = node->raft();
    KYR_LOG_INFO(kTarget, fmt::format("Non-bootstrap node {} waiting to receive membership from leader", id()));
    KYR_LOG_INFO(kTarget, fmt::format("Non-bootstrap node {} waiting for multi-node membership (up to {})", id(),
                                      span_text(t.membership_wait)));
    const auto start = Clock::now();
    std::optional<Clock::time_point> last_attempt;
    const raft_id own = self();
    while (Clock::now() - start < t.membership_wait) {
      const auto m = engine->metrics();
      // Both are needed: a node listed as standby is still catching up, and a voter without a
      // leader cannot get writes through.
      if (role_of(m, own) == RAFT_VOTER && knows_leader(m)) {
        KYR_LOG_INFO(kTarget, fmt::format("Non-bootstrap node {} received multi-node membership: {} voters, {} nodes", id(),
                                          voter_count(m), m.configuration.size()));
        KYR_LOG_INFO(kTarget, fmt::format("Non-bootstrap node {} fully initialized and ready", id()));
        co_return Formed::CommonEnd;
      }
      const auto now = Clock::now();
      // Asks only while the configuration does not name this node. Once it is listed, even as
      // standby, the requests stop and the loop just waits for the promotion.
      if (!names(m, own) && now - start > t.first_join_after && (!last_attempt || now - *last_attempt > t.join_every)) {
        const auto attempt =
            !last_attempt ? 1 : (now - start - t.first_join_after) / std::max(t.join_every, milliseconds(1)) + 1;
        // Set before sending, so the interval runs from the start of a round, however long the
        // peers take to answer.
        last_attempt = now;
        co_await send_join_requests(static_cast<std::uint64_t>(attempt));
      }
      co_await pause(t.poll);
    }
    KYR_LOG_WARN(kTarget, fmt::format("Non-bootstrap node {} did not receive multi-node membership within {}", id(),
                                      span_text(t.membership_wait)));
    co_return std::unexpected(MeshError::consensus(
        fmt::format("Node {} was not admitted to the cluster within {}", id(), span_text(t.membership_wait))));
  }

  asio::awaitable<void> send_join_requests(std::uint64_t attempt) {
    co_await send_cluster_join_requests(*node, peer_ids, attempt);
  }
};

asio::awaitable<MeshResult<void>> start_mesh_node(std::shared_ptr<MeshNode> node, std::vector<std::string> peer_ids,
                                                  std::map<std::string, tcp::endpoint> peer_addresses, bool bootstrap) {
  // Bound before `node` is moved away below. The configuration belongs to the node, which `start`
  // then holds, so the reference stays good.
  const auto& timings = node->config().timings;
  // Stored while peer_addresses is still whole, as the next line moves it out.
  node->set_configured_addresses(peer_addresses);
  MeshNodeStart start{std::move(node), std::move(peer_ids), std::move(peer_addresses), bootstrap, timings};
  // Awaited rather than returned, so `start` stays in this frame until the last step is done.
  co_return co_await start.run();
}

boost::asio::awaitable<MeshResult<void>> MeshNode::start(std::vector<std::string> peers,
                                                         std::map<std::string, tcp::endpoint> peer_addresses,
                                                         bool bootstrap) {
  co_return co_await start_mesh_node(shared_from_this(), std::move(peers), std::move(peer_addresses), bootstrap);
}

}  // namespace kyr::core::mesh
