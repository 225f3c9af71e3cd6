/*
 * Runs publish and subscribe for ordinary events over three tables that must agree: subscriptions
 * by id, ids by pattern, and the topic trie. Subscribing and unsubscribing check capabilities,
 * change the tables and then invalidate the delivery cache built from them. A publish is checked,
 * then routed by its delivery guarantee; each route finds local subscribers through the cache or
 * trie and remote ones through the cross-node lookup. Delivery failures are logged and do not
 * reach the publisher, whereas refused permissions and failed exactly-once claims do.
 */
#include "core/events/event_bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/events/cleanup_task.hpp"
#include "core/events/event_codec.hpp"
#include "core/events/local_delivery.hpp"
#include "core/events/remote_delivery.hpp"
#include "core/event_bus/topic_permission.hpp"
#include "core/log/log.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::core {
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

std::string user_of(const RequestContext& c) { return c.user_id.value_or(""); }

// Two lower-case digits per byte, so a 16-byte trace id gives 32 characters and the byte 10 gives
// "0a". Absent bytes give empty text, which keeps the log field present.
template <std::size_t N>
std::string hex_or_empty(const std::optional<std::array<std::uint8_t, N>>& bytes) {
  if (!bytes) return {};
  std::string out;
  out.reserve(2 * N);
  for (const auto b : *bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Ends the process, because a bus cannot be built without its keys and neither the constructor nor
// make returns a Result that could carry the failure.
[[noreturn]] void fatal_random(std::string_view what) {
  KYR_LOG_ERROR(kTarget, "Secure random source failed", {{"error", what}});
  std::abort();
}

// The encoded event, made once when some subscriber is a module.
std::shared_ptr<const std::vector<std::uint8_t>> encode_for_modules(const DeliverySnapshot& snapshot,
                                                                    const Event& event) {
  const bool any_module = std::any_of(snapshot.begin(), snapshot.end(), [](const auto& entry) {
    return std::holds_alternative<EventHandler::Module>(entry.second->target);
  });
  // Null means that no shared encoding exists. Only module handlers make one worthwhile, so a
  // publish that reaches callbacks and channels alone skips the work.
  if (!any_module) return nullptr;
  auto bytes = serialize_event(event);
  if (!bytes) {
    // A failed encoding does not stop the publish: the null result is passed on to deliver_all,
    // and subscribers of the other kinds are still served.
    KYR_LOG_WARN(kTarget, "Failed to pre-serialize event, falling back to per-subscriber serialization",
                 {{"error", bytes.error()}});
    return nullptr;
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace

// Two gates in order: the eventbus.subscribe capability, then the rules for the pattern itself.
// `operation` only names the calling operation in the log lines and has no part in the decision.
// The refusal is returned to the caller as it stands.
Result<void> authorize_subscribe(const RequestContext& context, std::string_view pattern, std::string_view operation) {
  const auto module = context.module.to_string();
  if (!context.has("eventbus.subscribe")) {
    KYR_LOG_WARN(kTarget, fmt::format("RBAC DENIED: EventBus {} - missing capability", operation),
                 {{"module", module}, {"topic_pattern", pattern}, {"user_id", user_of(context)},
                  {"required_capability", "eventbus.subscribe"}});
    return std::unexpected(
        CoreError::permission_denied(fmt::format("Module '{}' lacks 'eventbus.subscribe' capability", module)));
  }
  auto allowed = check_subscribe_pattern(context, pattern);
  if (!allowed) {
    KYR_LOG_WARN(kTarget, fmt::format("RBAC DENIED: EventBus {} - topic permission denied", operation),
                 {{"module", module}, {"topic_pattern", pattern}, {"user_id", user_of(context)}});
  }
  return allowed;
}

// For a pattern of asterisks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
// stripped text is empty. "sys.*" becomes "sys." and needs rbac.admin; "module.foo.*" becomes
// "module.foo." and needs the module named foo or rbac.admin.
Result<void> check_subscribe_pattern(const RequestContext& context, std::string_view pattern) {
  // Trailing asterisks stripped: "a.b.*" is checked as "a.b.". A pattern of asterisks only
  // covers every reserved prefix at once, so it is an administrator's.
  const auto stripped = pattern.substr(0, pattern.find_last_not_of('*') + 1);
  if (!stripped.empty()) return check_topic_permission(context, stripped);
  // Here the pattern was either asterisks only or empty to begin with. The empty one covers no
  // reserved prefix and passes.
  if (!pattern.empty() && !context.has("rbac.admin")) {
    return std::unexpected(
        CoreError::permission_denied(fmt::format("Topic '{}' requires rbac.admin capability", pattern)));
  }
  return {};
}

DeliveryServices EventBus::delivery_services() const {
  return DeliveryServices{message_bus_, metrics_, handlers_};
}

// Builds the bus first and starts the clean-up task second, since the task needs handles to tables
// that the constructor creates.
std::shared_ptr<EventBus> EventBus::make(std::shared_ptr<message_bus::MessageBus> message_bus,
                                         std::shared_ptr<services::KvStore> kv_store, EventBusOptions options,
                                         EventBusCollaborators collaborators) {
  // A new signing key is generated for each bus, so signatures and key ids differ from one
  // instance to the next.
  auto key = security::Ed25519SigningKey::generate();
  if (!key) fatal_random(key.error().to_string());
  auto bus = std::shared_ptr<EventBus>(
      new EventBus(std::move(message_bus), std::move(kv_store), std::move(*key), std::move(collaborators)));
  // Without an executor no clean-up task is started, and cleanup_task_ stays as the constructor
  // left it.
  if (options.executor) {
    // The shared pointers become weak ones in EventCleanupTables. Strong ones would keep the
    // tables alive for as long as the task ran, and the task would never see the bus go.
    bus->cleanup_task_ = start_event_cleanup_task(*options.executor, options.cleanup_interval,
                                                  EventCleanupTables{bus->subscriptions_, bus->pattern_index_,
                                                                     bus->topic_trie_, bus->secure_subscriptions_,
                                                                     bus->delivery_cache_});
  }
  return bus;
}

// Members are initialised in their order of declaration, not the order written here. clock_ must
// therefore be declared before peer_receipts_, message_bus_ before handlers_, and markers_ before
// kv_store_, whose initialiser moves the parameter away. A marker store passed in wins over one
// built on kv_store; with neither, markers_ is null and exactly-once publishes fail. handlers_ is
// null when the message bus is not an AsyncMessageBus.
EventBus::EventBus(std::shared_ptr<message_bus::MessageBus> message_bus, std::shared_ptr<services::KvStore> kv_store,
                   security::Ed25519SigningKey signing_key, EventBusCollaborators collaborators)
    : node_id_(std::move(collaborators.node_id)),
      registry_(std::move(collaborators.registry)),
      router_(std::move(collaborators.router)),
      metrics_(std::move(collaborators.metrics)),
      event_log_(std::move(collaborators.event_log)),
      clock_(collaborators.clock ? std::move(collaborators.clock) : steady_clock()),
      markers_(collaborators.markers ? std::move(collaborators.markers)
               : kv_store          ? std::make_shared<KvStoreMarkers>(kv_store)
                                   : nullptr),
      peer_receipts_(clock_),
      subscriptions_(std::make_shared<AsyncRwLock<SubscriptionMap>>()),
      pattern_index_(std::make_shared<AsyncRwLock<PatternIndex>>()),
      topic_trie_(std::make_shared<AsyncRwLock<TopicTrie>>()),
      secure_subscriptions_(std::make_shared<AsyncRwLock<SecureSubscriptionMap>>()),
      security_policies_(std::make_shared<AsyncRwLock<SecurityPolicies>>()),
      signing_key_(std::move(signing_key)),
      message_bus_(std::move(message_bus)),
      kv_store_(std::move(kv_store)),
      handlers_(std::dynamic_pointer_cast<message_bus::AsyncMessageBus>(message_bus_)) {
  if (auto r = security::fill_random(encryption_key_); !r) fatal_random(r.error().to_string());
  // The id is the first 32 hex digits, or 16 bytes, of the key's BLAKE3 digest. It names the key
  // in use without containing it.
  encryption_key_id_ = security::blake3_hex(std::span<const std::uint8_t>(encryption_key_)).substr(0, 32);
  const auto& pub = signing_key_.public_key().bytes();
  // The same derivation over the public key, so whoever holds that key can recompute its id.
  auto key_id = security::blake3_hex(std::span<const std::uint8_t>(pub.data(), pub.size())).substr(0, 32);
  std::array<std::uint8_t, 32> copy{};
  std::memcpy(copy.data(), pub.data(), copy.size());
  std::lock_guard lock(trusted_keys_mutex_);
  // The bus's own public key is the first entry, which puts it in trusted_keys() from the start.
  trusted_keys_.emplace(std::move(key_id), copy);
}

EventBus::~EventBus() {
  // The handle is not valid when make was given no executor, hence the test.
  if (cleanup_task_.valid()) cleanup_task_.abort();
  // The encryption key must not linger in freed memory.
  volatile std::uint8_t* p = encryption_key_.data();
  // The writes go through a volatile pointer because the compiler may drop plain writes to an
  // object that is about to end.
  for (std::size_t i = 0; i < encryption_key_.size(); ++i) p[i] = 0;
}

// Returns a copy made under the mutex, so the caller can walk it while other threads change the
// original.
std::map<std::string, std::array<std::uint8_t, 32>> EventBus::trusted_keys() const {
  std::lock_guard lock(trusted_keys_mutex_);
  return trusted_keys_;
}

// Authorizes, registers with the registry if there is one, then fills the three tables and clears
// the cache. The registry is asked first, while no table lock is held, so that a slow answer
// blocks no publish and its id can be stored with the new record.
boost::asio::awaitable<Result<SubscriptionId>> EventBus::subscribe(const RequestContext& context,
                                                                   std::string_view pattern, EventHandler handler) {
  const auto module = context.module.to_string();
  if (auto allowed = authorize_subscribe(context, pattern, "subscribe"); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }

  const auto id = SubscriptionId::new_v4();
  KYR_LOG_INFO(kTarget, fmt::format("[SUBSCRIBE-DEBUG] Module '{}' registering subscriber for pattern '{}': {}", module,
                                    pattern, handler.debug_string()));
  std::optional<Uuid> registry_sub_id;
  if (registry_) {
    auto registered = co_await registry_->register_event_subscription(context.module, std::string(pattern));
    if (registered) {
      KYR_LOG_INFO(kTarget, "Subscription registered in distributed registry for cross-node routing",
                   {{"module_id", module}, {"topic_pattern", pattern}, {"local_sub_id", id.to_string()},
                    {"registry_sub_id", registered->to_string()}});
      // Kept in the record so that unsubscribe can withdraw the registry entry and can recognise
      // this subscription when it is named by the registry's id.
      registry_sub_id = *registered;
    } else {
      // A registry failure is not the caller's failure: the id stays absent and the subscription
      // goes on for events published on this bus.
      KYR_LOG_WARN(kTarget, "Failed to register subscription in distributed registry (local subscription still active)",
                   {{"module_id", module}, {"topic_pattern", pattern}, {"error", registered.error().to_string()}});
    }
  } else {
    KYR_LOG_DEBUG(kTarget, "No registry configured - subscription is local-only",
                  {{"module_id", module}, {"topic_pattern", pattern}});
  }

  Subscription sub{std::string(pattern), context.module, std::make_shared<const EventHandler>(std::move(handler)),
                   std::chrono::system_clock::now(),
                   registry_sub_id};
  {
    // Each lock is released before the next is taken. The record goes in first and the trie entry
    // last, so an id that a publish finds in the trie already has its record.
    auto subs = co_await subscriptions_->write();
    subs->insert_or_assign(id, std::move(sub));
    // Set while the lock is held, so the gauge matches the table at that moment.
    if (metrics_) metrics_->active_subscriptions.set(static_cast<double>(subs->size()));
  }
  {
    auto index = co_await pattern_index_->write();
    auto it = index->find(std::string(pattern));
    if (it == index->end()) it = index->emplace(std::string(pattern), std::unordered_set<SubscriptionId>{}).first;
    it->second.insert(id);
  }
  {
    auto trie = co_await topic_trie_->write();
    trie->insert(pattern, id);
  }
  // Must follow the trie insert. If the cache were cleared earlier, a publish in between could
  // store a subscriber list without this id, and the new subscriber would miss events on that
  // topic until the next invalidation.
  delivery_cache_->invalidate();
  KYR_LOG_INFO(kTarget, "RBAC ALLOWED: EventBus subscribe",
               {{"module", module}, {"subscription_id", id.to_string()}, {"topic_pattern", pattern},
                {"user_id", user_of(context)}, {"request_id", context.request_id}});
  co_return id;
}

// Accepts either the local id or the registry's id. Finds the record, checks its owner, removes it
// from all three tables, and only then withdraws the registry entry.
boost::asio::awaitable<Result<void>> EventBus::unsubscribe(const RequestContext& context, const SubscriptionId& id) {
  const auto module = context.module.to_string();
  if (!context.has("eventbus.unsubscribe")) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus unsubscribe - missing capability",
                 {{"module", module}, {"subscription_id", id.to_string()}, {"user_id", user_of(context)},
                  {"required_capability", "eventbus.unsubscribe"}});
    co_return std::unexpected(
        CoreError::permission_denied(fmt::format("Module '{}' lacks 'eventbus.unsubscribe' capability", module)));
  }
  // Held to the end, so the ownership check and the removal see the same entry.
  auto subs = co_await subscriptions_->write();
  auto it = subs->find(id);
  // With a registry, listing gives the registry's ids: each names the local entry it mirrors.
  if (it == subs->end() && registry_) {
    // Example: listing returned registry id R for the local entry L. The find by R misses, and
    // this scan reaches L through its registry_sub_id. The scan is linear, but it runs only after
    // a miss.
    it = std::find_if(subs->begin(), subs->end(), [&](const auto& entry) {
      return entry.second.registry_sub_id && *entry.second.registry_sub_id == id.value;
    });
  }
  // An unknown id is an error, so a second unsubscribe with the same id fails here.
  if (it == subs->end()) co_return std::unexpected(CoreError::runtime(fmt::format("Subscription {} not found", id.to_string())));
  // The index and trie know only the local id, while `id` may be the registry's. Copied, because
  // erasing the entry destroys its key.
  const SubscriptionId local_id = it->first;
  const auto owner = it->second.module_id.to_string();
  // The whole ModuleId is compared, not just the name; rbac.admin overrides the owner test.
  if (it->second.module_id != context.module && !context.has("rbac.admin")) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus unsubscribe - ownership violation",
                 {{"module", module}, {"subscription_id", id.to_string()}, {"owner_module", owner},
                  {"user_id", user_of(context)}});
    co_return std::unexpected(CoreError::permission_denied(fmt::format(
        "Subscription {} is owned by module '{}', cannot be removed by '{}'", id.to_string(), owner, module)));
  }
  // Moved out before the erase, since the pattern and registry id are still needed for the steps
  // below.
  auto record = std::move(it->second);
  subs->erase(it);
  if (metrics_) metrics_->active_subscriptions.set(static_cast<double>(subs->size()));
  {
    // Index and trie are locked while the subscriptions lock is still held, so code that holds
    // either of them must not wait for the subscriptions table.
    auto index = co_await pattern_index_->write();
    if (auto p = index->find(record.topic_pattern); p != index->end()) {
      p->second.erase(local_id);
      if (p->second.empty()) index->erase(p);
    }
  }
  {
    auto trie = co_await topic_trie_->write();
    trie->remove(record.topic_pattern, local_id);
  }
  // Subscriber lists in the cache hold the handler itself, so without this the removed subscriber
  // would go on receiving events for cached topics.
  delivery_cache_->invalidate();
  if (registry_) {
    if (record.registry_sub_id) {
      const auto registry_sub = record.registry_sub_id->to_string();
      auto removed = co_await registry_->unregister_event_subscription(*record.registry_sub_id);
      if (removed) {
        KYR_LOG_INFO(kTarget, "Unregistered from distributed registry",
                     {{"subscription_id", id.to_string()}, {"registry_sub_id", registry_sub}, {"module_id", owner},
                      {"topic_pattern", record.topic_pattern}});
      } else {
        // The local removal is not undone when the registry refuses; the caller still gets
        // success.
        KYR_LOG_WARN(kTarget, "Failed to unregister from distributed registry (local unsubscribe still succeeded)",
                     {{"subscription_id", id.to_string()}, {"registry_sub_id", registry_sub}, {"module_id", owner},
                      {"topic_pattern", record.topic_pattern}, {"error", removed.error().to_string()}});
      }
    } else {
      KYR_LOG_DEBUG(kTarget, "No registry subscription ID stored - was not registered in distributed registry",
                    {{"subscription_id", id.to_string()}, {"module_id", owner}, {"topic_pattern", record.topic_pattern}});
    }
  }
  KYR_LOG_INFO(kTarget, "RBAC ALLOWED: EventBus unsubscribe",
               {{"module", module}, {"subscription_id", id.to_string()}, {"topic_pattern", record.topic_pattern},
                {"owner_module", owner}, {"user_id", user_of(context)}, {"request_id", context.request_id}});
  co_return Result<void>{};
}

