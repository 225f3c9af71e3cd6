/*
 * Carries out the service operations for the request formats, which only decode arguments and
 * encode results around these functions. An operation takes the service's handle from the caller's
 * context, awaits or calls it, and turns a failure into a text that names the service and the
 * step. No state is kept here; the context is borrowed, so it must outlive the awaiting of a call.
 * Two checks are left to the caller: that the registry handle is not null, and that watch_gate has
 * let a watch method through.
 */
#include "core/runtime/dispatch/service_ops.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::dispatch {
namespace {

// Builds the error side only, so the same helper serves operations of every result type. The text
// reads as step, colon, cause: "KvStore get failed: " followed by the error's own text.
std::unexpected<std::string> failed(std::string_view what, const CoreError& error) {
  return std::unexpected(fmt::format("{}: {}", what, error.to_string()));
}

// Sets just the topic and the payload; the other fields keep their defaults. The bytes move into a
// shared constant block, so copies of the message share them.
message_bus::BusMessage bus_message(std::string topic, Bytes payload) {
  message_bus::BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const Bytes>(std::move(payload));
  return m;
}

// Rounds down to whole milliseconds: 2 s and 500,999,999 ns give 2000 + 500 = 2500. No ttl gives
// 0, and so does a ttl under one millisecond, so a reader of the reply cannot tell the two apart.
std::uint64_t whole_millis(const std::optional<Duration>& ttl) {
  if (!ttl) return 0;
  return ttl->secs * 1000 + ttl->nanos / 1'000'000;
}

// A message without a payload gets an empty block, so the payload of a reply is never null and can
// be read without a test.
BusReply reply_of(const message_bus::BusMessage& m) {
  return BusReply{m.topic, m.payload ? m.payload : std::make_shared<const Bytes>(), whole_millis(m.ttl)};
}

BusReply empty_reply() { return BusReply{{}, std::make_shared<const Bytes>(), 0}; }

// Each call gets a new random id and exactly the permissions passed in. The module's identity
// comes from its context, not from call arguments.
RequestContext caller_context(const ProcessServiceContext& ctx, std::vector<std::string> permissions) {
  return RequestContext::make(ctx.module_id, std::move(permissions), Uuid::new_v4().to_string());
}

}  // namespace

// Reads "a@1/b" as a module with the parts "a", "1" and "b", and anything else as a service name.
// The first slash ends the search for '@', so "a/b@1" is a service. In "a@1/b/c" the last part is
// "b/c". Empty parts are accepted: "@/" is a module with three empty strings. There is no failure
// result.
MessageTarget parse_message_target(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return MessageTarget::service(std::string(text));
  const auto at = text.substr(0, slash).find('@');
  if (at == std::string_view::npos) return MessageTarget::service(std::string(text));
  return MessageTarget::module(ModuleId{std::string(text.substr(0, at)), std::string(text.substr(at + 1, slash - at - 1)),
                                        std::string(text.substr(slash + 1))});
}

// The strings and the payload are taken by value so that they live in the coroutine's frame across
// the await; views or references could outlast the caller's data. The other operations here follow
// the same pattern.
CallTask<void> bus_send(const ProcessServiceContext& ctx, std::string target, std::string topic, Bytes payload) {
  auto to = parse_message_target(target);
  auto message = bus_message(std::move(topic), std::move(payload));
  auto sent = co_await ctx.message_bus->send_message(ctx.module_id, std::move(to), std::move(message));
  if (!sent) co_return failed("MessageBus send failed", sent.error());
  co_return CallResult<void>{};
}

