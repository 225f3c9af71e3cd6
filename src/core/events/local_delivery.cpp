#include "core/events/local_delivery.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <optional>

#include "core/async/oneshot_channel.hpp"
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/async/wait_list.hpp"
#include "core/event_bus/system_event_source.hpp"
#include "core/events/event_codec.hpp"
#include "core/log/log.hpp"

namespace kyr::core {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";
// Inline deliveries of one event past which the publisher yields once (see deliver_all).
constexpr std::size_t kWideFanOut = 16;
// Inline deliveries between two yields of a wide fan-out: a step of a thousand would hold
// its thread for milliseconds, which the run time's watchdog takes for a stuck handler and
// answers with a second thread, and two threads sharing the subscribers' wake-ups
// deliver a third as many.
constexpr std::size_t kInlineSlice = 128;

struct DeliveryRun {
  std::shared_ptr<const DeliverySnapshot> snapshot;
  std::shared_ptr<const Event> event;
  std::shared_ptr<const std::vector<std::uint8_t>> encoded;
  DeliveryServices services;
  std::chrono::milliseconds limit;
  RetryPolicy policy;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> succeeded{0};
  // Workers still running; the last one to end tells the caller.
  std::atomic<std::size_t> active{0};
  std::optional<OneshotSender<bool>> done;
};

asio::awaitable<bool> deliver_limited(std::shared_ptr<DeliveryRun> run, std::size_t i) {
  const auto& [id, handler] = (*run->snapshot)[i];
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, run->limit);
  auto delivery = deliver_to_subscriber(id, *handler, run->event, run->encoded, run->services);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto first = co_await race(std::move(delivery), std::move(expiry));
  const auto* metrics = run->services.metrics.get();
  if (metrics != nullptr) {
    metrics->delivery_latency_ms.observe(static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  }
  if (first.index() == 0) co_return std::get<0>(first);
  KYR_LOG_WARN(kTarget, "Local delivery timed out - subscriber too slow",
               {{"topic", run->event->topic}, {"subscriber_id", id.to_string()},
                {"timeout_ms", static_cast<std::uint64_t>(run->limit.count())}});
  if (metrics != nullptr) metrics->delivery_failures.inc();
  co_return false;
}

asio::awaitable<bool> deliver_with_retries(std::shared_ptr<DeliveryRun> run, std::size_t i) {
  const auto& policy = run->policy;
  const auto id = (*run->snapshot)[i].first.to_string();
  for (std::uint32_t failures = 0;;) {
    if (co_await deliver_limited(run, i)) {
      if (failures != 0) {
        KYR_LOG_INFO(kTarget, "AtLeastOnce delivery succeeded after retry (parallel)",
                     {{"topic", run->event->topic}, {"subscription_id", id},
                      {"attempts", static_cast<std::uint64_t>(failures + 1)}});
      }
      co_return true;
    }
    ++failures;
    if (failures >= policy.max_attempts) {
      if (policy.max_attempts > 1) {
        KYR_LOG_ERROR(kTarget, "AtLeastOnce delivery exhausted retries (parallel)",
                      {{"topic", run->event->topic}, {"subscription_id", id},
                       {"attempts", static_cast<std::uint64_t>(failures)},
                       {"max_attempts", static_cast<std::uint64_t>(policy.max_attempts)}});
      }
      co_return false;
    }
    const auto delay = policy.delay_ms(failures);
    KYR_LOG_WARN(kTarget, "AtLeastOnce delivery failed, retrying with backoff (parallel)",
                 {{"topic", run->event->topic}, {"subscription_id", id},
                  {"attempt", static_cast<std::uint64_t>(failures)},
                  {"max_attempts", static_cast<std::uint64_t>(policy.max_attempts)}, {"delay_ms", delay}});
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// One of at most `window` workers; each takes the next entry as soon as it is free.
asio::awaitable<void> delivery_worker(std::shared_ptr<DeliveryRun> run) {
  for (;;) {
    const auto i = run->next.fetch_add(1);
    if (i >= run->snapshot->size()) co_return;
    if (co_await deliver_with_retries(run, i)) run->succeeded.fetch_add(1);
  }
}

}  // namespace

std::shared_ptr<const DeliverySnapshot> DeliveryCache::find(std::string_view topic, std::uint64_t& generation) const {
  std::lock_guard lock(mutex_);
  generation = generation_;
  const auto it = by_topic_.find(topic);
  return it == by_topic_.end() ? nullptr : it->second;
}

void DeliveryCache::store(std::uint64_t generation, std::string_view topic,
                          std::shared_ptr<const DeliverySnapshot> snapshot) {
  if (!snapshot || snapshot->size() > kMaxEntries || topic.size() > kMaxTopicBytes) return;
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;  // a subscription changed meanwhile
  // Full, most likely of one-off topics: start again rather than track which are hot.
  if (by_topic_.size() >= kMaxTopics || entries_ + snapshot->size() > kMaxEntries) {
    by_topic_.clear();
    entries_ = 0;
  }
  const auto size = snapshot->size();
  if (by_topic_.try_emplace(std::string(topic), std::move(snapshot)).second) entries_ += size;
}

void DeliveryCache::invalidate() {
  decltype(by_topic_) gone;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    entries_ = 0;
    gone.swap(by_topic_);
  }
  // The handlers they hold (channel senders among them) are released outside the lock.
}

std::uint64_t RetryPolicy::delay_ms(std::uint32_t failures) const {
  double delay = static_cast<double>(base_delay_ms);
  for (std::uint32_t k = 1; k < failures; ++k) delay *= multiplier;
  return static_cast<std::uint64_t>(std::min(delay, static_cast<double>(max_delay_ms)));
}

// Callbacks and channels: served at once, never suspending.
static bool deliver_without_waiting(const SubscriptionId& id, const EventHandler& handler, const Event& event,
                                    const EventBusMetrics* metrics) {
  if (const auto* fn = std::get_if<EventHandler::Callback>(&handler.target)) {
    if (!*fn) return false;
    (**fn)(event);
    if (metrics != nullptr) metrics->delivered.inc();
    return true;
  }
  const auto* channel = std::get_if<EventHandler::Channel>(&handler.target);
  if (channel == nullptr) return false;
  auto sent = channel->try_send(event);
  if (sent) {
    if (metrics != nullptr) metrics->delivered.inc();
    return true;
  }
  if (sent.error().kind == SendError<Event>::Kind::Closed) {
    KYR_LOG_DEBUG(kTarget, "Channel closed for subscription - will be cleaned up", {{"subscription_id", id.to_string()}});
  } else {
    KYR_LOG_WARN(kTarget, "Dropped event - channel full (backpressure)",
                 {{"topic", event.topic}, {"subscription_id", id.to_string()}});
  }
  return false;
}

// A host event, handed to the module's handler as the bus's worker would hand a one-way
// message: the handler's answer goes nowhere. Never waits: a full handler fails.
static Result<void> deliver_system_event(message_bus::AsyncMessageBus& bus, const ModuleId& module,
                                         const ModuleId& sender, message_bus::BusMessage message) {
  auto handler = bus.handler(module);
  if (!handler) return std::unexpected(CoreError::runtime(fmt::format("No handler registered for module {}", module.to_string())));
  auto reply = bounded_channel<message_bus::Response>(1);
  auto sent = handler->try_send(message_bus::HandlerEnvelope{std::move(message), sender, std::move(reply.first)});
  if (sent) return {};
  if (sent.error().kind == SendError<message_bus::HandlerEnvelope>::Kind::Full) {
    return std::unexpected(CoreError::runtime(fmt::format("Backpressure: handler {} full", module.to_string())));
  }
  return std::unexpected(
      CoreError::runtime(fmt::format("Backpressure: handler {} disconnected", module.to_string())));
}

// The message a module subscriber receives; the encoded bytes are immutable, so every
// module delivery shares the one buffer.
static message_bus::BusMessage module_message(const Event& event, message_bus::SharedBytes bytes) {
  message_bus::BusMessage message;
  message.topic = fmt::format("event.{}", event.topic);
  message.payload = std::move(bytes);
  return message;
}

// Logs and counts a module delivery's outcome.
static bool module_outcome(const ModuleId& module, const Event& event, const Result<void>& sent,
                           const EventBusMetrics* metrics) {
  if (!sent) {
    KYR_LOG_WARN(kTarget, "Failed to deliver event to module",
                 {{"topic", event.topic}, {"module_id", module.to_string()}, {"error", sent.error().to_string()}});
    if (metrics != nullptr) metrics->delivery_failures.inc();
    return false;
  }
  if (metrics != nullptr) metrics->delivered.inc();
  KYR_LOG_DEBUG(kTarget, "Event delivered to module (parallel)",
                {{"topic", event.topic}, {"module_id", module.to_string()}});
  return true;
}

static asio::awaitable<bool> deliver_to_module(const ModuleId& module, std::shared_ptr<const Event> event,
                                        std::shared_ptr<const std::vector<std::uint8_t>> encoded,
                                        const DeliveryServices& services) {
  const auto* metrics = services.metrics.get();
  message_bus::SharedBytes bytes = std::move(encoded);
  if (!bytes) {
    auto fresh = serialize_event(*event);
    if (!fresh) {
      KYR_LOG_ERROR(kTarget, "Failed to serialize event for module",
                    {{"topic", event->topic}, {"module_id", module.to_string()}, {"error", fresh.error()}});
      if (metrics != nullptr) metrics->delivery_failures.inc();
      co_return false;
    }
    bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*fresh));
  }
  Result<void> sent = std::unexpected(CoreError::runtime("no message bus"));
  auto message = module_message(*event, std::move(bytes));
  if (services.handlers && is_system_event(*event)) {
    sent = deliver_system_event(*services.handlers, module, event->source, std::move(message));
  } else if (services.message_bus) {
    sent = co_await services.message_bus->send_message(event->source, MessageTarget::module(module),
                                                       std::move(message));
  }
  co_return module_outcome(module, *event, sent, metrics);
}