// With a registry the answer comes from there and carries the registry's ids, which unsubscribe
// also accepts. Without one it comes from the local table. In both cases a caller without
// rbac.admin gets only its own subscriptions.
boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>> EventBus::list_subscriptions(
    const RequestContext& context) {
  const auto module = context.module.to_string();
  if (!context.has("eventbus.list")) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus list_subscriptions - missing capability",
                 {{"module", module}, {"user_id", user_of(context)}, {"required_capability", "eventbus.list"}});
    co_return std::unexpected(
        CoreError::permission_denied(fmt::format("Module '{}' lacks 'eventbus.list' capability", module)));
  }
  if (registry_) {
    // Other modules' subscriptions are an administrator's to see, in the registry as here.
    std::vector<std::pair<SubscriptionId, std::string>> all;
    if (context.has("rbac.admin")) {
      auto listed = co_await registry_->list_event_subscriptions();
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      all.reserve(listed->size());
      for (auto& [uuid, pattern] : *listed) all.emplace_back(SubscriptionId{uuid}, std::move(pattern));
    } else {
      auto own = co_await registry_->list_module_subscriptions(context.module);
      // A registry error is returned as it is; there is no fallback to the local table.
      if (!own) co_return std::unexpected(std::move(own.error()));
      all.reserve(own->size());
      for (auto& s : *own) all.emplace_back(SubscriptionId{Uuid(s.id)}, std::move(s.topic_pattern));
    }
    KYR_LOG_DEBUG(kTarget, "Listed subscriptions from distributed registry",
                  {{"module", module}, {"subscription_count", static_cast<std::uint64_t>(all.size())}});
    co_return all;
  }
  // A read lock is enough, so listing does not hold up a publish that is reading the same table.
  auto subs = co_await subscriptions_->read();
  const bool is_admin = context.has("rbac.admin");
  std::vector<std::pair<SubscriptionId, std::string>> out;
  for (const auto& [id, sub] : *subs) {
    // An administrator gets each entry, another caller those with its own ModuleId. No match gives
    // an empty list, not an error.
    if (is_admin || sub.module_id == context.module) out.emplace_back(id, sub.topic_pattern);
  }
  KYR_LOG_INFO(kTarget, "RBAC ALLOWED: EventBus list_subscriptions",
               {{"module", module}, {"is_admin", is_admin}, {"result_count", static_cast<std::uint64_t>(out.size())},
                {"user_id", user_of(context)}, {"request_id", context.request_id}});
  co_return out;
}