CallTask<BusReply> bus_request(const ProcessServiceContext& ctx, std::string target, std::string topic,
                               Bytes payload, std::uint64_t timeout_ms) {
  // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500 * 1,000,000 =
  // 500,000,000 ns. The remainder is at most 999, so the nanosecond part stays below one second
  // and fits 32 bits. A timeout of 0 is passed on as a zero duration.
  const Duration timeout{timeout_ms / 1000, static_cast<std::uint32_t>((timeout_ms % 1000) * 1'000'000)};
  auto to = parse_message_target(target);
  auto message = bus_message(std::move(topic), std::move(payload));
  auto answered = co_await ctx.message_bus->send_request(ctx.module_id, std::move(to), std::move(message), timeout);
  // This covers a request the bus could not complete. An answer that itself reports an error
  // arrives as a value and is handled at the end of the chain.
  if (!answered) co_return failed("MessageBus request failed", answered.error());
  using R = message_bus::Response;
  auto& value = answered->value;
  if (std::holds_alternative<R::Empty>(value)) co_return empty_reply();
  if (auto* one = std::get_if<R::Message>(&value)) co_return reply_of(one->message);
  if (auto* many = std::get_if<R::Messages>(&value)) {
    // Must precede front(), which needs an element. An empty list counts as an empty reply, not as
    // an error.
    if (many->messages.empty()) co_return empty_reply();
    // A caller gets a single reply, so only the first message is used and the others are dropped.
    co_return reply_of(many->messages.front());
  }
  if (std::holds_alternative<R::Forward>(value)) {
    co_return std::unexpected(std::string("Response::Forward is not supported in request-response dispatch"));
  }
  if (std::holds_alternative<R::Deferred>(value)) {
    co_return std::unexpected(std::string("Response::Deferred is not supported in request-response dispatch"));
  }
  // The cases above have returned, so an Error is expected here; std::get throws if the value
  // holds another alternative.
  co_return std::unexpected(fmt::format("Request returned error: {}", std::get<R::Error>(value).text));
}

CallTask<void> event_publish(const ProcessServiceContext& ctx, DispatchSide side, std::string topic, Bytes payload) {
  // The bus refuses an event without its publisher's context; the module's own declared
  // capabilities are what it may publish with.
  Event event;
  event.topic = std::move(topic);
  // The publisher is taken from the context, here and in the request context below, so a module
  // cannot publish under another id through its arguments.
  event.source = ctx.module_id;
  event.timestamp = std::chrono::system_clock::now();
  event.payload = std::make_shared<const Bytes>(std::move(payload));
  event.context = std::make_shared<const RequestContext>(caller_context(ctx, ctx.capabilities));
  // The guarantee depends on which side the call came from, not on anything in the request.
  event.delivery_guarantee = side_rules(side).publish_guarantee;
  auto published = co_await ctx.event_bus->publish(std::move(event));
  if (!published) co_return failed("EventBus publish failed", published.error());
  co_return CallResult<void>{};
}

CallTask<std::string> event_subscribe(const ProcessServiceContext& ctx, std::string pattern) {
  // The context carries this one permission, whatever the module has declared; publishing, in
  // contrast, uses the declared capabilities.
  const auto context = caller_context(ctx, {"eventbus.subscribe"});
  // The handler holds the module's id instead of a function, so the subscription names whom to
  // deliver to and keeps nothing of this call alive.
  EventHandler handler{EventHandler::Module{ctx.module_id}};
  auto id = co_await ctx.event_bus->subscribe(context, pattern, std::move(handler));
  if (!id) co_return failed("EventBus subscribe failed", id.error());
  // The id goes out as text, the form event_unsubscribe parses back.
  co_return id->to_string();
}

CallTask<void> event_unsubscribe(const ProcessServiceContext& ctx, std::string subscription_id) {
  const auto context = caller_context(ctx, {"eventbus.unsubscribe"});
  auto parsed = Uuid::parse(subscription_id);
  // A text that is not a UUID is refused here, before the bus is asked.
  if (!parsed) co_return std::unexpected(fmt::format("Invalid subscription ID: {}", parsed.error().to_string()));
  auto done = co_await ctx.event_bus->unsubscribe(context, SubscriptionId{*parsed});
  if (!done) co_return failed("EventBus unsubscribe failed", done.error());
  co_return CallResult<void>{};
}

CallTask<std::string> blob_put(const ProcessServiceContext& ctx, std::string key, Bytes data) {
  // The bytes are moved into a shared constant block, so they can be handed to the store without
  // another copy.
  auto blob = std::make_shared<const Bytes>(std::move(data));
  auto put = co_await ctx.blob_store->put(key, std::move(blob));
  if (!put) co_return failed("BlobStore put failed", put.error());
  // The explicit move matters: *put is not a plain local name, so returning it without std::move
  // would copy the string.
  co_return std::move(*put);
}

