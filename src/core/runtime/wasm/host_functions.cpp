/*
 * Carries out the calls a WebAssembly guest makes to its host, each taking raw i32 arguments and
 * answering with one i32. call_host_function checks the index and argument count and jumps through
 * kBodies to a body. Each body except the two message-context ones checks a capability flag,
 * copies its input out of guest memory, and only then calls a service. Asynchronous services run
 * on the executor in the instance's state while the engine thread waits in wait_for_service or,
 * for message requests, wait_for_reply. Zero and above mean success, with a byte count where
 * output is written; negative codes are per function, so -3 is a failed send in message_send but a
 * reply that did not fit in message_request.
 */
#include "core/runtime/wasm/host_functions.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/event_bus/event.hpp"
#include "core/event_bus/request_context.hpp"
#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"
#include "core/runtime/wasm/observability_payload.hpp"
#include "core/runtime/wasm/wasm_instance.hpp"

namespace kyr::core::runtime::wasm {

namespace {

using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

// The bounds every guest range is checked against before anything is copied.
std::optional<Bytes> read_guest_bytes(WasmInstance& instance, std::int32_t ptr, std::int32_t len) {
  // Checked before the casts, because -1 would widen to 2^64 - 1. As the arguments are signed, a
  // guest address of 2 GiB or more arrives negative and is refused too.
  if (ptr < 0 || len < 0) return std::nullopt;
  return instance.read_memory(static_cast<std::uint64_t>(ptr), static_cast<std::uint64_t>(len));
}

// Nothing both for a bad range and for bytes that are not valid UTF-8, so callers report the two
// with the same code. An empty range that can be read gives an empty string, not a failure.
std::optional<std::string> read_guest_string(WasmInstance& instance, std::int32_t ptr, std::int32_t len) {
  auto bytes = read_guest_bytes(instance, ptr, len);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// False when the data does not fit the capacity (a negative capacity fits nothing) or
// the range is outside memory; nothing is written then.
bool write_guest_bytes(WasmInstance& instance, std::span<const std::uint8_t> data, std::int32_t ptr,
                       std::int32_t capacity) {
  // The sign is tested first: cast to size_t, a capacity of -1 would be the largest value there is
  // and everything would fit. With a capacity of 8, data of 8 bytes passes and 9 bytes are
  // refused.
  if (capacity < 0 || data.size() > static_cast<std::size_t>(capacity)) return false;
  if (ptr < 0) return false;
  return instance.write_memory(static_cast<std::uint64_t>(ptr), data);
}

// The (topic, payload) pair the messaging and event functions take as their first four
// arguments; nothing when either cannot be read.
struct TopicAndPayload {
  // Valid UTF-8, since read_guest_string refuses anything else; the payload is taken as raw bytes,
  // unchecked.
  std::string topic;
  Bytes payload;
};
// Reads a[0] to a[3] without looking at the span's size; call_host_function has compared that with
// the table's parameter count before a body runs.
std::optional<TopicAndPayload> read_topic_and_payload(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto topic = read_guest_string(instance, a[0], a[1]);
  if (!topic) return std::nullopt;
  auto payload = read_guest_bytes(instance, a[2], a[3]);
  if (!payload) return std::nullopt;
  return TopicAndPayload{std::move(*topic), std::move(*payload)};
}

// A view, not a copy: the text must stay alive and unchanged for as long as the span is used.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs a service call on the run time and blocks this engine thread until it ends: an
// engine thread may wait, an Asio worker may not. Nothing when there is no run time,
// the wait ran out or the call threw; the call owns its arguments, so it may outlive
// the wait.
template <class T>
std::optional<T> wait_for_service(const WasmStoreState& state, awaitable<T> work) {
  if (!state.executor) return std::nullopt;
  try {
    // Assigned inside `spawn`, which captures by reference, so the gate has to run it before
    // run_if_open returns. When the gate is closed the future stays without a state, and waiting
    // on it would be undefined; hence the return before the wait.
    std::future<T> future;
    auto spawn = [&] { future = boost::asio::co_spawn(state.executor, std::move(work), boost::asio::use_future); };
    if (!state.executor_gate) {
      spawn();
    } else if (!state.executor_gate->run_if_open(spawn)) {
      return std::nullopt;
    }
    // Giving up does not cancel the work, and a future from use_future does not block when
    // destroyed. So a call reported to the guest as failed may still take effect later, for
    // instance a kv_set that returned -3.
    if (future.wait_for(state.host_wait) != std::future_status::ready) return std::nullopt;
    // Rethrows what the coroutine threw, which the catch below turns into an empty result.
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// A request's answer may have to come from a guest of this very engine thread, whose
// messages are fed there: the thread runs its other work while the caller waits,
// instead of blocking as for the other services. Too deep in such waits, it blocks.
template <class T>
std::optional<T> wait_for_reply(const WasmStoreState& state, awaitable<T> work) {
  // Null when the caller is not on an engine thread; such a caller has no other work to run and
  // takes the blocking path.
  EngineThread* thread = EngineThread::current();
  if (thread == nullptr || !thread->can_serve()) return wait_for_service(state, std::move(work));
  if (!state.executor) return std::nullopt;
  struct Slot {
    // Zero means still waiting; any other value is the steady-clock time in nanoseconds at which
    // the call ended.
    std::atomic<std::int64_t> ready_ns{0};
    std::optional<T> value;
  };
  try {
    // Shared with the completion handler, which may run after the wait ran out and this frame is
    // gone; a slot on the stack would then be written after its end.
    auto slot = std::make_shared<Slot>();
    auto done = [slot, thread](std::exception_ptr failure, T value) {
      // After an exception the slot stays empty but is still marked ready below, so the caller
      // gets its empty result at once instead of waiting out the full time.
      if (!failure) slot->value.emplace(std::move(value));
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
      // The value must be in place before this store: the release order publishes it to the thread
      // that sees a nonzero ready_ns. The lower bound of 1 keeps a finished call from being taken
      // for the zero that means waiting.
      slot->ready_ns.store(std::max<std::int64_t>(ns, 1), std::memory_order_release);
      // Comes after the store, so that the woken thread finds ready_ns already set.
      thread->wake();
    };
    auto spawn = [&] { boost::asio::co_spawn(state.executor, std::move(work), std::move(done)); };
    if (!state.executor_gate) {
      spawn();
    } else if (!state.executor_gate->run_if_open(spawn)) {
      return std::nullopt;
    }
    // On a false return the slot is not touched, since the handler may be writing its value at
    // that moment.
    if (!thread->serve_until(slot->ready_ns, deadline_after(state.host_wait))) return std::nullopt;
    return std::move(slot->value);
  } catch (...) {
    return std::nullopt;
  }
}

void log_service_error(std::string message) { KYR_LOG_ERROR(kHostFunctionsLogTarget, message); }

// The error's text when the call ran and failed; the fallback when there is no result. A
// successful result would give the fallback too, so callers ask only after ruling success out.
std::string display_or(const std::optional<Result<void>>& r, std::string_view fallback) {
  if (r && !*r) return r->error().to_string();
  return std::string(fallback);
}

// Logged for every empty result, whatever emptied it: no service, no executor, a closed gate, an
// exception or a wait that ran out.
constexpr std::string_view kNoRuntime = "the host did not answer in time";

// ---- messaging ----

message_bus::BusMessage make_message(std::string topic, Bytes payload) {
  message_bus::BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const Bytes>(std::move(payload));
  m.flag = 2;
  return m;
}

// Takes everything by value, as do the coroutines below: the frame then owns the bus and the
// arguments, and stays valid when the waiting host function has already returned.
awaitable<Result<void>> do_send(std::shared_ptr<message_bus::ModuleMessageBus> bus, ModuleId sender,
                                message_bus::BusMessage message) {
  // Built in its own statement because it reads the topic: within the call below, the message
  // could be moved from before the topic is read, as argument order is unspecified.
  auto target = MessageTarget::service(message.topic);
  co_return co_await bus->send_message(std::move(sender), std::move(target), std::move(message));
}

awaitable<Result<message_bus::Response>> do_request(std::shared_ptr<message_bus::ModuleMessageBus> bus,
                                                    ModuleId sender, message_bus::BusMessage message) {
  auto target = MessageTarget::service(message.topic);
  co_return co_await bus->send_request(std::move(sender), std::move(target), std::move(message), Duration{5, 0});
}

std::int32_t message_send(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.message_bus) return -1;
  auto args = read_topic_and_payload(instance, a);
  if (!args) return -2;
  auto message = make_message(std::move(args->topic), std::move(args->payload));
  auto bus = state.host_services ? state.host_services->message_bus : nullptr;
  std::optional<Result<void>> result;
  // Without a bus the result stays empty and falls through to the same -3 as a failed send.
  if (bus) result = wait_for_service(state, do_send(std::move(bus), state.module_id, std::move(message)));
  if (result && *result) return 0;
  log_service_error(fmt::format("Failed to send message: {}", display_or(result, kNoRuntime)));
  return -3;
}

// Codes: -1 without the capability, -2 for unreadable input, -4 when the request failed, -3 when
// the reply does not fit. A 12-byte reply gives 12 with a capacity of 16; with 8 it gives -3,
// nothing is written, and the callee has already handled the request.
std::int32_t message_request(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.message_bus) return -1;
  auto args = read_topic_and_payload(instance, a);
  if (!args) return -2;
  auto message = make_message(std::move(args->topic), std::move(args->payload));
  message.ttl = Duration{30, 0};
  auto bus = state.host_services ? state.host_services->message_bus : nullptr;
  std::optional<Result<message_bus::Response>> result;
  if (bus) result = wait_for_reply(state, do_request(std::move(bus), state.module_id, std::move(message)));
  if (!result || !*result) {
    log_service_error(fmt::format("Request failed: {}", result ? result->error().to_string() : std::string(kNoRuntime)));
    return -4;
  }
  // The callee's failure is the request's, not an empty answer.
  if (const auto* error = std::get_if<message_bus::Response::Error>(&(*result)->value)) {
    log_service_error(fmt::format("Request failed: {}", error->text));
    return -4;
  }
  // Points into the payload owned by `result`, which must outlive the write. It stays empty for an
  // answer that is neither an error nor a message with a payload, and the guest then gets 0.
  std::span<const std::uint8_t> reply;
  if (const auto* m = std::get_if<message_bus::Response::Message>(&(*result)->value); m && m->message.payload) {
    reply = *m->message.payload;
  }
  // Run for an empty reply as well, so a negative pointer or capacity is -3 even when there is
  // nothing to copy.
  if (!write_guest_bytes(instance, reply, a[4], a[5])) return -3;
  // The cast cannot overflow: the write succeeded, so the size is at most the capacity, itself an
  // i32.
  return static_cast<std::int32_t>(reply.size());
}

// ---- key/value ----

// A handle built without services has no store: every call is a store failure.
std::shared_ptr<services::KvStore> kv_of(const WasmStoreState& state) {
  return state.host_services ? state.host_services->kv_store : nullptr;
}

awaitable<Result<std::optional<services::KvValue>>> do_kv_get(std::shared_ptr<services::KvStore> kv, std::string key) {
  co_return co_await kv->get(key);
}
awaitable<Result<void>> do_kv_set(std::shared_ptr<services::KvStore> kv, std::string key, services::KvValue value) {
  co_return co_await kv->set(key, std::move(value));
}
awaitable<Result<bool>> do_kv_delete(std::shared_ptr<services::KvStore> kv, std::string key) {
  co_return co_await kv->delete_key(key);
}

// A missing key is -4 and a failed store -5, while a key holding an empty value succeeds with 0;
// the guest can tell the three apart.
std::int32_t kv_get(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.kv_store) return -1;
  auto key = read_guest_string(instance, a[0], a[1]);
  if (!key) return -2;
  auto kv = kv_of(state);
  std::optional<Result<std::optional<services::KvValue>>> result;
  if (kv) result = wait_for_service(state, do_kv_get(std::move(kv), std::move(*key)));
  if (!result || !*result) {
    log_service_error(fmt::format("KV get failed: {}", result ? result->error().to_string() : std::string(kNoRuntime)));
    return -5;
  }
  // The outer optional is the wait, the Result is the store's answer, and the inner optional is
  // whether the key exists. The first two are settled above, so only the last is left to test.
  const auto& value = **result;
  if (!value) return -4;
  if (!write_guest_bytes(instance, *value, a[2], a[3])) return -3;
  return static_cast<std::int32_t>(value->size());
}

std::int32_t kv_set(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.kv_store) return -1;
  auto key = read_guest_string(instance, a[0], a[1]);
  if (!key) return -2;
  auto value = read_guest_bytes(instance, a[2], a[3]);
  // The same code as for an unreadable key; both are read before the store is called, so a bad
  // range changes nothing.
  if (!value) return -2;
  auto kv = kv_of(state);
  std::optional<Result<void>> result;
  if (kv) result = wait_for_service(state, do_kv_set(std::move(kv), std::move(*key), std::move(*value)));
  if (result && *result) return 0;
  log_service_error(fmt::format("KV set failed: {}", display_or(result, kNoRuntime)));
  return -3;
}

std::int32_t kv_delete(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.kv_store) return -1;
  auto key = read_guest_string(instance, a[0], a[1]);
  if (!key) return -2;
  auto kv = kv_of(state);
  std::optional<Result<bool>> result;
  if (kv) result = wait_for_service(state, do_kv_delete(std::move(kv), std::move(*key)));
  if (!result || !*result) {
    log_service_error(
        fmt::format("KV delete failed: {}", result ? result->error().to_string() : std::string(kNoRuntime)));
    return -3;
  }
  // 0 when the store answers true and 1 when it answers false; both are successes, and only
  // negative values are failures.
  return **result ? 0 : 1;
}