// Delivers once to local subscribers and then to remote ones. Both AtMostOnce and ExactlyOnce
// events pass through here. It reports success on either return, because delivery problems are
// only logged.
boost::asio::awaitable<Result<void>> EventBus::publish_internal(Event event) {
  const auto trace_id = hex_or_empty(event.trace_id);
  KYR_LOG_DEBUG(kTarget, "Publishing event internally",
                {{"topic", event.topic}, {"source", event.source.to_string()}, {"trace_id", trace_id},
                 {"span_id", hex_or_empty(event.span_id)}});
  // One immutable event is shared by the deliveries, so none needs its own copy. `topic` refers
  // into it and stays valid as long as `shared` does; the trace id was taken before the move
  // emptied the source.
  auto shared = std::make_shared<const Event>(std::move(event));
  const auto& topic = shared->topic;
  auto cross = co_await cross_node_subscribers(topic, "Found {} cross-node subscribers (cached)");
  auto local = co_await local_subscribers(topic);
  KYR_LOG_DEBUG(kTarget, "Topic trie lookup complete",
                {{"topic", topic}, {"matching", static_cast<std::uint64_t>(local->size())}});
  KYR_LOG_DEBUG(kTarget, "Event subscriber breakdown",
                {{"topic", topic}, {"local_direct", static_cast<std::uint64_t>(local->size())},
                 {"local_from_registry", static_cast<std::uint64_t>(cross.local_from_registry)},
                 {"remote", static_cast<std::uint64_t>(cross.remote.size())}});
  // The early return needs all three to be empty: a remote subscriber alone is reason enough to go
  // on.
  if (local->empty() && cross.local_from_registry == 0 && cross.remote.empty()) {
    KYR_LOG_DEBUG(kTarget, "No subscribers for event", {{"topic", topic}, {"trace_id", trace_id}});
    co_return Result<void>{};
  }
  // The result is dropped on purpose: a slow or failing local subscriber must neither stop remote
  // delivery nor fail the publish.
  if (!local->empty()) (void)co_await deliver_locally(shared, std::move(local));
  // These are this node's own subscriptions as seen by the registry. They are counted and logged
  // only; delivering to them as well would hand the same subscriber the event twice.
  if (cross.local_from_registry != 0) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Skipping {} registry-based local subscribers (already delivered via matching_subs)",
                                       cross.local_from_registry));
  }
  if (!cross.remote.empty()) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Delivering event {} to {} remote subscribers across {} nodes", topic,
                                       cross.remote.size(), distinct_nodes(cross.remote)));
    // Logged only when there are remote subscribers, so an event for local subscribers alone never
    // reaches the event log.
    const auto log_id = co_await log_for_resend(*shared);
    auto remote = co_await deliver_remote(log_id, shared, std::move(cross.remote));
    // Called whether or not the remote delivery succeeded, and only when the event was in fact
    // logged.
    if (log_id) event_log_->settle(*log_id);
    if (!remote) {
      KYR_LOG_ERROR(kTarget, "Failed to deliver event to remote subscribers",
                    {{"topic", topic}, {"error", remote.error().to_string()}});
    }
  }
  co_return Result<void>{};
}