// Failure and absence are separate: an error text means the store failed, an empty optional comes
// from a get that succeeded.
CallTask<std::optional<services::BlobData>> blob_get(const ProcessServiceContext& ctx, std::string key) {
  auto got = co_await ctx.blob_store->get(key);
  if (!got) co_return failed("BlobStore get failed", got.error());
  co_return std::move(*got);
}

CallTask<bool> blob_delete(const ProcessServiceContext& ctx, std::string key) {
  auto deleted = co_await ctx.blob_store->delete_key(key);
  if (!deleted) co_return failed("BlobStore delete failed", deleted.error());
  co_return *deleted;
}

CallTask<bool> blob_exists(const ProcessServiceContext& ctx, std::string key) {
  auto exists = co_await ctx.blob_store->exists(key);
  if (!exists) co_return failed("BlobStore exists failed", exists.error());
  co_return *exists;
}

CallTask<std::vector<std::string>> blob_list(const ProcessServiceContext& ctx, std::optional<std::string> prefix) {
  std::optional<std::string_view> p;
  // The view points into the parameter held in this frame, so it stays valid across the await. A
  // prefix that is present but empty is still passed as a prefix.
  if (prefix) p = *prefix;
  auto keys = co_await ctx.blob_store->list(p);
  if (!keys) co_return failed("BlobStore list failed", keys.error());
  co_return std::move(*keys);
}

CallTask<Bytes> asset_read(const ProcessServiceContext& ctx, std::string path) {
  auto data = co_await ctx.assets->read(path);
  if (!data) co_return failed("AssetResolver read failed", data.error());
  co_return std::move(*data);
}

// Only asks whether the path resolves and reads no data. A path that fails to resolve for whatever
// reason gives false, and no error is reported.
bool asset_exists(const ProcessServiceContext& ctx, std::string_view path) {
  return ctx.assets->resolve_asset(path).has_value();
}

// A plain call, not a coroutine: the resolver answers at once, and the views need to last only
// until it returns.
CallResult<std::vector<std::string>> asset_list(const ProcessServiceContext& ctx, std::string_view directory) {
  auto entries = ctx.assets->list(directory);
  if (!entries) return failed("AssetResolver list failed", entries.error());
  return std::move(*entries);
}

namespace {
// Turns ids into text, keeping order and number, so that the encoders of both formats need not
// know ModuleId.
std::vector<std::string> display_forms(const std::vector<ModuleId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}
}  // namespace

// Uses ctx.registry without a test, as do the other registry operations; a caller must have
// checked that the handle is set.
CallTask<std::vector<std::string>> registry_list_modules(const ProcessServiceContext& ctx) {
  auto ids = co_await ctx.registry->list_modules();
  if (!ids) co_return failed("Registry list_modules failed", ids.error());
  co_return display_forms(*ids);
}

CallTask<std::optional<registry::ModuleMetadata>> registry_get_metadata(const ProcessServiceContext& ctx,
                                                                        std::string module_id) {
  // Parsing yields an id directly and has no error branch here, so the failures reported are those
  // of the lookup.
  auto id = parse_module_id(module_id);
  auto record = co_await ctx.registry->get_module(std::move(id));
  if (!record) co_return failed("Registry get_metadata failed", record.error());
  // An empty optional is passed on as a success: the registry answered and has no such module.
  co_return std::move(*record);
}

CallTask<std::vector<std::string>> registry_find_providers(const ProcessServiceContext& ctx, std::string pattern) {
  auto ids = co_await ctx.registry->find_providers(std::move(pattern));
  if (!ids) co_return failed("Registry find_providers failed", ids.error());
  co_return display_forms(*ids);
}

// Has the same two levels as registry_get_metadata, but asks for the module's capability lists,
// which the JSON summary leaves empty.
CallTask<std::optional<registry::ModuleCapabilities>> registry_get_capabilities(const ProcessServiceContext& ctx,
                                                                                std::string module_id) {
  auto id = parse_module_id(module_id);
  auto record = co_await ctx.registry->get_capabilities(std::move(id));
  if (!record) co_return failed("Registry get_capabilities failed", record.error());
  co_return std::move(*record);
}

