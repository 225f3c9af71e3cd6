// Point-to-point sending: messages, requests and admin requests, target resolution and
// the remote step.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

namespace asio = boost::asio;

namespace {

// A wait longer than the clock can express is no practical limit; thirty years stands in.
constexpr std::chrono::seconds kLongestWait{946'080'000};

std::chrono::nanoseconds as_nanoseconds(Duration d) {
  // Beyond this, seconds would overflow a 64-bit nanosecond count.
  constexpr std::uint64_t kMaxSeconds = 9'000'000'000ULL;
  if (d.secs >= kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

std::chrono::nanoseconds wait_bound(Duration d) {
  return std::min<std::chrono::nanoseconds>(as_nanoseconds(d), kLongestWait);
}

struct WaitTexts {
  std::string_view operation;
  std::string_view context;
};

CoreError timed_out(Duration timeout, WaitTexts texts) {
  return CoreError::timeout(std::string(texts.operation), as_nanoseconds(timeout), std::string(texts.context));
}

CoreError channel_closed() { return CoreError::runtime("Response channel closed"); }

// What a wait on the reply channel leaves in `out`: either the handler's Response or the
// bus's failure to hand the request over, as received; else why nothing came.
void settle_reply(Receipt receipt, Duration timeout, WaitTexts texts, std::chrono::steady_clock::time_point deadline,
                  Result<Response>& out) {
  if (receipt == Receipt::Answered) return;
  // The worker stops waiting for the module at this request's deadline and drops the
  // channel; that is this request's timeout, whichever side noticed first.
  if (receipt == Receipt::Expired || std::chrono::steady_clock::now() >= deadline) {
    out = fail(timed_out(timeout, texts));
  } else {
    out = fail(channel_closed());
  }
}

// The handler's Response, waited for until `deadline` (the request's `timeout` from when
// it was sent). An answer already waiting is taken even with a zero timeout.
asio::awaitable<Result<Response>> wait_for_reply(ReplyReceiver answers, Duration timeout, WaitTexts texts,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  DeadlineWheel* wheel) {
  Result<Response> out;
  settle_reply(co_await receive_by(answers, deadline, wheel, out), timeout, texts, deadline, out);
  co_return std::move(out);
}

constexpr WaitTexts kRequestWait{"send_request", "Waiting for response"};
constexpr WaitTexts kRemoteRequestWait{"send_request (remote)", "Waiting for remote response"};
constexpr WaitTexts kAdminWait{"send_admin_request", "Waiting for admin response"};
constexpr WaitTexts kRemoteAdminWait{"send_admin_request (remote)", "Waiting for remote admin response"};

asio::awaitable<Result<Response>> answered(Result<Response> outcome) { co_return outcome; }

// The wait of a request its requester handed to the handler: the answer it takes itself,
// else the reply channel's, put in `out`.
asio::awaitable<void> answer_or_reply(InlineWait& wait, ReplyReceiver& answers, Duration timeout, bool admin,
                                      std::chrono::steady_clock::time_point deadline, DeadlineWheel* wheel,
                                      Result<Response>& out) {
  if (co_await await_inline_answer(wait, *out)) co_return;
  const auto receipt = co_await receive_by(answers, deadline, wheel, out);
  settle_reply(receipt, timeout, admin ? kAdminWait : kRequestWait, deadline, out);
}

// answer_or_reply with what it waits on owned here: the hand-off is a parameter, so that
// a request dropped before it was awaited still hands its answer wait on. Two frames,
// each small enough for Asio to reuse; the answer is moved into this one's place from
// the channel, and from there to the caller.
asio::awaitable<Result<Response>> await_handed_over(InlineWait wait, ReplyReceiver answers, Duration timeout,
                                                    bool admin, std::chrono::steady_clock::time_point deadline,
                                                    DeadlineWheel* wheel) {
  Result<Response> out;
  co_await answer_or_reply(wait, answers, timeout, admin, deadline, wheel, out);
  co_return std::move(out);
}

// How long past the deadline a remote request waits for the router's own answer.
constexpr auto kRouterAnswerGrace = std::chrono::milliseconds(250);

}  // namespace

std::optional<CoreError> AsyncMessageBus::oversize(const BusMessage& message) const {
  const auto size = message.payload_size();
  if (size <= config_.max_message_size) return std::nullopt;
  return CoreError::runtime(fmt::format("Message size {} exceeds maximum {}", size, config_.max_message_size));
}

void AsyncMessageBus::count_queued() const {
  counters_->messages_sent.fetch_add(1);
  counters_->messages_routed_local.fetch_add(1);
}

asio::awaitable<Result<void>> AsyncMessageBus::send_message(ModuleId sender, MessageTarget target,
                                                            BusMessage message) {
  if (auto too_big = oversize(message)) co_return fail(std::move(*too_big));
  counters_->capability_checks.fetch_add(1);
  auto allowed = co_await capability_validator_->validate(sender, target);
  if (!allowed) {
    counters_->capability_denials.fetch_add(1);
    co_return fail(std::move(allowed.error()));
  }
  Pick picked;
  if (!resolve_target_now(target, picked)) {
    auto resolved = co_await resolve_target(std::move(target), false, std::move(picked));
    if (!resolved) co_return fail(std::move(resolved.error()));
    target = std::move(*resolved);
  }
  co_return send_resolved(QueuedMessage{std::nullopt, std::move(sender), std::move(message), std::move(target),
                                        std::nullopt});
}

std::optional<Result<void>> AsyncMessageBus::send_message_now(const ModuleId& sender, const ModuleId& module,
                                                              const BusMessage& message, const RequiresList& declared) {
  std::optional<bool> decided;
  // Hashed once for the capability cache and the handler tables.
  return send_message_now(sender, module, std::hash<ModuleId>{}(module), message, declared, false, decided);
}

std::optional<Result<void>> AsyncMessageBus::send_message_now(const ModuleId& sender, const ModuleId& module,
                                                              std::size_t module_hash, const BusMessage& message,
                                                              const RequiresList& declared, bool admitted,
                                                              std::optional<bool>& decided) {
  if (auto too_big = oversize(message)) return fail(std::move(*too_big));
  if (admitted) {
    counters_->capability_checks.fetch_add(1);
  } else {
    auto allowed = declared ? capability_validator_->validate_cached(sender, declared, module, module_hash)
                            : capability_validator_->validate_cached(sender, module);
    if (!allowed) return std::nullopt;
    counters_->capability_checks.fetch_add(1);
    decided = allowed->has_value();
    if (!*allowed) {
      counters_->capability_denials.fetch_add(1);
      return fail(std::move(allowed->error()));
    }
  }
  if (deliver_inline(sender, module, module_hash, message)) return Result<void>{};
  // A module target resolves to itself.
  return enqueue_resolved(QueuedMessage{std::nullopt, sender, message, MessageTarget::module(module), std::nullopt});
}

RequiresList AsyncMessageBus::cached_requires(const ModuleId& sender) const {
  return capability_validator_->cached_requires(sender);
}

Result<void> AsyncMessageBus::send_resolved(QueuedMessage item) {
  if (deliver_inline(item)) return {};
  return enqueue_resolved(std::move(item));
}

Result<void> AsyncMessageBus::enqueue_resolved(QueuedMessage item) {
  auto queued = queue_->enqueue(std::move(item));
  if (!queued) return fail(std::move(queued.error()));
  count_queued();
  return {};
}

std::optional<AsyncMessageBus::InlineTurn> AsyncMessageBus::inline_turn(const ModuleId& module,
                                                                          std::size_t module_hash,
                                                                          std::optional<HandlerTable::Found> handler) {
  // A gone handler, a stopping bus and anything but a module go the queue's way, which
  // gives their errors.
  if (shutdown_token_.is_cancelled()) return std::nullopt;
  // The shard stored with the handler; no handler goes the queue's way. The entry found
  // here is the one delivered to, so the worker does not look it up again. One found by
  // local_handler was checked there, under the lock it still holds.
  if (!handler) {
    if (queue_->disconnected_handlers()->contains(module, module_hash)) return std::nullopt;
    handler.emplace(handlers_->find(module, module_hash));
  }
  auto& entry = *handler;
  if (!entry) return std::nullopt;
  const auto shard = entry->shard;
  if (shard >= shard_states_.size()) return std::nullopt;
  const auto& state = shard_states_[shard];
  if (!state) return std::nullopt;
  std::unique_lock token(*state->token, std::try_to_lock);
  if (!token.owns_lock()) return std::nullopt;
  // Whatever is queued was sent first; and a worker that is gone leaves the queue closed.
  if (!queue_->senders()[shard].empty_and_open()) return std::nullopt;
  count_queued();
  return InlineTurn{&state, shard, std::move(token), std::move(entry)};
}

template <class Deliver>
std::shared_ptr<const ShardWorkerState> AsyncMessageBus::on_inline_turn(const ModuleId& module,
                                                                        std::size_t module_hash,
                                                                        std::optional<HandlerTable::Found> handler,
                                                                        Deliver&& deliver) {
  auto turn = inline_turn(module, module_hash, std::move(handler));
  if (!turn) return nullptr;
  const auto& state = *turn->state;
  // A request's delivery may start tasks and touch the table: it takes a copy of the entry.
  HandlerEntry entry = **turn->entry;
  turn->entry.reset();
  try {
    deliver(state, entry);
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Shard {} dropped a message: {}", turn->shard, e.what()));
    state->stats->failed.fetch_add(1);
  }
  return state;
}

bool AsyncMessageBus::deliver_inline(QueuedMessage& item) {
  const auto* module = std::get_if<MessageTarget::Module>(&item.target.value);
  if (module == nullptr) return false;
  const auto module_hash = std::hash<ModuleId>{}(module->id);
  return on_inline_turn(module->id, module_hash, std::nullopt,
                        [&](const std::shared_ptr<const ShardWorkerState>& state, HandlerEntry& entry) {
                          shard_worker(state, executor_, std::move(item), &entry, &module_hash);
                        }) != nullptr;
}

bool AsyncMessageBus::deliver_inline(const ModuleId& sender, const ModuleId& module, std::size_t module_hash,
                                     const BusMessage& message) {
  auto turn = inline_turn(module, module_hash);
  if (!turn) return false;
  const auto& state = *turn->state;
  try {
    shard_worker(state, executor_, module, sender, message, turn->entry);
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kShardedQueueLogTarget, fmt::format("Shard {} dropped a message: {}", turn->shard, e.what()));
    state->stats->failed.fetch_add(1);
  }
  return true;
}

// Not a coroutine itself: with the capability answer cached and the target resolved at
// once, the request is handed over here, and its only frames are those of the wait.
asio::awaitable<Result<Response>> AsyncMessageBus::send_request(ModuleId sender, MessageTarget target,
                                                                BusMessage message, Duration timeout) {
  if (auto too_big = oversize(message)) return answered(fail(std::move(*too_big)));
  auto allowed = capability_validator_->validate_cached(sender, target);
  if (!allowed) return send_request_checked(std::move(sender), std::move(target), std::move(message), timeout);
  counters_->capability_checks.fetch_add(1);
  if (!*allowed) {
    counters_->capability_denials.fetch_add(1);
    return answered(fail(std::move(allowed->error())));
  }
  return deliver_request(std::move(sender), std::move(target), std::move(message), timeout, RequestRoad::Module);
}

asio::awaitable<Result<Response>> AsyncMessageBus::send_request_checked(ModuleId sender, MessageTarget target,
                                                                        BusMessage message, Duration timeout) {
  counters_->capability_checks.fetch_add(1);
  auto allowed = co_await capability_validator_->validate(sender, target);
  if (!allowed) {
    counters_->capability_denials.fetch_add(1);
    co_return fail(std::move(allowed.error()));
  }
  co_return co_await deliver_request(std::move(sender), std::move(target), std::move(message), timeout,
                                     RequestRoad::Module);
}

asio::awaitable<Result<Response>> AsyncMessageBus::deliver_local_request(ModuleId sender, MessageTarget target,
                                                                         BusMessage message, Duration timeout) {
  if (auto too_big = oversize(message)) co_return fail(std::move(*too_big));
  co_return co_await deliver_request(std::move(sender), std::move(target), std::move(message), timeout,
                                     RequestRoad::Peer);
}

// A handler whose receiver is gone (its module stopped answering here) counts as none, so
// the request goes to the mesh instead of failing on the closed channel.
bool AsyncMessageBus::has_local_handler(const ModuleId& module) const {
  return has_local_handler(module, std::hash<ModuleId>{}(module));
}

bool AsyncMessageBus::has_local_handler(const ModuleId& module, std::size_t hash) const {
  return local_handler(module, hash).has_value();
}

std::optional<HandlerTable::Found> AsyncMessageBus::local_handler(const ModuleId& module, std::size_t hash) const {
  auto entry = handlers_->find(module, hash);
  if (!entry || entry->sender.is_closed()) return std::nullopt;
  if (queue_->disconnected_handlers()->contains(module, hash)) return std::nullopt;
  return entry;
}

// A service no module with a handler here provides goes to the mesh, unless the request
// came from the mesh.
asio::awaitable<Result<Response>> AsyncMessageBus::deliver_request(ModuleId&& sender, MessageTarget&& target,
                                                                   BusMessage&& message, Duration timeout,
                                                                   RequestRoad road) {
  if (road == RequestRoad::Peer) {
    // A module target would be queued for a handler that is not here and dropped.
    const auto* module = std::get_if<MessageTarget::Module>(&target.value);
    if (module != nullptr && !has_local_handler(module->id)) {
      return answered(
          fail(CoreError::registry(fmt::format("No handler on this node for module {}", module->id.to_string()))));
    }
  }
  Pick picked;
  std::optional<std::size_t> target_hash;
  std::optional<HandlerTable::Found> handler;
  if (!resolve_target_now(target, picked, &target_hash, &handler)) {
    return resolve_and_deliver(std::move(sender), std::move(target), std::move(message), timeout, road,
                               std::move(picked));
  }
  return hand_over_request(std::move(sender), std::move(target), std::move(message), timeout,
                           road == RequestRoad::Admin, target_hash, std::move(handler));
}

// A provider registered on another node has no handler here: its request takes the
// remote leg rather than being queued here and dropped.
asio::awaitable<Result<Response>> AsyncMessageBus::resolve_and_deliver(ModuleId sender, MessageTarget target,
                                                                       BusMessage message, Duration timeout,
                                                                       RequestRoad road, Pick picked) {
  const bool admin = road == RequestRoad::Admin;
  // Only a service target can fail with a registry error and go on to the mesh, so only
  // it is kept for that.
  const bool may_go_remote = road != RequestRoad::Peer && std::holds_alternative<MessageTarget::Service>(target.value);
  MessageTarget to_resolve = may_go_remote ? target : std::move(target);
  auto resolved = co_await resolve_target(std::move(to_resolve), true, std::move(picked));
  if (!resolved) {
    if (resolved.error().kind() != CoreError::Kind::Registry || !may_go_remote) {
      co_return fail(std::move(resolved.error()));
    }
    co_return co_await deliver_remote_request(std::move(target), std::move(message), timeout, admin,
                                              std::move(resolved.error()));
  }
  co_return co_await hand_over_request(std::move(sender), std::move(*resolved), std::move(message), timeout, admin);
}

asio::awaitable<Result<Response>> AsyncMessageBus::hand_over_request(ModuleId&& sender, MessageTarget&& target,
                                                                     BusMessage&& message, Duration timeout,
                                                                     bool admin, std::optional<std::size_t> target_hash,
                                                                     std::optional<HandlerTable::Found> handler) {
  auto reply = bounded_channel<Result<Response>>(1);
  const auto deadline = std::chrono::steady_clock::now() + wait_bound(timeout);
  std::optional<InlineAnswer> answer;
  std::shared_ptr<const ShardWorkerState> shard;
  // Handed over here, the request's parts go straight into the handler's envelope.
  if (auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    const auto hash = target_hash ? *target_hash : std::hash<ModuleId>{}(module->id);
    shard = on_inline_turn(module->id, hash, std::move(handler),
                           [&](const std::shared_ptr<const ShardWorkerState>& state, HandlerEntry& entry) {
                             shard_worker(state, executor_, std::move(module->id), hash, std::move(sender),
                                          std::move(message), std::move(reply.first), deadline, &answer, entry);
                           });
  }
  if (shard) {
    // The answer is waited for in place of the worker's task.
    if (answer) {
      return await_handed_over(InlineWait(std::move(shard), executor_, std::move(*answer)), std::move(reply.second),
                               timeout, admin, deadline, deadlines_.get());
    }
  } else {
    QueuedMessage item{std::move(reply.first), std::move(sender), std::move(message), std::move(target), deadline};
    auto queued = queue_->enqueue(std::move(item));
    if (!queued) return answered(fail(std::move(queued.error())));
    count_queued();
  }
  return wait_for_reply(std::move(reply.second), timeout, admin ? kAdminWait : kRequestWait, deadline,
                        deadlines_.get());
}

// The remote leg in a frame of its own, so the local road's frame does not carry it.
asio::awaitable<Result<Response>> AsyncMessageBus::deliver_remote_request(MessageTarget target, BusMessage message,
                                                                          Duration timeout, bool admin,
                                                                          CoreError local_error) {
  if (admin) {
    KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Admin request: local routing failed, attempting remote: {}",
                                                    local_error.debug_string()));
  } else {
    KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Local routing failed, attempting remote routing via mesh: {}",
                                                    local_error.debug_string()));
  }
  counters_->remote_fallbacks.fetch_add(1);
  // The sender stays on this node.
  const auto bound = wait_bound(timeout);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The router ends its call at the deadline with its own Timeout, after its bookkeeping;
  // this wait only stops a router that does not, so it leaves that answer time to arrive.
  asio::steady_timer limit(co_await asio::this_coro::executor, bound + kRouterAnswerGrace);
  auto first = co_await race(route_via_mesh(std::move(target), std::move(message), deadline),
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return fail(timed_out(timeout, admin ? kRemoteAdminWait : kRemoteRequestWait));
  co_return std::get<0>(std::move(first));
}