namespace {

// The admissions one publish reads and records. Admissions kept with the snapshot are
// read while they are the publisher's and the capability caches have not changed since;
// otherwise each decision the bus makes is recorded, and kept for the next publish when
// every module's was made while the caches held still. Refusals are never kept: each is
// decided, logged and counted again. With the capability checks' debug lines on, nothing
// is read or kept, so each delivery still logs its check.
class Admitting {
 public:
  Admitting(const DeliverySnapshot& snapshot, const ModuleId& sender, const message_bus::RequiresList& declared,
            const message_bus::CapabilityValidator& validator)
      : snapshot_(snapshot), validator_(validator) {
    static constinit log::CallSite checks_logged{log::Level::Debug, message_bus::kCapabilityLogTarget};
    if (!declared || checks_logged.enabled()) {
      spoiled_ = true;
      return;
    }
    generation_ = validator.generation();
    auto kept = snapshot.admissions.load();
    if (kept && kept->generation == generation_ && kept->declared == declared && kept->sender == sender &&
        kept->admitted.size() == snapshot.size()) {
      kept_ = std::move(kept);
      return;
    }
    building_.sender = sender;
    building_.declared = declared;
    building_.generation = generation_;
    building_.hashes.assign(snapshot.size(), 0);
    building_.admitted.assign(snapshot.size(), false);
  }