std::string_view log_level_name(std::uint8_t level) {
  switch (level) {
    case 0:
      return "TRACE";
    case 1:
      return "DEBUG";
    case 3:
      return "WARN";
    case 4:
      return "ERROR";
    // Level 2 is named here along with every number above 4, so an unknown level is logged as INFO
    // and not refused.
    default:
      return "INFO";
  }
}

// Keeps a module's text on one log line, so that it cannot begin a line that looks like another
// entry. Doubling the backslash keeps the result unambiguous: a real line break becomes \n, while
// a backslash followed by n becomes \\n.
std::string escape_module_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The unsigned value is needed for the range test: where char is signed, a byte such as 0xC3
    // is negative and would count as below 0x20. Bytes from 0x80 up pass unchanged, so UTF-8 text
    // survives.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          // Two hex digits, padded with a zero: byte 0x07 becomes \x07 and 0x7f becomes \x7f.
          out += fmt::format("\\x{:02x}", b);
        } else {
          out += c;
        }
    }
  }
  return out;
}

void log_write(const ProcessServiceContext& ctx, DispatchSide side, std::uint8_t level, std::string_view message) {
  const auto rules = side_rules(side);
  // Tested first so that a disabled target costs neither the escaping nor the id's text. The event
  // is written at Debug whatever the module asked for; the module's own level is only a field of
  // it.
  if (!log::global().enabled(log::Level::Debug, rules.log_target)) return;
  log::event(log::Level::Debug, rules.log_target, "Module log",
             {{"module_id", ctx.module_id.to_string()},
              {"level", log_level_name(level)},
              {"message", escape_module_log_text(message)}});
}

CallResult<void> record_metric(const ProcessServiceContext& ctx, std::string name, std::uint8_t metric_type,
                               double value, MetricLabels labels) {
  // Only type 1 sets the flag. Any other number, 0 and 7 alike, passes false and is not refused,
  // unlike an unknown status in health_report.
  auto recorded = runtime::record_module_metric(name, metric_type == 1, ctx.module_id, labels, value);
  if (!recorded) return std::unexpected(fmt::format("Failed to record metric: {}", recorded.error()));
  return {};
}

CallResult<void> health_report(const ProcessServiceContext& ctx, DispatchSide side, std::uint8_t status,
                               std::string message) {
  runtime::ModuleHealthReport report;
  switch (status) {
    case 0:
      // The message is not used for a healthy report, so its reason keeps the default.
      report.status = runtime::ModuleHealthState::Healthy;
      break;
    case 1:
      report.status = runtime::ModuleHealthState::Degraded;
      report.reason = std::move(message);
      break;
    case 2:
      report.status = runtime::ModuleHealthState::Unhealthy;
      report.reason = std::move(message);
      break;
    default:
      // Returns before anything is recorded, so an unknown status leaves the module's last report
      // as it was.
      return std::unexpected(fmt::format("Unknown health status: {}", status));
  }
  // The prefix differs by side, so the component name shows through which kind of call the report
  // came.
  report.component = fmt::format("{}{}", side_rules(side).health_source_prefix, ctx.module_id.to_string());
  report.module_id = ctx.module_id;
  report.reported_at = std::chrono::system_clock::now();
  // A copy is taken because the report is moved in the same call that needs the component as its
  // key; reading it from the moved report would depend on the order in which arguments are
  // evaluated.
  auto component = report.component;
  runtime::record_module_health(std::move(component), std::move(report));
  return {};
}

// An empty optional means the key has no value, which is a success. The JSON form turns it into
// found false.
CallTask<std::optional<Bytes>> local_get(const ProcessServiceContext& ctx, std::string key) {
  auto got = co_await ctx.local_store->get(key);
  if (!got) co_return failed("LocalStore get failed", got.error());
  co_return std::move(*got);
}

CallTask<void> local_set(const ProcessServiceContext& ctx, std::string key, Bytes value) {
  auto set = co_await ctx.local_store->set(key, std::move(value));
  if (!set) co_return failed("LocalStore set failed", set.error());
  co_return CallResult<void>{};
}