// ---- logging ----

awaitable<bool> do_log(std::shared_ptr<services::LogService> log, std::int32_t level, ModuleId module,
                       std::string text) {
  switch (level) {
    case 0:
      co_await log->error(module, text);
      break;
    case 1:
      co_await log->warn(module, text);
      break;
    case 2:
      co_await log->info(module, text);
      break;
    case 3:
      co_await log->debug(module, text);
      break;
    default:
      // Takes every level outside 0 to 3, negative ones included, so an unknown level is still
      // logged rather than refused.
      co_await log->trace(module, text);
      break;
  }
  // The value carries no meaning; it is there because wait_for_service puts its result in an
  // optional, which cannot hold void.
  co_return true;
}

std::int32_t log_message(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.logging) return -1;
  auto text = read_guest_string(instance, a[1], a[2]);
  if (!text) return -2;
  // Without a log service the line has nowhere to go; that is no failure of the guest's.
  if (state.host_services && state.host_services->log_service) {
    (void)wait_for_service(state, do_log(state.host_services->log_service, a[0], state.module_id, std::move(*text)));
  }
  return 0;
}

// ---- assets ----

std::int32_t asset_resolve(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.asset_access) return -1;
  auto path = read_guest_string(instance, a[0], a[1]);
  if (!path) return -2;
  // The resolver answers at once; nothing to wait for.
  const auto resolved = state.host_services && state.host_services->asset_resolver
                            ? state.host_services->asset_resolver->resolve_asset(*path)
                            : std::nullopt;
  // No services, no resolver and an unknown path all end here as -4.
  if (!resolved) {
    KYR_LOG_WARN(kHostFunctionsLogTarget, fmt::format("Asset not found: {}", *path));
    return -4;
  }
  std::string text;
  const std::string native = resolved->string();
  // Bytes that are not UTF-8 become U+FFFD.
  for (std::size_t i = 0; i < native.size();) {
    // Zero marks a byte that starts no valid sequence. Only that one byte is replaced and the scan
    // resumes at the next, so the loop always advances and valid text after it is kept.
    const auto n = utf8_sequence_length(native, i);
    if (n == 0) {
      // One bad byte becomes three, so the text can be longer than the native path: `a`, 0xFF, `b`
      // is 3 bytes in and 5 out. The capacity check and the returned length use the converted
      // text.
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(native, i, n);
      i += n;
    }
  }
  if (!write_guest_bytes(instance, as_bytes(text), a[2], a[3])) return -3;
  return static_cast<std::int32_t>(text.size());
}