  // Whether the sender may be sent on to entry `i` without a decision of its own.
  [[nodiscard]] bool admitted(std::size_t i) const {
    return kept_ && kept_->admitted[i] && validator_.generation() == kept_->generation;
  }
  [[nodiscard]] std::size_t hash(std::size_t i, const ModuleId& module) const {
    return kept_ ? kept_->hashes[i] : std::hash<ModuleId>{}(module);
  }
  void record(std::size_t i, std::size_t hash, const std::optional<bool>& decided) {
    if (kept_ || spoiled_) return;
    if (!decided) {
      spoiled_ = true;
      return;
    }
    building_.hashes[i] = hash;
    building_.admitted[i] = *decided;
  }
  // A decision the caches could not make, or the publisher's list changed meanwhile.
  void spoil() { spoiled_ = true; }
  // Keeps what was recorded when the caches held still throughout.
  void finish() {
    if (kept_ || spoiled_ || validator_.generation() != generation_) return;
    snapshot_.admissions.store(std::make_shared<const ModuleAdmissions>(std::move(building_)));
  }

 private:
  const DeliverySnapshot& snapshot_;
  const message_bus::CapabilityValidator& validator_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const ModuleAdmissions> kept_;
  ModuleAdmissions building_;
  bool spoiled_ = false;
};

}  // namespace

