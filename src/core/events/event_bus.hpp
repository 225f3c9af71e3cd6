#pragma once
// EventBus: subscriptions of this node and their RBAC. Shared by handle among tasks; each
// table sits behind its own lock, taken in the order subscriptions, pattern_index,
// topic_trie and never the other way round.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/async/async_rwlock.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/event_bus/topic_trie.hpp"
#include "core/events/event_bus_metrics.hpp"
#include "core/events/event_log.hpp"
#include "core/events/exactly_once_markers.hpp"
#include "core/events/local_delivery.hpp"
#include "core/events/peer_receipts.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/registry/module_registry.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/services/kv_store.hpp"


namespace kyr::core {

inline constexpr std::uint64_t kExactlyOnceMarkerTtlSeconds = 86400;

// The store key that marks an exactly-once event as published: scoped by the name of the
// caller in the event's context (the source only for a host event without one).
std::string exactly_once_marker_key(const Event& event);

// What a bus may be given beyond its two stores, all at once when it is made, so that
// nothing changes them once the bus is shared. Without them a bus serves its own node only.
struct EventBusCollaborators {
  std::optional<std::string> node_id;
  std::shared_ptr<registry::ModuleRegistry> registry;  // cross-node subscriptions
  std::shared_ptr<message_bus::MeshRouter> router;     // node-to-node sends
  std::shared_ptr<EventBusMetrics> metrics;
  std::shared_ptr<EventLog> event_log;                 // stored events and the pending queue
  std::shared_ptr<Clock> clock;                        // ages the cross-node cache; steady when absent
  // Where exactly-once events are marked; markers in the bus's own store when absent.
  std::shared_ptr<ExactlyOnceMarkers> markers;
};

// The retry loop's fixed settings; only tests shorten the interval.
struct RetryLoopConfig {
  std::chrono::milliseconds retry_interval{1000};
  std::size_t batch_size = 100;
  std::uint64_t base_delay_ms = 10;
  std::uint64_t max_delay_ms = 1000;
  std::uint32_t max_retries = 10;
  // Each resend gets its own limit, so one hung node holds the loop no longer than this.
  std::chrono::milliseconds send_limit{1000};
};

inline constexpr std::chrono::milliseconds kRemoteDeliveryLimit{100};
// Largest encoded event sent to another node: the transport takes frames of 1 MiB, and the
// publication's own fields need room beside the event.
inline constexpr std::size_t kMaxRemoteEventBytes = 1048576 - 1024;
inline constexpr std::chrono::milliseconds kCrossNodeCacheLifetime{10000};
// Bounds of the cross-node cache, whose keys are topics that modules choose.
inline constexpr std::size_t kMaxCachedTopics = 4096;
inline constexpr std::size_t kMaxCachedTopicBytes = 1024;
inline constexpr std::size_t kMaxPendingEvents = 100000;
inline constexpr std::uint64_t kOldPendingAgeSeconds = 86400;

struct EventBusOptions {
  // Where the clean-up task runs; without one no clean-up task is started.
  std::optional<boost::asio::any_io_executor> executor;
  std::chrono::milliseconds cleanup_interval{5000};
};

// "eventbus.subscribe", then the pattern's topic rules, each refusal logged as the
// `operation` ("subscribe", "subscribe_secure") of the bus.
Result<void> authorize_subscribe(const RequestContext& context, std::string_view pattern, std::string_view operation);

// The topic rules for a subscription pattern (trailing asterisks stripped).
Result<void> check_subscribe_pattern(const RequestContext& context, std::string_view pattern);

// A Security error of the component "event_bus" carrying an empty security context.
CoreError event_bus_security_error(std::string message);

class EventBus final : public EventBusService {
 public:
  using SubscriptionMap = std::unordered_map<SubscriptionId, Subscription>;
  using PatternIndex = std::unordered_map<std::string, std::unordered_set<SubscriptionId>>;
  using SecureSubscriptionMap = std::unordered_map<SubscriptionId, SecureSubscription>;
  using SecurityPolicies = std::unordered_map<std::string, SecurityPolicy>;