// ---- events ----

std::shared_ptr<const RequestContext> event_context(const ModuleId& module, std::vector<std::string> capabilities) {
  // Each call draws a new random UUID, so no two publishes or subscriptions share a context.
  return std::make_shared<const RequestContext>(
      RequestContext::make(module, std::move(capabilities), Uuid::new_v4().to_string()));
}

awaitable<Result<void>> do_publish(std::shared_ptr<EventBusService> bus, Event event) {
  co_return co_await bus->publish(std::move(event));
}

awaitable<Result<SubscriptionId>> do_subscribe(std::shared_ptr<EventBusService> bus,
                                               std::shared_ptr<const RequestContext> context, std::string pattern,
                                               ModuleId subscriber) {
  EventHandler handler{EventHandler::Module{std::move(subscriber)}};
  // The context is passed by reference; the shared pointer in this frame keeps it alive until the
  // subscription has ended one way or the other.
  co_return co_await bus->subscribe(*context, pattern, std::move(handler));
}

std::int32_t event_publish(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.event_bus) return -1;
  auto args = read_topic_and_payload(instance, a);
  if (!args) return -2;
  // A reference into `args`, copied into the event rather than moved, because the failure log
  // below still needs the topic after the event is gone.
  auto& topic = args->topic;
  if (!state.event_bus) {
    KYR_LOG_WARN(kHostFunctionsLogTarget, "event_publish called but no EventBus available");
    return -3;
  }
  // The caller context carries what the module declared, never a grant made up here.
  std::vector<std::string> declared;
  // A null list leaves the context with no capabilities at all.
  if (state.declared_capabilities) declared = *state.declared_capabilities;
  Event event;
  event.topic = topic;
  event.source = state.module_id;
  event.timestamp = std::chrono::system_clock::now();
  event.payload = std::make_shared<const Bytes>(std::move(args->payload));
  event.context = event_context(state.module_id, std::move(declared));
  auto result = wait_for_service(state, do_publish(state.event_bus, std::move(event)));
  if (result && *result) return 0;
  KYR_LOG_WARN(kHostFunctionsLogTarget, "WASM event_publish failed",
               {{"module_id", state.module_id.to_string()}, {"topic", topic},
                {"error", display_or(result, kNoRuntime)}});
  return -3;
}

