#pragma once
// The host's message bus: eight shard queues with one worker each, the table of module
// handlers, the capability validator, the provider cache, the endpoint registry, the
// statistics and the handle of the mesh router. Every field is a shared handle, so the
// workers hold clones of what they need and never the bus itself.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancellation.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/message_bus/shard_queue.hpp"
#include "core/message_bus/shard_worker.hpp"

namespace kyr::core::registry {
class ModuleRegistry;
}  // namespace kyr::core::registry

namespace kyr::core::message_bus {

// The identity admin requests travel under.
inline constexpr std::string_view kAdminModuleName = "kyr.admin";
inline constexpr std::string_view kAdminModuleVersion = "0.0.0";
inline constexpr std::string_view kAdminModuleInstance = "airlock";
[[nodiscard]] ModuleId admin_module_id();

// Entries of the provider cache above which stale ones are swept.
inline constexpr std::size_t kProviderCacheSweepFloor = 4096;

// Broadcast fan-out: deliveries in flight at once, and the time one may take.
inline constexpr std::size_t kBroadcastFanOut = 500;
inline constexpr std::chrono::milliseconds kBroadcastTargetLimit{100};

// Serves both faces: a bus can be handed to code expecting a module's bus, and each
// operation then behaves exactly as through MessageBus.
class AsyncMessageBus final : public MessageBus, public ModuleMessageBus {
 public:
  // Builds the bus and starts its eight shard workers on the calling coroutine's
  // executor; it also subscribes the capability validator to the registry's change
  // events. No failure of its own.
  static boost::asio::awaitable<std::shared_ptr<AsyncMessageBus>> with_config(
      std::shared_ptr<registry::ModuleRegistry> registry, MessageBusConfig config);
  static boost::asio::awaitable<std::shared_ptr<AsyncMessageBus>> create(
      std::shared_ptr<registry::ModuleRegistry> registry) {
    return with_config(std::move(registry), MessageBusConfig{});
  }

  AsyncMessageBus(std::shared_ptr<registry::ModuleRegistry> registry, MessageBusConfig config);
  AsyncMessageBus(const AsyncMessageBus&) = delete;
  AsyncMessageBus& operator=(const AsyncMessageBus&) = delete;
  // Stops the workers (they notice between messages) and lets them finish on their own.
  ~AsyncMessageBus() override;