// Gives the event a log entry before remote delivery. No id comes back when there is no event log,
// when the guarantee is AtMostOnce, or when the append fails; in each case the caller delivers
// anyway, without a log id.
boost::asio::awaitable<std::optional<EventLogId>> EventBus::log_for_resend(const Event& event) {
  if (!event_log_ || event.delivery_guarantee == DeliveryGuarantee::AtMostOnce) co_return std::nullopt;
  const auto trace_id = hex_or_empty(event.trace_id);
  auto appended = co_await event_log_->append(event);
  if (!appended) {
    KYR_LOG_ERROR(kTarget, "Failed to persist event to EventLog - continuing with in-memory delivery",
                  {{"topic", event.topic}, {"error", appended.error().to_string()}, {"trace_id", trace_id}});
    co_return std::nullopt;
  }
  KYR_LOG_DEBUG(kTarget, "Event persisted to EventLog (warm storage)",
                {{"topic", event.topic}, {"log_id", appended->debug_string()}, {"trace_id", trace_id}});
  co_return *appended;
}

// Resolves a topic to ids and handlers, from the cache when it can. The snapshot is immutable once
// returned and holds the handlers by shared pointer, so deliveries can use it without a table
// lock.
boost::asio::awaitable<std::shared_ptr<const DeliverySnapshot>> EventBus::local_subscribers(const std::string& topic) {
  std::uint64_t generation = 0;
  // find receives `generation` before any table is read, and the same value goes back with store
  // below. The new entry is thus tied to the time before the lookup, not after it.
  if (auto cached = delivery_cache_->find(topic, generation)) co_return cached;
  std::vector<SubscriptionId> matching;
  {
    // The trie lock ends with this block, before the subscriptions lock is requested. unsubscribe
    // holds the subscriptions lock while it waits for the trie, so holding both here in the
    // opposite order could deadlock.
    auto trie = co_await topic_trie_->read();
    matching = trie->lookup(topic);
  }
  auto snapshot = std::make_shared<DeliverySnapshot>();
  if (!matching.empty()) {
    snapshot->reserve(matching.size());
    auto subs = co_await subscriptions_->read();
    for (const auto& id : matching) {
      const auto it = subs->find(id);
      // The trie and this table are read under separate locks, so an id can be unsubscribed in
      // between. It is skipped and the others are still served.
      if (it == subs->end()) {
        KYR_LOG_WARN(kTarget, fmt::format("Subscriber {} not found in subscribers map!", id.to_string()));
        continue;
      }
      KYR_LOG_DEBUG(kTarget, fmt::format("  Found subscriber: {}", it->second.handler->debug_string()));
      snapshot->emplace_back(id, it->second.handler);
    }
  }
  // An empty snapshot is stored too, so a topic without subscribers need not go through the trie
  // on each publish.
  delivery_cache_->store(generation, topic, snapshot);
  co_return snapshot;
}