  // Draws the signing and encryption keys; a random-source failure is fatal. The host
  // passes its run time's executor, which starts the clean-up task.
  static std::shared_ptr<EventBus> make(std::shared_ptr<message_bus::MessageBus> message_bus,
                                        std::shared_ptr<services::KvStore> kv_store, EventBusOptions options = {},
                                        EventBusCollaborators collaborators = {});
  ~EventBus() override;

  boost::asio::awaitable<Result<SubscriptionId>> subscribe(const RequestContext& context, std::string_view pattern,
                                                           EventHandler handler) override;
  boost::asio::awaitable<Result<void>> unsubscribe(const RequestContext& context, const SubscriptionId& id) override;
  boost::asio::awaitable<Result<void>> publish(Event event) override;
  boost::asio::awaitable<Result<void>> publish_system(Event event) override;
  boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>> list_subscriptions(
      const RequestContext& context) override;
  boost::asio::awaitable<Result<void>> publish_secure(const RequestContext& context, Event event) override;
  boost::asio::awaitable<Result<SubscriptionId>> subscribe_secure(const RequestContext& context,
                                                                  std::string_view pattern,
                                                                  SecureEventSender sender) override;

  // Delivers an event that has passed its checks to this node's matching subscriptions.
  // Never fails: every delivery failure is logged and absorbed.
  boost::asio::awaitable<Result<void>> publish_internal(Event event);

  // An event the node `sender` published: delivered to this node's matching subscriptions
  // only, never sent on to other nodes. True once every matching subscriber took it (an
  // at-least-once event gets the local retries); an exactly-once event is taken once per
  // sender, source and idempotency key a day, a repeat answering true without a delivery.
  boost::asio::awaitable<bool> deliver_from_peer(Event event, std::string sender);

  // Delivers to this node's matching subscriptions, each tried up to three times with
  // 100 ms per attempt. Never fails.
  boost::asio::awaitable<Result<void>> publish_at_least_once(Event event);

  // At most one publish per (caller's module name, idempotency key) a day, marked in the store.
  boost::asio::awaitable<Result<void>> deliver_exactly_once(Event event);

  using SubscriberList = std::shared_ptr<const std::vector<SubscriptionMetadata>>;

  // The registry's subscriptions matching `topic`, each answer kept for 10 s per topic.
  // Fails with the registry's error, or when a fresh answer is needed and no registry is
  // attached.
  boost::asio::awaitable<Result<SubscriberList>> find_cross_node_subscribers(std::string topic);

  // Sends the event once to every other node named in `subscribers`, in parallel, 100 ms
  // each. Fails only when the event cannot be encoded; node failures are logged. With a log
  // id, an event log and an at-least-once event, each node's outcome is recorded there.
  boost::asio::awaitable<Result<void>> deliver_remote(std::optional<EventLogId> log_id,
                                                      std::shared_ptr<const Event> event,
                                                      std::vector<SubscriptionMetadata> subscribers);

  // Starts the task that resends the event log's pending entries until `shutdown` fires.
  static TaskHandle start_retry_loop(const boost::asio::any_io_executor& executor, std::shared_ptr<EventBus> bus,
                                     CancellationToken shutdown, RetryLoopConfig config = {});
  // One pass over the pending queue; returns the number of entries handled.
  boost::asio::awaitable<std::size_t> run_retry_cycle(const RetryLoopConfig& config);

  // Trusted public keys by key id (32 hex digits); starts with the bus's own.
  [[nodiscard]] std::map<std::string, std::array<std::uint8_t, 32>> trusted_keys() const;
  [[nodiscard]] const security::Ed25519PublicKey& public_key() const { return signing_key_.public_key(); }
  [[nodiscard]] const std::optional<std::string>& node_id() const { return node_id_; }
  [[nodiscard]] const std::shared_ptr<registry::ModuleRegistry>& registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<message_bus::MeshRouter>& router() const { return router_; }
  [[nodiscard]] const std::shared_ptr<EventBusMetrics>& metrics() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<EventLog>& event_log() const { return event_log_; }
  [[nodiscard]] const std::shared_ptr<ExactlyOnceMarkers>& markers() const { return markers_; }