// The flag is the store's own answer and is passed on; kv_delete has no such flag to return.
CallTask<bool> local_delete(const ProcessServiceContext& ctx, std::string key) {
  auto deleted = co_await ctx.local_store->delete_key(key);
  if (!deleted) co_return failed("LocalStore delete failed", deleted.error());
  co_return *deleted;
}

CallTask<bool> local_exists(const ProcessServiceContext& ctx, std::string key) {
  auto exists = co_await ctx.local_store->exists(key);
  if (!exists) co_return failed("LocalStore exists failed", exists.error());
  co_return *exists;
}

// The prefix goes to the store as it is, even when empty, unlike in kv_list_keys.
CallTask<std::vector<std::string>> local_list_keys(const ProcessServiceContext& ctx, std::string prefix) {
  auto keys = co_await ctx.local_store->list_keys(prefix);
  if (!keys) co_return failed("LocalStore list_keys failed", keys.error());
  co_return std::move(*keys);
}

CallTask<std::vector<services::LocalEntry>> local_scan(const ProcessServiceContext& ctx, std::string prefix) {
  auto entries = co_await ctx.local_store->scan(prefix);
  if (!entries) co_return failed("LocalStore scan failed", entries.error());
  co_return std::move(*entries);
}

CallTask<void> local_put_batch(const ProcessServiceContext& ctx, std::vector<services::LocalEntry> entries) {
  // The entries are passed without a move and stay in this frame until the store has finished with
  // them.
  auto put = co_await ctx.local_store->put_batch(entries);
  if (!put) co_return failed("LocalStore put_batch failed", put.error());
  co_return CallResult<void>{};
}

CallTask<std::uint64_t> local_delete_batch(const ProcessServiceContext& ctx, std::vector<std::string> keys) {
  auto count = co_await ctx.local_store->delete_batch(keys);
  if (!count) co_return failed("LocalStore delete_batch failed", count.error());
  // The count is the store's, so it need not equal the number of keys passed.
  co_return *count;
}

CallTask<void> local_clear(const ProcessServiceContext& ctx) {
  auto cleared = co_await ctx.local_store->clear();
  if (!cleared) co_return failed("LocalStore clear failed", cleared.error());
  co_return CallResult<void>{};
}

// Returns the refusal text, or nothing when the method may go on. It looks only at the method name
// and the declared capabilities, so a caller can run it before reading the fields.
std::optional<std::string_view> watch_gate(const ProcessServiceContext& ctx, DispatchSide side,
                                           std::string_view method) {
  const bool creates = method == "watch" || method == "watch_module";
  // Methods that do not concern watches pass without a capability: "get" returns here, while
  // "poll" goes on to the test below.
  if (!creates && method != "unwatch" && method != "poll") return std::nullopt;
  if (ctx.has_capability(kWatchCapability)) return std::nullopt;
  // Creating a watch is refused with the text of the calling side; unwatch and poll share one text
  // on both sides.
  return creates ? side_rules(side).watch_refusal : kWatchRefusal;
}

CallTask<std::optional<Bytes>> kv_get(const ProcessServiceContext& ctx, std::string key) {
  auto got = co_await ctx.kv_store->get(key);
  if (!got) co_return failed("KvStore get failed", got.error());
  co_return std::move(*got);
}

CallTask<void> kv_set(const ProcessServiceContext& ctx, std::string key, Bytes value) {
  auto set = co_await ctx.kv_store->set(key, std::move(value));
  if (!set) co_return failed("KvStore set failed", set.error());
  co_return CallResult<void>{};
}

CallTask<void> kv_delete(const ProcessServiceContext& ctx, std::string key) {
  auto deleted = co_await ctx.kv_store->delete_key(key);
  if (!deleted) co_return failed("KvStore delete failed", deleted.error());
  co_return CallResult<void>{};
}

CallTask<bool> kv_exists(const ProcessServiceContext& ctx, std::string key) {
  auto exists = co_await ctx.kv_store->exists(key);
  if (!exists) co_return failed("KvStore exists failed", exists.error());
  co_return *exists;
}