std::int32_t event_subscribe(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.event_bus) return -1;
  auto pattern = read_guest_string(instance, a[0], a[1]);
  if (!pattern) return -2;
  if (!state.event_bus) {
    KYR_LOG_WARN(kHostFunctionsLogTarget, "event_subscribe called but no EventBus available");
    return -3;
  }
  auto context = event_context(state.module_id, {"eventbus.subscribe", "eventbus.unsubscribe"});
  // The pattern is copied into the call, since both the log line below and the coroutine need it.
  auto result = wait_for_service(state, do_subscribe(state.event_bus, std::move(context), *pattern, state.module_id));
  if (result && *result) {
    KYR_LOG_DEBUG(kHostFunctionsLogTarget, "WASM module subscribed to events",
                  {{"module_id", state.module_id.to_string()}, {"pattern", *pattern},
                   {"subscription_id", (*result)->to_string()}});
    return 0;
  }
  KYR_LOG_WARN(kHostFunctionsLogTarget, "WASM event_subscribe failed",
               {{"module_id", state.module_id.to_string()},
                {"error", result ? result->error().to_string() : std::string(kNoRuntime)}});
  return -3;
}

// ---- message context ----

// 0 when no message is being handled, without touching memory.
std::int32_t write_optional_text(WasmInstance& instance, const std::optional<std::string>& text, std::int32_t ptr,
                                 std::int32_t capacity) {
  // An empty text also gives 0 when its range is good, so the guest cannot tell it from no text.
  // For a text of 5 bytes, a capacity of 5 returns 5 and one of 4 returns -2.
  if (!text) return 0;
  if (!write_guest_bytes(instance, as_bytes(*text), ptr, capacity)) return -2;
  return static_cast<std::int32_t>(text->size());
}