asio::awaitable<Result<Response>> AsyncMessageBus::send_admin_request(BusMessage message, MessageTarget target,
                                                                      Duration timeout) {
  if (auto too_big = oversize(message)) co_return fail(std::move(*too_big));
  counters_->admin_requests.fetch_add(1);
  co_return co_await deliver_request(admin_module_id(), std::move(target), std::move(message), timeout,
                                     RequestRoad::Admin);
}

void AsyncMessageBus::count_resolution(const ModuleId& chosen) {
  KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Resolved service to module '{}'", chosen.to_string()));
  counters_->target_resolutions.fetch_add(1);
}

bool AsyncMessageBus::resolve_target_now(MessageTarget& target, Pick& picked,
                                         std::optional<std::size_t>* chosen_hash,
                                         std::optional<HandlerTable::Found>* handler) {
  if (std::holds_alternative<MessageTarget::Module>(target.value) ||
      std::holds_alternative<MessageTarget::Reply>(target.value)) {
    return true;
  }
  if (!std::holds_alternative<MessageTarget::Service>(target.value)) return false;
  // Kept here, and handed to `picked` only for resolve_target: one move fewer when it
  // resolves.
  auto now = registry_->select_one_now(target);
  if (!now || !*now || !**now) {
    picked = std::move(now);
    return false;
  }
  auto& chosen = ***now;
  const auto hash = std::hash<ModuleId>{}(chosen);
  auto found = local_handler(chosen, hash);
  if (!found) {
    picked = std::move(now);
    return false;
  }
  count_resolution(chosen);
  if (chosen_hash != nullptr) *chosen_hash = hash;
  // Handed on to the delivery, which then need not look the handler up again.
  if (handler != nullptr) *handler = std::move(found);
  // The pick lives apart from the target, so the service it replaces may go first.
  target.value.emplace<MessageTarget::Module>(std::move(chosen));
  return true;
}