CallTask<std::vector<std::string>> kv_list_keys(const ProcessServiceContext& ctx, std::string prefix) {
  std::optional<std::string_view> p;
  // An empty prefix becomes no prefix at all, so a request without one lists with nullopt. The
  // view refers to the parameter in this frame.
  if (!prefix.empty()) p = prefix;
  auto keys = co_await ctx.kv_store->list_keys(p);
  if (!keys) co_return failed("KvStore list_keys failed", keys.error());
  co_return std::move(*keys);
}

CallTask<std::vector<services::KvPair>> kv_scan(const ProcessServiceContext& ctx, std::string prefix) {
  // Here an empty prefix is handed over as an empty string, not turned into nullopt as in
  // kv_list_keys.
  auto pairs = co_await ctx.kv_store->scan(prefix);
  if (!pairs) co_return failed("KvStore scan failed", pairs.error());
  co_return std::move(*pairs);
}

CallTask<std::uint64_t> kv_batch_write(const ProcessServiceContext& ctx, std::vector<services::KvBatchOp> ops) {
  // The ops go to the store in a single call, in the order they were given, and the count is the
  // store's answer.
  auto count = co_await ctx.kv_store->batch_write(std::move(ops));
  if (!count) co_return failed("KvStore batch_write failed", count.error());
  co_return *count;
}

namespace {

// Hands the stream to the manager under the module's id, the same owner text that kv_unwatch and
// kv_poll pass later. With a push sender in the context the events are pushed; without one they
// wait to be polled.
std::string subscribe_stream(const ProcessServiceContext& ctx, services::KvWatchStream stream) {
  if (ctx.kv_push) return ctx.watch_manager->create_push_subscription(ctx.module_id.to_string(), std::move(stream), *ctx.kv_push);
  return ctx.watch_manager->create_subscription(ctx.module_id.to_string(), std::move(stream));
}

}  // namespace

CallTask<std::string> kv_watch_module(const ProcessServiceContext& ctx, std::string target, std::string prefix) {
  // Asked before the stream is opened, so a refused module leaves no watch behind. The check goes
  // by the caller's name alone, not its whole id, and the refusal names the target first, then the
  // caller.
  if (!ctx.watch_acl->is_allowed(ctx.module_id.name, target)) {
    co_return std::unexpected(fmt::format("Permission denied: '{}' has not granted watch access to '{}'", target,
                                          ctx.module_id.name));
  }
  auto stream = co_await ctx.kv_store->watch_module(target, prefix);
  if (!stream) co_return failed("KvStore watch_module failed", stream.error());
  co_return subscribe_stream(ctx, std::move(*stream));
}

CallTask<std::string> kv_watch(const ProcessServiceContext& ctx, std::string prefix,
                               std::optional<std::string> target) {
  // An empty target counts as none and watches the module's own store handle. Any other target
  // takes the road through kv_watch_module, so its access check applies here too.
  if (target && !target->empty()) {
    auto id = co_await kv_watch_module(ctx, std::move(*target), std::move(prefix));
    co_return id;
  }
  auto stream = co_await ctx.kv_store->watch(prefix);
  if (!stream) co_return failed("KvStore watch failed", stream.error());
  co_return subscribe_stream(ctx, std::move(*stream));
}

CallResult<bool> kv_unwatch(const ProcessServiceContext& ctx, std::string_view subscription_id) {
  // The caller's id goes along as owner, in the form subscribe_stream used when creating the
  // subscription. The two forms must stay equal for the manager to match them.
  auto removed = ctx.watch_manager->remove_subscription(subscription_id, ctx.module_id.to_string());
  if (!removed) return std::unexpected(fmt::format("KV watch unwatch failed: {}", removed.error()));
  // False is a success as well: the manager answered without an error but reported nothing
  // removed.
  return *removed;
}

CallTask<std::vector<services::KvChangeEvent>> kv_poll(const ProcessServiceContext& ctx,
                                                       std::string subscription_id) {
  // Built before the call and moved in, so the awaited poll owns both the id and the owner text.
  auto owner = ctx.module_id.to_string();
  auto events = co_await ctx.watch_manager->poll_subscription(std::move(subscription_id), std::move(owner));
  if (!events) co_return std::unexpected(fmt::format("KV watch poll failed: {}", events.error()));
  co_return std::move(*events);
}

}  // namespace kyr::core::dispatch