  // The tables, for the bus's own tasks and tests.
  [[nodiscard]] const AsyncRwLock<SubscriptionMap>& subscriptions() const { return *subscriptions_; }
  [[nodiscard]] const AsyncRwLock<PatternIndex>& pattern_index() const { return *pattern_index_; }
  [[nodiscard]] const AsyncRwLock<TopicTrie>& topic_trie() const { return *topic_trie_; }
  [[nodiscard]] const AsyncRwLock<SecureSubscriptionMap>& secure_subscriptions() const { return *secure_subscriptions_; }
  // Starts empty and no operation adds to it; whoever holds the bus may.
  [[nodiscard]] AsyncRwLock<SecurityPolicies>& security_policies() { return *security_policies_; }
  // Key id of the key that encrypts secure payloads (32 hex digits).
  [[nodiscard]] const std::string& encryption_key_id() const { return encryption_key_id_; }
  // For tests of the secure path: opens what publish_secure sealed.
  [[nodiscard]] Result<std::vector<std::uint8_t>> open_secure_payload(std::span<const std::uint8_t> sealed) const;

 private:
  boost::asio::awaitable<Result<void>> deliver_by_guarantee(Event event, std::chrono::steady_clock::time_point start);
  [[nodiscard]] DeliveryServices delivery_services() const;

  EventBus(std::shared_ptr<message_bus::MessageBus> message_bus, std::shared_ptr<services::KvStore> kv_store,
           security::Ed25519SigningKey signing_key, EventBusCollaborators collaborators);
  boost::asio::awaitable<Result<void>> deliver_secure_event(SecureEvent event);

  // The registry's subscribers on other nodes and the count of those on this one.
  struct CrossNodeSplit {
    std::vector<SubscriptionMetadata> remote;
    std::size_t local_from_registry = 0;
  };
  // Empty without a registry; a registry failure is logged and counts as no subscribers.
  boost::asio::awaitable<CrossNodeSplit> cross_node_subscribers(const std::string& topic, std::string_view found_message);

  // Delivers to the matching subscriptions of this node and logs the tally: whether every
  // subscription still standing took the event.
  boost::asio::awaitable<bool> deliver_locally(std::shared_ptr<const Event> event,
                                               std::shared_ptr<const DeliverySnapshot> subscribers,
                                               RetryPolicy policy = {});
  // This node's subscriptions matching `topic`, from the cache when it holds them.
  boost::asio::awaitable<std::shared_ptr<const DeliverySnapshot>> local_subscribers(const std::string& topic);
  // Stores an event that other nodes must confirm, so that those that do not can be sent it
  // again; nothing for an at-most-once event or without a log.
  boost::asio::awaitable<std::optional<EventLogId>> log_for_resend(const Event& event);

  struct CachedSubscribers {
    SubscriberList list;
    Clock::TimePoint stored_at;
  };

  std::optional<std::string> node_id_;
  std::shared_ptr<registry::ModuleRegistry> registry_;
  std::shared_ptr<message_bus::MeshRouter> router_;
  std::shared_ptr<EventBusMetrics> metrics_;  // absent unless attached
  std::shared_ptr<EventLog> event_log_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ExactlyOnceMarkers> markers_;  // null without one and without a store
  PeerReceipts peer_receipts_;
  ShardedMap<std::string, CachedSubscribers, StringKeyHash> registry_subscriber_cache_;
  std::shared_ptr<AsyncRwLock<SubscriptionMap>> subscriptions_;
  std::shared_ptr<AsyncRwLock<PatternIndex>> pattern_index_;
  std::shared_ptr<AsyncRwLock<TopicTrie>> topic_trie_;
  std::shared_ptr<AsyncRwLock<SecureSubscriptionMap>> secure_subscriptions_;
  std::shared_ptr<AsyncRwLock<SecurityPolicies>> security_policies_;
  std::shared_ptr<DeliveryCache> delivery_cache_ = std::make_shared<DeliveryCache>();
  std::string encryption_key_id_;
  TaskHandle cleanup_task_;
  mutable std::mutex trusted_keys_mutex_;
  std::map<std::string, std::array<std::uint8_t, 32>> trusted_keys_;
  security::Ed25519SigningKey signing_key_;  // wipes its seed when released
  std::array<std::uint8_t, 32> encryption_key_{};
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  std::shared_ptr<services::KvStore> kv_store_;
  // The message bus when it is the host's own, whose handler table takes the host's events.
  std::shared_ptr<message_bus::AsyncMessageBus> handlers_;
};

}  // namespace kyr::core