asio::awaitable<Result<MessageTarget>> AsyncMessageBus::resolve_target(MessageTarget target,
                                                                        bool local_handler_only, Pick picked) {
  if (auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    KYR_LOG_ERROR(kMessageBusLogTarget,
                  fmt::format("send_message() called with Broadcast target '{}' - this is not supported! Use "
                              "send_broadcast() for delivery to ALL subscribers.",
                              broadcast->pattern));
    co_return fail(CoreError::invalid_target(
        fmt::format("send_message() does not support Broadcast targets. Use send_broadcast() for pattern '{}' instead.",
                    broadcast->pattern)));
  }
  if (std::holds_alternative<MessageTarget::Service>(target.value)) {
    if (!picked) {
      // Initialised from the await: taken through a conditional, the awaited value
      // kept its strings pointing into the finished frame (GCC 12).
      auto fetched = co_await registry_->select_one(target);
      picked.emplace(std::move(fetched));
    }
    auto& instance = *picked;
    if (!instance) co_return fail(std::move(instance.error()));
    if (!*instance) {
      co_return fail(CoreError::registry(fmt::format("No provider found for target: {}", target.debug_string())));
    }
    auto chosen = std::move(**instance);
    if (!has_local_handler(chosen)) {
      // The registry balances over every node's providers; one with a handler here is
      // looked for among all of them before the request leaves this node.
      auto all = co_await cached_find_providers(std::get<MessageTarget::Service>(target.value).name);
      if (!all && local_handler_only) co_return fail(std::move(all.error()));
      const auto providers = all ? std::move(*all) : std::make_shared<const std::vector<ModuleId>>();
      const auto local = std::find_if(providers->begin(), providers->end(),
                                      [this](const ModuleId& id) { return has_local_handler(id); });
      if (local != providers->end()) {
        chosen = *local;
      } else if (local_handler_only) {
        co_return fail(
            CoreError::registry(fmt::format("No provider with a handler on this node for target: {}", target.debug_string())));
      }
    }
    count_resolution(chosen);
    co_return MessageTarget::module(std::move(chosen));
  }
  if (auto* endpoint = std::get_if<MessageTarget::DynamicEndpoint>(&target.value)) {
    auto record = co_await endpoint_registry_->get(endpoint->endpoint_id);
    if (!record) co_return fail(CoreError::endpoint_not_found(std::move(endpoint->endpoint_id)));
    if (record->is_expired(std::chrono::steady_clock::now())) {
      co_return fail(CoreError::endpoint_expired(std::move(endpoint->endpoint_id)));
    }
    if (record->node_unreachable) co_return fail(CoreError::node_unreachable(std::move(record->node_id)));
    endpoint_registry_->record_resolution();
    KYR_LOG_DEBUG(kMessageBusLogTarget, fmt::format("Resolved dynamic endpoint '{}' to module '{}'",
                                                    endpoint->endpoint_id, record->owner.to_string()));
    counters_->target_resolutions.fetch_add(1);
    co_return MessageTarget::module(std::move(record->owner));
  }
  // Module (its handler's state is checked on enqueue) and Reply go as they are.
  co_return target;
}

asio::awaitable<Result<Response>> AsyncMessageBus::route_via_mesh(MessageTarget target, BusMessage message,
                                                                  std::chrono::steady_clock::time_point deadline) {
  auto router = mesh_router_.load();
  if (!router) co_return fail(CoreError::runtime("Mesh router not configured"));
  std::string key;
  if (auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    key = std::move(service->name);
  } else if (const auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    key = fmt::format("module:{}", module->id.to_string());
  } else {
    co_return fail(CoreError::runtime("Unsupported target for remote routing"));
  }
  counters_->remote_routes.fetch_add(1);
  co_return co_await router->route_message(std::move(key), std::move(message), deadline);
}

}  // namespace kyr::core::message_bus