// deliver_to_module through the host's own bus, without a coroutine of its own: nothing
// when the bus must wait (a capability not yet cached), the caller then awaiting the
// full path. `declared` is the publisher's capability list, looked up once per event;
// `i` is the module's entry in the snapshot `admitting` serves, which every event but the
// host's own has (those pass no capability check).
static std::optional<bool> deliver_to_module_now(const ModuleId& module, const Event& event,
                                                 const message_bus::BusMessage& message,
                                                 const DeliveryServices& services,
                                                 const message_bus::RequiresList& declared, std::size_t i,
                                                 Admitting* admitting) {
  std::optional<Result<void>> sent;
  if (admitting == nullptr) {
    sent = deliver_system_event(*services.handlers, module, event.source, message);
  } else {
    const auto hash = admitting->hash(i, module);
    std::optional<bool> decided;
    sent = services.handlers->send_message_now(event.source, module, hash, message, declared, admitting->admitted(i),
                                               decided);
    if (sent) {
      admitting->record(i, hash, decided);
    } else {
      admitting->spoil();
    }
  }
  if (!sent) return std::nullopt;
  return module_outcome(module, event, *sent, services.metrics.get());
}

asio::awaitable<bool> deliver_to_subscriber(SubscriptionId id, const EventHandler& handler,
                                            std::shared_ptr<const Event> event,
                                            std::shared_ptr<const std::vector<std::uint8_t>> encoded,
                                            DeliveryServices services) {
  const auto* metrics = services.metrics.get();
  switch (handler.target.index()) {
    case 0: {
      const auto module = std::get<EventHandler::Module>(handler.target).module;
      co_return co_await deliver_to_module(module, std::move(event), std::move(encoded), services);
    }
    case 1:
    case 3:
      co_return deliver_without_waiting(id, handler, *event, metrics);
    case 2: {
      const auto& fn = std::get<EventHandler::AsyncCallback>(handler.target);
      if (!fn) co_return false;
      // Awaited to its end; its own result does not decide the flag.
      auto work = (*fn)(*event);
      (void)co_await std::move(work);
      if (metrics != nullptr) metrics->delivered.inc();
      co_return true;
    }
    default:
      co_return false;
  }
}

