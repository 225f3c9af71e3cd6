/*
 * Routes a JSON service call by service name to a coroutine that parses the request, selects the
 * method, awaits the operation and writes the result as JSON. The message bus, event bus, blob
 * store and assets are handled here, while the two key-value stores and the registry go to
 * json_services. Any failure comes back as an error text and ends the call. The inner coroutines
 * only borrow their arguments; dispatch_json_service_call owns them for the length of the call.
 */
#include "core/runtime/dispatch/json_dispatch.hpp"

#include <fmt/format.h>

#include "core/runtime/dispatch/json_codec.hpp"
#include "core/runtime/dispatch/service_ops.hpp"

namespace kyr::core::dispatch {
namespace {

using json_services::Payload;
using json_services::Task;

// A JSON integer that fits 64 bits unsigned; anything else is the default wait.
std::uint64_t timeout_param(const JsonParams& params) {
  constexpr std::uint64_t kDefaultTimeoutMs = 5000;
  if (!params.is_object()) return kDefaultTimeoutMs;
  const auto it = params.find("timeout_ms");
  // Only a number held as unsigned is accepted: 250 is used as given, while -1, 2.5 and the text
  // "250" all give 5000. An unsigned 0 is passed on and not replaced by the default.
  if (it == params.end() || !it->is_number_unsigned()) return kDefaultTimeoutMs;
  return it->get<std::uint64_t>();
}

struct BusParams {
  std::string target;
  std::string topic;
  Bytes payload;
};

// Shared by send and request. The checks run in the order target, topic, payload, and the first
// failure is the one reported. An empty target or topic passes, since only presence and type are
// tested, and an absent payload means a message of zero bytes.
CallResult<BusParams> bus_params(const JsonParams& params) {
  auto target = text_param(params, "target");
  if (!target) return missing_field("target");
  auto topic = text_param(params, "topic");
  if (!topic) return missing_field("topic");
  auto payload = decode_base64_param(params, "payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  return BusParams{std::move(*target), std::move(*topic), std::move(*payload)};
}

// The request is parsed before the method is looked at, so malformed JSON is reported even when
// the method is unknown too. The other handlers below keep this order.
Task messagebus(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (method == "send") {
    auto p = bus_params(*params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto sent = co_await bus_send(ctx, std::move(p->target), std::move(p->topic), std::move(p->payload));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Success without a result is the JSON text {}, so the caller can always parse the answer.
    co_return json_result_bytes(nlohmann::json::object());
  }
  if (method == "request") {
    auto p = bus_params(*params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const auto timeout_ms = timeout_param(*params);
    // The id is not passed to bus_request; it is only copied from the request into the answer, so
    // the caller can match the two. Without one the answer holds an empty string.
    auto correlation_id = text_param(*params, "correlation_id").value_or("");
    auto reply = co_await bus_request(ctx, std::move(p->target), std::move(p->topic), std::move(p->payload),
                                      timeout_ms);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    nlohmann::json out;
    out["correlation_id"] = std::move(correlation_id);
    out["payload"] = encode_base64(*reply->payload);
    out["topic"] = std::move(reply->topic);
    out["ttl_ms"] = reply->ttl_ms;
    co_return json_result_bytes(out);
  }
  co_return std::unexpected(fmt::format("Unknown messagebus method: {}", method));
}

Task eventbus(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  if (method == "publish") {
    auto topic = text_param(*params, "topic");
    if (!topic) co_return missing_field("topic");
    auto data = decode_base64_param(*params, "data");
    if (!data) co_return std::unexpected(std::move(data.error()));
    // The side is fixed to Native, for which side_rules names AtMostOnce as the publish guarantee.
    auto published = co_await event_publish(ctx, DispatchSide::Native, std::move(*topic), std::move(*data));
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return json_result_bytes(nlohmann::json::object());
  }
  if (method == "subscribe") {
    auto pattern = text_param(*params, "pattern");
    if (!pattern) co_return missing_field("pattern");
    auto id = co_await event_subscribe(ctx, std::move(*pattern));
    if (!id) co_return std::unexpected(std::move(id.error()));
    nlohmann::json out;
    out["subscription_id"] = std::move(*id);
    co_return json_result_bytes(out);
  }
  if (method == "unsubscribe") {
    auto id = text_param(*params, "subscription_id");
    if (!id) co_return missing_field("subscription_id");
    auto done = co_await event_unsubscribe(ctx, std::move(*id));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return json_result_bytes(nlohmann::json::object());
  }
  co_return std::unexpected(fmt::format("Unknown eventbus method: {}", method));
}

Task blobstore(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  // Settled before the key is looked up, so an unknown method gets its own error and not a missing
  // key. A name added here also needs a branch below, or it would fall into the last else and run
  // as exists.
  const bool known = method == "put" || method == "get" || method == "delete" || method == "exists";
  if (method == "list") {
    // The prefix may be absent: the empty optional is passed on, and no error is raised.
    auto prefix = text_param(*params, "prefix");
    auto keys = co_await blob_list(ctx, std::move(prefix));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    nlohmann::json out;
    out["keys"] = std::move(*keys);
    co_return json_result_bytes(out);
  }
  if (!known) co_return std::unexpected(fmt::format("Unknown blobstore method: {}", method));
  auto key = text_param(*params, "key");
  if (!key) co_return missing_field("key");
  nlohmann::json out;
  if (method == "put") {
    auto data = decode_base64_param(*params, "data");
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto checksum = co_await blob_put(ctx, std::move(*key), std::move(*data));
    if (!checksum) co_return std::unexpected(std::move(checksum.error()));
    out["checksum"] = std::move(*checksum);
  } else if (method == "get") {
    auto blob = co_await blob_get(ctx, std::move(*key));
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    out["found"] = blob->has_value();
    out["data"] = nullptr;
    // There are three levels: the call result, an optional for found, and a pointer to the bytes.
    // A missing blob keeps data null with found = false; a found blob with a null pointer gives an
    // empty string; the bytes 77 and 97 give "TWE=".
    if (*blob) out["data"] = *blob && **blob ? encode_base64(***blob) : std::string();
  } else if (method == "delete") {
    auto deleted = co_await blob_delete(ctx, std::move(*key));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    out["deleted"] = *deleted;
  } else {
    auto exists = co_await blob_exists(ctx, std::move(*key));
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    out["exists"] = *exists;
  }
  co_return json_result_bytes(out);
}

Task assets(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  nlohmann::json out;
  // Both methods need a path, so they share the check and its error text.
  if (method == "read" || method == "exists") {
    auto path = text_param(*params, "path");
    if (!path) co_return missing_field("path");
    if (method == "exists") {
      // Yields a plain value with no error to pass on and nothing to await, unlike the read below.
      out["exists"] = asset_exists(ctx, *path);
      co_return json_result_bytes(out);
    }
    auto data = co_await asset_read(ctx, std::move(*path));
    if (!data) co_return std::unexpected(std::move(data.error()));
    out["data"] = encode_base64(*data);
    co_return json_result_bytes(out);
  }
  if (method == "list") {
    auto directory = text_param(*params, "directory");
    if (!directory) co_return missing_field("directory");
    // Not awaited either, but it can fail, so its error is still checked.
    auto entries = asset_list(ctx, *directory);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    out["files"] = std::move(*entries);
    co_return json_result_bytes(out);
  }
  co_return std::unexpected(fmt::format("Unknown assets method: {}", method));
}

}  // namespace

// Service names are matched exactly, including case. The context, names and request must stay
// alive until this coroutine finishes, because the handlers read them through views and
// references.
boost::asio::awaitable<DispatchResult> dispatch_json(const ProcessServiceContext& ctx, std::string_view service,
                                                     std::string_view method, std::span<const std::uint8_t> request) {
  if (service == "kvstore") co_return co_await json_services::kvstore(ctx, method, request);
  if (service == "localstore") co_return co_await json_services::localstore(ctx, method, request);
  if (service == "registry") co_return co_await json_services::registry(ctx, method, request);
  if (service == "messagebus") co_return co_await messagebus(ctx, method, request);
  if (service == "eventbus") co_return co_await eventbus(ctx, method, request);
  if (service == "blobstore") co_return co_await blobstore(ctx, method, request);
  if (service == "assets") co_return co_await assets(ctx, method, request);
  co_return std::unexpected(fmt::format("Unknown service: {}", service));
}

// Takes its arguments by value, so they live in the coroutine frame and survive each suspension
// even after the caller's copies are gone. The shared pointer keeps the context alive in the same
// way and must not be null, as it is dereferenced without a test.
boost::asio::awaitable<DispatchResult> dispatch_json_service_call(std::shared_ptr<const NativeServiceContext> ctx,
                                                                  std::string service, std::string method,
                                                                  std::vector<std::uint8_t> request) {
  // Awaiting here, and not just returning the inner awaitable, keeps this frame alive while
  // dispatch_json uses views into it.
  co_return co_await dispatch_json(ctx->services, service, method, request);
}

}  // namespace kyr::core::dispatch