// ---- observability ----

std::int32_t metrics_record(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.observability) return -1;
  auto text = read_guest_string(instance, a[0], a[1]);
  if (!text) return -2;
  auto sample = parse_metric_payload(*text);
  // A payload that reads well but does not parse shares -2 with an unreadable one; only the host's
  // log tells them apart. -3 is kept for a sample that parsed and was then refused by the
  // registry.
  if (!sample) {
    KYR_LOG_WARN(kHostFunctionsLogTarget, fmt::format("WASM metrics_record invalid payload: {}", sample.error()));
    return -2;
  }
  auto recorded = record_module_metric(sample->name, sample->gauge, state.module_id, sample->labels, sample->value);
  if (recorded) return 0;
  KYR_LOG_WARN(kHostFunctionsLogTarget, fmt::format("WASM metrics_record failed: {}", recorded.error()));
  return -3;
}

std::int32_t health_report(WasmInstance& instance, std::span<const std::int32_t> a) {
  auto& state = instance.state();
  if (!state.capabilities.observability) return -1;
  auto text = read_guest_string(instance, a[0], a[1]);
  if (!text) return -2;
  auto parsed = parse_health_payload(*text);
  if (!parsed) {
    KYR_LOG_WARN(kHostFunctionsLogTarget, fmt::format("WASM health_report invalid payload: {}", parsed.error()));
    return -2;
  }
  // The module id and the time come from the host, not from the payload: a guest chooses only the
  // status and the reason of its report.
  ModuleHealthReport report{
      .component = {},
      .module_id = state.module_id,
      .status = parsed->status,
      .reason = std::move(parsed->reason),
      .details = std::nullopt,
      .reported_at = std::chrono::system_clock::now(),
  };
  // Filed under the name made by wasm_health_component, with the report's own component left
  // empty. No service is awaited here, so a payload that parsed gives 0.
  record_module_health(wasm_health_component(state.module_id), std::move(report));
  return 0;
}