asio::awaitable<std::size_t> deliver_all(std::shared_ptr<const DeliverySnapshot> snapshot,
                                         std::shared_ptr<const Event> event,
                                         std::shared_ptr<const std::vector<std::uint8_t>> encoded,
                                         DeliveryServices services, std::size_t window,
                                         std::chrono::milliseconds limit, RetryPolicy policy) {
  if (!snapshot || snapshot->empty()) co_return 0;
  // Channels and plain callbacks never suspend, so no limit can cut them short: they are
  // served inline, one attempt each being final, and only the rest go to the workers.
  // So are modules reached through the host's own bus: a one-way message to a module is
  // handed to its handler or refused at once, never waited for, so a parallel group and a
  // timer per module would only cost time.
  std::size_t inline_ok = 0;
  if (policy.max_attempts <= 1) {
    const bool modules_inline = services.handlers && services.handlers.get() == services.message_bus.get();
    // Built once for every module subscriber.
    std::optional<message_bus::BusMessage> message;
    if (modules_inline && encoded) message.emplace(module_message(*event, encoded));
    const auto publisher_list = [&] {
      return modules_inline ? services.handlers->cached_requires(event->source) : nullptr;
    };
    auto declared = publisher_list();
    std::optional<Admitting> admitting;
    if (message && !is_system_event(*event)) {
      admitting.emplace(*snapshot, event->source, declared, *services.handlers->capability_validator());
    }
    DeliverySnapshot waiting;
    const auto executor = co_await asio::this_coro::executor;
    std::size_t in_slice = 0;
    const auto* metrics = services.metrics.get();
    // One clock read per timed delivery: each ends where the next one starts.
    using Steady = std::chrono::steady_clock;
    auto started = metrics != nullptr ? Steady::now() : Steady::time_point{};
    // The subscribers this step wakes are handed to the run time a group at a time, not
    // one by one. Closed before every suspension: the step may go on on another thread.
    std::optional<detail::WakeBatch> wakes;
    wakes.emplace();
    for (std::size_t i = 0; i < snapshot->size(); ++i) {
      const auto& entry = (*snapshot)[i];
      if (in_slice == kInlineSlice) {
        in_slice = 0;
        wakes.reset();
        co_await asio::post(executor, asio::use_awaitable);
        wakes.emplace();
        // Capabilities may have changed while others ran.
        auto now_declared = publisher_list();
        if (admitting && now_declared != declared) admitting->spoil();
        declared = std::move(now_declared);
        if (metrics != nullptr) started = Steady::now();
      }
      const auto kind = entry.second->target.index();
      const bool module = kind == 0;
      if (kind != 1 && kind != 3 && !(module && modules_inline)) {
        waiting.push_back(entry);
        continue;
      }
      ++in_slice;
      if (module) {
        const auto& target = std::get<EventHandler::Module>(entry.second->target).module;
        auto now = message ? deliver_to_module_now(target, *event, *message, services, declared, i,
                                                   admitting ? &*admitting : nullptr)
                           : std::nullopt;
        if (!now) {
          wakes.reset();
          now = co_await deliver_to_module(target, event, encoded, services);
          wakes.emplace();
          // The list may have been fetched, or dropped, while this delivery waited.
          declared = publisher_list();
        }
        if (*now) ++inline_ok;
      } else if (deliver_without_waiting(entry.first, *entry.second, *event, metrics)) {
        ++inline_ok;
      }
      if (metrics != nullptr) {
        const auto ended = Steady::now();
        metrics->delivery_latency_ms.observe(
            static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count()));
        started = ended;
      }
    }
    wakes.reset();
    if (admitting) admitting->finish();
    if (waiting.empty()) {
      // The subscribers woken here wait in this thread's own queue until this step ends;
      // after a wide fan-out, ending it lets idle threads take them while the publisher
      // goes on. A narrow one is not worth the extra step in its publish's latency.
      if (inline_ok >= kWideFanOut) co_await asio::post(executor, asio::use_awaitable);
      co_return inline_ok;
    }
    if (waiting.size() != snapshot->size()) snapshot = std::make_shared<const DeliverySnapshot>(std::move(waiting));
  }
  auto run = std::make_shared<DeliveryRun>();
  run->snapshot = std::move(snapshot);
  run->event = std::move(event);
  run->encoded = std::move(encoded);
  run->services = std::move(services);
  run->limit = limit;
  run->policy = policy;
  // One strand: the deliveries interleave like the parts of one task.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto workers = std::min(std::max<std::size_t>(window, 1), run->snapshot->size());
  // Joined by a count rather than a ranged parallel group: the group reads its range after
  // launching, when workers finishing on other threads may already have destroyed it.
  auto done = oneshot_channel<bool>();
  run->done.emplace(std::move(done.first));
  run->active.store(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(strand, delivery_worker(run), [run](std::exception_ptr) {
      if (run->active.fetch_sub(1) == 1) (void)std::move(*run->done).send(true);
    });
  }
  (void)co_await done.second.recv();
  co_return inline_ok + run->succeeded.load();
}

}  // namespace kyr::core