// Returns true only when each subscriber accepted the event; an empty list also gives true, since
// 0 equals 0.
boost::asio::awaitable<bool> EventBus::deliver_locally(std::shared_ptr<const Event> shared,
                                                       std::shared_ptr<const DeliverySnapshot> subscribers,
                                                       RetryPolicy policy) {
  const auto& topic = shared->topic;
  KYR_LOG_DEBUG(kTarget, fmt::format("Delivering event {} to {} local subscribers (direct delivery)", topic,
                                     subscribers->size()));
  // The count and the encoding are both taken before the list is moved into deliver_all.
  const auto total = subscribers->size();
  auto encoded = encode_for_modules(*subscribers, *shared);
  const auto ok = co_await deliver_all(std::move(subscribers), shared, std::move(encoded), delivery_services(),
                                       kMaxDeliveriesInFlight, kLocalDeliveryLimit, policy);
  KYR_LOG_DEBUG(kTarget, "Parallel local delivery complete (publish_internal)",
                {{"topic", topic}, {"success", static_cast<std::uint64_t>(ok)},
                 {"total", static_cast<std::uint64_t>(total)}});
  co_return ok == total;
}

// Takes the same path as publish_internal, but local deliveries run under the at-least-once retry
// policy. The final outcome is logged, not returned, so success here does not tell the publisher
// that each subscriber got the event.
boost::asio::awaitable<Result<void>> EventBus::publish_at_least_once(Event event) {
  auto shared = std::make_shared<const Event>(std::move(event));
  const auto& topic = shared->topic;
  KYR_LOG_DEBUG(kTarget, "Publishing event with AtLeastOnce guarantee (retries enabled)",
                {{"topic", topic}, {"source", shared->source.to_string()}, {"trace_id", hex_or_empty(shared->trace_id)}});
  auto cross = co_await cross_node_subscribers(topic, "Found {} cross-node subscribers for AtLeastOnce (cached)");
  auto snapshot = co_await local_subscribers(topic);
  if (snapshot->empty() && cross.remote.empty()) {
    KYR_LOG_DEBUG(kTarget, "No subscribers for AtLeastOnce event", {{"topic", topic}});
    co_return Result<void>{};
  }
  // Read before the snapshot is moved away; it serves the log line after delivery.
  const auto total = snapshot->size();
  auto encoded = encode_for_modules(*snapshot, *shared);
  const auto ok = co_await deliver_all(std::move(snapshot), shared, std::move(encoded), delivery_services(),
                                       kMaxDeliveriesInFlight,
                                       kLocalDeliveryLimit, RetryPolicy::at_least_once());
  KYR_LOG_DEBUG(kTarget, "Parallel AtLeastOnce local delivery complete",
                {{"topic", topic}, {"success", static_cast<std::uint64_t>(ok)},
                 {"total", static_cast<std::uint64_t>(total)}});
  if (!cross.remote.empty()) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Delivering AtLeastOnce event {} to {} remote subscribers across {} nodes", topic,
                                       cross.remote.size(), distinct_nodes(cross.remote)));
    const auto log_id = co_await log_for_resend(*shared);
    // Starts only after deliver_all has returned, so local retries delay the remote subscribers.
    auto remote = co_await deliver_remote(log_id, shared, std::move(cross.remote));
    if (log_id) event_log_->settle(*log_id);
    if (!remote) {
      KYR_LOG_ERROR(kTarget, "Failed to deliver AtLeastOnce event to remote subscribers",
                    {{"topic", topic}, {"error", remote.error().to_string()}});
    }
  }
  co_return Result<void>{};
}