using HostFn = std::int32_t (*)(WasmInstance&, std::span<const std::int32_t>);

std::int32_t msg_topic(WasmInstance& instance, std::span<const std::int32_t> a) {
  return write_optional_text(instance, instance.state().current_topic, a[0], a[1]);
}
std::int32_t msg_sender(WasmInstance& instance, std::span<const std::int32_t> a) {
  return write_optional_text(instance, instance.state().current_sender, a[0], a[1]);
}

// In the order of kHostFunctions.
constexpr std::array<HostFn, kHostFunctions.size()> kBodies = {
    message_send,  message_request, kv_get,     kv_set,     kv_delete,      log_message,  asset_resolve,
    event_subscribe, event_publish, msg_topic,  msg_sender, metrics_record, health_report,
};

}  // namespace

// The key under which health_report files a module: an id that prints as `echo` gives `wasm:echo`.
// Code that looks such a report up has to build the same string.
std::string wasm_health_component(const ModuleId& id) { return "wasm:" + id.to_string(); }

std::int32_t call_host_function(WasmInstance& instance, std::size_t index, std::span<const std::int32_t> args) {
  // The index is tested first, as it guards the table read after it; kBodies is declared with the
  // size of kHostFunctions, so one bound serves both. Surplus arguments are accepted, missing ones
  // give -1, and the bodies rely on this when they index `a` directly.
  if (index >= kBodies.size() || args.size() < kHostFunctions[index].params) return -1;
  return kBodies[index](instance, args);
}

}  // namespace kyr::core::runtime::wasm