  boost::asio::awaitable<Result<void>> send_message(ModuleId sender, MessageTarget target,
                                                    BusMessage message) override;
  boost::asio::awaitable<Result<Response>> send_request(ModuleId sender, MessageTarget target, BusMessage message,
                                                        Duration timeout) override;
  // send_message to a module when it can be done without waiting: the same checks,
  // statistics, logs and errors. Nothing (and nothing counted) when the capability
  // decision needs the registry; send_message then does it all.
  // `declared`, when given, is the sender's list as cached_requires gave it: a sender
  // reaching many modules at once looks its list up once.
  std::optional<Result<void>> send_message_now(const ModuleId& sender, const ModuleId& module,
                                               const BusMessage& message, const RequiresList& declared = nullptr);
  // The same with `module_hash` = std::hash<ModuleId>{}(module). With `admitted` the
  // caller vouches for the capability decision: this sender was admitted to this module
  // while the validator's generation() was what it still is; the check is only counted.
  // Otherwise a decision made from the caches is left in `decided`.
  std::optional<Result<void>> send_message_now(const ModuleId& sender, const ModuleId& module,
                                               std::size_t module_hash, const BusMessage& message,
                                               const RequiresList& declared, bool admitted,
                                               std::optional<bool>& decided);
  // The sender's declared capabilities as the capability cache holds them; null when not
  // cached.
  [[nodiscard]] RequiresList cached_requires(const ModuleId& sender) const;
  // Also clears the module from the disconnected set, so a module that comes back with a
  // new channel (a reload) is reachable again.
  boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) override;
  boost::asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId sender, std::string pattern,
                                                             BusMessage message) override;
  boost::asio::awaitable<Result<void>> route_zero_copy(ModuleId sender, SharedBytes request) override;
  boost::asio::awaitable<MessageBusStats> get_stats() override;
  [[nodiscard]] MessageBusStats stats() const override;
  // Cancels the workers' token; does not wait for them, drain the queues or touch the
  // handlers. Sending keeps working up to the queues.
  boost::asio::awaitable<Result<void>> shutdown() override;
  boost::asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId module) override;

  // A request from the admin server: the road of send_request under the admin identity,
  // without a capability check.
  boost::asio::awaitable<Result<Response>> send_admin_request(BusMessage message, MessageTarget target,
                                                              Duration timeout);

  // A request another node sent here: the road of send_request without the capability
  // check (the sending node checked it) and without the remote leg, so a request is never
  // passed on to a third node. With no provider that has a handler on this node it fails
  // with a Registry error.
  boost::asio::awaitable<Result<Response>> deliver_local_request(ModuleId sender, MessageTarget target,
                                                                 BusMessage message, Duration timeout);

  // Whether `module` has a handler here that is not known to be gone.
  [[nodiscard]] bool has_local_handler(const ModuleId& module) const;
  // The same with `hash` = std::hash<ModuleId>{}(module).
  [[nodiscard]] bool has_local_handler(const ModuleId& module, std::size_t hash) const;

  // For the host's orderly stop, before the run time goes: cancels the workers and waits
  // up to `timeout` for each to end, aborting it after that. Afterwards every enqueue
  // fails with "Shard {} queue disconnected".
  boost::asio::awaitable<void> join_workers(std::chrono::steady_clock::duration timeout);

  // Installs (or, with null, removes) the node's mesh router for the remote step. A route
  // in flight keeps the router it loaded.
  void set_mesh_router(std::shared_ptr<MeshRouter> router) { mesh_router_.store(std::move(router)); }

  // Drops the cached `requires` lists of every module named `module_name`.
  void invalidate_capability_cache(std::string_view module_name);

  [[nodiscard]] const MessageBusConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<registry::ModuleRegistry>& registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<CapabilityValidator>& capability_validator() const {
    return capability_validator_;
  }
  [[nodiscard]] const std::shared_ptr<endpoints::InMemoryEndpointRegistry>& endpoint_registry() const {
    return endpoint_registry_;
  }
  [[nodiscard]] const ShardedQueue& queue() const { return *queue_; }
  [[nodiscard]] std::size_t provider_cache_size() const { return provider_cache_->size(); }
  // The handler registered for `module`, if any.
  [[nodiscard]] std::optional<HandlerSender> handler(const ModuleId& module) const;
  [[nodiscard]] bool is_shut_down() const { return shutdown_token_.is_cancelled(); }

 private:
  struct Counters {
    std::atomic<std::uint64_t> messages_sent{0};
    std::atomic<std::uint64_t> messages_routed_local{0};
    std::atomic<std::uint64_t> target_resolutions{0};
    std::atomic<std::uint64_t> remote_routes{0};
    std::atomic<std::uint64_t> remote_fallbacks{0};
    std::atomic<std::uint64_t> capability_checks{0};
    std::atomic<std::uint64_t> capability_denials{0};
    std::atomic<std::uint64_t> provider_cache_hits{0};
    std::atomic<std::uint64_t> provider_cache_misses{0};
    std::atomic<std::uint64_t> admin_requests{0};
  };
  struct ProviderEntry {
    std::shared_ptr<const std::vector<ModuleId>> providers;
    std::chrono::steady_clock::time_point stored_at;
  };
  using ProviderCache = ShardedMap<std::string, ProviderEntry>;

  void start_workers(const boost::asio::any_io_executor& executor);
  // Cancels the workers' token and wakes the idle ones.
  void stop_workers() const;
  [[nodiscard]] std::optional<CoreError> oversize(const BusMessage& message) const;
  void count_queued() const;
  // A one-way message whose target is resolved: to its handler at once, or queued.
  Result<void> send_resolved(QueuedMessage item);
  // Takes a one-way `item` (a Module target, its handler not known as gone) straight to its
  // handler when its shard is idle: nobody holds the shard's token and nothing is queued
  // there. False (the item untouched) when the item must go through the queue.
  bool deliver_inline(QueuedMessage& item);
  // deliver_inline for a one-way message to `module`, read where it lies; false (nothing
  // taken) when it must go through the queue.
  // `module_hash` is std::hash<ModuleId>{}(module).
  bool deliver_inline(const ModuleId& sender, const ModuleId& module, std::size_t module_hash,
                      const BusMessage& message);
  // The shard whose worker deliver_inline stands in for, with its token held and the
  // handler's entry as found in the table (its shard read-locked while `entry` holds it);
  // nothing when the delivery must go through the queue.
  struct InlineTurn {
    const std::shared_ptr<const ShardWorkerState>* state;
    std::uint64_t shard;
    std::unique_lock<std::mutex> token;
    std::optional<HandlerTable::Found> entry;
  };
  // With `module`'s inline turn taken, runs `deliver(state, entry)` in the worker's place
  // (a copy of the handler's entry, the table's lock let go) and returns the shard's state;
  // null, `deliver` not run, when the delivery must go through the queue.
  template <class Deliver>
  std::shared_ptr<const ShardWorkerState> on_inline_turn(const ModuleId& module, std::size_t module_hash,
                                                         std::optional<HandlerTable::Found> handler,
                                                         Deliver&& deliver);
  // `handler`, when given, is `module`'s entry as local_handler found it: not looked up again.
  std::optional<InlineTurn> inline_turn(const ModuleId& module, std::size_t module_hash,
                                        std::optional<HandlerTable::Found> handler = std::nullopt);
  // has_local_handler's answer as the entry found, its table shard read-locked while it
  // is held; nothing when there is no handler here or it is known to be gone.
  [[nodiscard]] std::optional<HandlerTable::Found> local_handler(const ModuleId& module, std::size_t hash) const;
  // Queues a resolved one-way message.
  Result<void> enqueue_resolved(QueuedMessage item);
  // Where a request came from: a module, the admin server, or another node.
  enum class RequestRoad : std::uint8_t { Module, Admin, Peer };
  // A service resolves to a provider with a handler here when one has; with
  // `local_handler_only` a service whose providers all lack one fails with a Registry error.
  // `picked` is the registry's pick for a service target when the caller already made it.
  using Pick = std::optional<Result<std::optional<ModuleId>>>;
  boost::asio::awaitable<Result<MessageTarget>> resolve_target(MessageTarget target, bool local_handler_only = false,
                                                               Pick picked = std::nullopt);
  // resolve_target's answer where it needs no wait, made in `target` itself: true for a
  // module or reply target as it is, or a service whose provider the registry picks at
  // once and that has a handler here (the target becomes that module). Otherwise false,
  // `target` unchanged, with the registry's pick, if it made one, left in `picked` for
  // resolve_target. A service resolved here leaves its module's hash in `chosen_hash` and,
  // when `handler` is given, its handler's entry there (held until handed on).
  bool resolve_target_now(MessageTarget& target, Pick& picked, std::optional<std::size_t>* chosen_hash = nullptr,
                          std::optional<HandlerTable::Found>* handler = nullptr);
  // A service resolved to `chosen`: counted and logged.
  void count_resolution(const ModuleId& chosen);
  // The road every kind of request shares once the sender may send. A target resolved at
  // once is handed over when this is called, not when the answer is awaited: only the
  // wait is left to the awaitable, so a request dropped unawaited is still answered to
  // its module's shard as a requester that stopped waiting.
  // It takes its arguments by reference and has used them up when it returns.
  boost::asio::awaitable<Result<Response>> deliver_request(ModuleId&& sender, MessageTarget&& target,
                                                          BusMessage&& message, Duration timeout, RequestRoad road);
  // deliver_request for a target that needs the registry's wait first.
  boost::asio::awaitable<Result<Response>> resolve_and_deliver(ModuleId sender, MessageTarget target,
                                                              BusMessage message, Duration timeout, RequestRoad road,
                                                              Pick picked);
  // Hands a request with a resolved target over now: to its handler, or queued. The
  // awaitable waits for its answer.
  boost::asio::awaitable<Result<Response>> hand_over_request(ModuleId&& sender, MessageTarget&& target,
                                                            BusMessage&& message, Duration timeout, bool admin,
                                                            std::optional<std::size_t> target_hash = std::nullopt,
                                                            std::optional<HandlerTable::Found> handler = std::nullopt);
  boost::asio::awaitable<Result<Response>> deliver_remote_request(MessageTarget target, BusMessage message,
                                                                  Duration timeout, bool admin, CoreError local_error);
  // send_request past a capability answer not cached yet.
  boost::asio::awaitable<Result<Response>> send_request_checked(ModuleId sender, MessageTarget target,
                                                                BusMessage message, Duration timeout);
  boost::asio::awaitable<Result<Response>> route_via_mesh(MessageTarget target, BusMessage message,
                                                          std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Result<std::shared_ptr<const std::vector<ModuleId>>>> cached_find_providers(
      std::string pattern);
  void store_providers(std::string pattern, std::shared_ptr<const std::vector<ModuleId>> providers);
  struct FanOut;
  static boost::asio::awaitable<void> broadcast_lane(std::shared_ptr<FanOut> fan_out);
  static boost::asio::awaitable<bool> broadcast_to(std::shared_ptr<FanOut> fan_out, ModuleId provider);

  MessageBusConfig config_;
  std::shared_ptr<registry::ModuleRegistry> registry_;
  std::shared_ptr<endpoints::InMemoryEndpointRegistry> endpoint_registry_;
  std::shared_ptr<CapabilityValidator> capability_validator_;
  std::shared_ptr<HandlerTable> handlers_ = std::make_shared<HandlerTable>();
  std::atomic<std::uint64_t> handler_generation_{0};
  std::shared_ptr<ShardedQueue> queue_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  CancellationToken shutdown_token_;
  std::vector<TaskHandle> worker_handles_;
  // Each worker's state without its queue end, for requesters delivering on their own.
  std::array<std::shared_ptr<const ShardWorkerState>, kShardCount> shard_states_{};
  boost::asio::any_io_executor executor_;
  std::shared_ptr<DeadlineWheel> deadlines_;
  std::atomic<std::shared_ptr<MeshRouter>> mesh_router_;
  std::shared_ptr<ProviderCache> provider_cache_ = std::make_shared<ProviderCache>();
  // Patterns come from modules: past this many entries the stale ones are swept, so the
  // cache holds what was looked up within one lifetime rather than every text ever seen.
  std::atomic<std::size_t> provider_cache_entries_{0};
  std::atomic<std::size_t> provider_cache_sweep_at_{kProviderCacheSweepFloor};
};

}  // namespace kyr::core::message_bus