// Entry for callers with a request context. The checks run in a fixed order: context present,
// capability held, topic permitted. Nothing is delivered before all three pass.
boost::asio::awaitable<Result<void>> EventBus::publish(Event event) {
  const auto start = std::chrono::steady_clock::now();
  // Counted before the checks, so refused publishes are included; publish_errors grows only for
  // failures inside deliver_by_guarantee.
  if (metrics_) metrics_->published.inc();
  KYR_LOG_DEBUG(kTarget, "Publishing event",
                {{"topic", event.topic}, {"source", event.source.to_string()}, {"trace_id", hex_or_empty(event.trace_id)},
                 {"span_id", hex_or_empty(event.span_id)}, {"correlation_id", event.correlation_id.value_or("")}});
  // An event without a context has no caller to judge, so it is refused here, whatever its source
  // field claims.
  if (!event.context) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus publish - no request context",
                 {{"topic", event.topic}, {"source", event.source.to_string()}});
    co_return std::unexpected(CoreError::permission_denied("Event missing RequestContext - RBAC check required"));
  }
  const auto context = event.context;  // kept alive past the move of the event below
  const auto module = context->module.to_string();
  if (!context->has("eventbus.publish")) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus publish - missing capability",
                 {{"module", module}, {"topic", event.topic}, {"user_id", user_of(*context)},
                  {"required_capability", "eventbus.publish"}});
    co_return std::unexpected(
        CoreError::permission_denied(fmt::format("Module '{}' lacks 'eventbus.publish' capability", module)));
  }
  // The topic is checked as written: "module.foo.ready" needs a caller whose module name is foo,
  // or rbac.admin.
  if (auto allowed = check_topic_permission(*context, event.topic); !allowed) {
    KYR_LOG_WARN(kTarget, "RBAC DENIED: EventBus publish - topic permission failed",
                 {{"module", module}, {"topic", event.topic}, {"user_id", user_of(*context)},
                  {"error", allowed.error().to_string()}});
    co_return std::unexpected(std::move(allowed.error()));
  }
  KYR_LOG_INFO(kTarget, "RBAC ALLOWED: EventBus publish",
               {{"module", module}, {"topic", event.topic}, {"correlation_id", event.correlation_id.value_or("")},
                {"trace_id", hex_or_empty(event.trace_id)}, {"span_id", hex_or_empty(event.span_id)},
                {"user_id", user_of(*context)}, {"request_id", context->request_id},
                {"delivery_guarantee", delivery_guarantee_name(event.delivery_guarantee)}});
  co_return co_await deliver_by_guarantee(std::move(event), start);
}

// Shares the metrics and delivery of publish but makes no permission check, so the caller must be
// the host itself. The event may come without a context.
boost::asio::awaitable<Result<void>> EventBus::publish_system(Event event) {
  const auto start = std::chrono::steady_clock::now();
  if (metrics_) metrics_->published.inc();
  KYR_LOG_DEBUG(kTarget, "Publishing system event (no RBAC)",
                {{"topic", event.topic}, {"source", event.source.to_string()}, {"trace_id", hex_or_empty(event.trace_id)},
                 {"span_id", hex_or_empty(event.span_id)}, {"correlation_id", event.correlation_id.value_or("")}});
  co_return co_await deliver_by_guarantee(std::move(event), start);
}

// Picks the route for the guarantee and records the outcome. `start` comes from the entry method,
// so the measured latency includes the permission checks.
boost::asio::awaitable<Result<void>> EventBus::deliver_by_guarantee(Event event,
                                                                   std::chrono::steady_clock::time_point start) {
  Result<void> result;
  switch (event.delivery_guarantee) {
    case DeliveryGuarantee::AtMostOnce:
      result = co_await publish_internal(std::move(event));
      break;
    case DeliveryGuarantee::AtLeastOnce:
      result = co_await publish_at_least_once(std::move(event));
      break;
    default:  // a stray byte value takes the strictest path
      result = co_await deliver_exactly_once(std::move(event));
      break;
  }
  if (metrics_) {
    // The cast drops fractions: a publish of 1.9 ms is observed as 1, and one below a millisecond
    // as 0.
    metrics_->publish_latency_ms.observe(static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    if (!result) metrics_->publish_errors.inc();
  }
  co_return result;
}

// The length keeps names and keys that contain colons apart. Name "a" with key "b:c" ends in
// "1:a:b:c", and name "a:b" with key "c" in "3:a:b:c"; without the length both would end in
// "a:b:c". The topic is not part of the key, so one publisher using the same idempotency key on
// two topics counts as a duplicate.
std::string exactly_once_marker_key(const Event& event) {
  // Scoped by the publisher's name, length first, so no module can pre-claim another's key.
  // The name is the authenticated caller's from the context, never the claimed source;
  // only the host's own events, which carry no context, fall back to their source.
  const auto& name = event.context ? event.context->module.name : event.source.name;
  return fmt::format("eventbus_delivered_{}:{}:{}", name.size(), name, event.idempotency_key.value_or(""));
}

// Claims a marker for the event's key and delivers only if the claim was won. Events without a
// key, or a bus without a marker store, are refused before anything is claimed.
boost::asio::awaitable<Result<void>> EventBus::deliver_exactly_once(Event event) {
  if (!event.idempotency_key) {
    co_return std::unexpected(CoreError::runtime("ExactlyOnce delivery requires idempotency_key"));
  }
  if (!markers_) co_return std::unexpected(CoreError::runtime("ExactlyOnce delivery requires a key/value store"));
  // The key and the texts for logging are copied now, because the event is moved into
  // publish_internal before their last use.
  const auto key = exactly_once_marker_key(event);
  const auto idempotency_key = *event.idempotency_key;
  const auto topic = event.topic;
  KYR_LOG_DEBUG(kTarget,
                fmt::format("Attempting exactly-once delivery for event {} with key {}", topic, idempotency_key));
  // The claim comes before delivery, so of two publishes with the same key only the winner
  // delivers. An error from the store ends the publish with nothing delivered.
  auto swapped = co_await markers_->claim(key);
  if (!swapped) co_return std::unexpected(std::move(swapped.error()));
  if (!*swapped) {
    KYR_LOG_DEBUG(kTarget, "Event already delivered (exactly-once, duplicate rejected - CAS failed)",
                  {{"idempotency_key", idempotency_key}, {"topic", topic}});
    // A duplicate is reported as success, so a publisher that repeats a publish need not tell the
    // two cases apart.
    co_return Result<void>{};
  }
  KYR_LOG_DEBUG(kTarget, "Event delivery (exactly-once, first delivery - CAS succeeded)",
                {{"idempotency_key", idempotency_key}, {"topic", topic}});
  auto delivered = co_await publish_internal(std::move(event));
  // Set after delivery, so the marker's lifetime is counted from the end of the delivery and
  // cannot run out during it. If this fails, the event has still been delivered, so the failure is
  // only logged.
  auto ttl = co_await markers_->expire_after(key, kExactlyOnceMarkerTtlSeconds);
  if (!ttl) {
    KYR_LOG_WARN(kTarget, "Failed to set TTL for exactly-once key (key will not auto-expire)",
                 {{"idempotency_key", idempotency_key}, {"error", ttl.error().to_string()}});
  }
  co_return delivered;
}

}  // namespace kyr::core
