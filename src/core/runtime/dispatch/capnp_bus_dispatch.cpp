// messagebus, eventbus and registry in Cap'n Proto.
#include "core/runtime/dispatch/capnp_services.hpp"
#include "core/runtime/dispatch/service_ops.hpp"
#include "schema/dispatch_services.capnp.h"

namespace kyr::core::dispatch::capnp_services {
namespace {

namespace s = kyr::schema::dispatch;

// Shared by send, request and publish. Publish leaves target empty, and only request gives
// timeout_ms a value from the message. The fields are owned copies, so they outlast the decoded
// message.
struct BusSend {
  std::string target;
  std::string topic;
  Bytes payload;
  std::uint64_t timeout_ms = 0;
};

// A template because the send and request readers are separate generated types that merely share
// these getters. Target, topic and payload are checked in that order, the first failure is
// returned, and timeout_ms stays 0 for the caller to fill.
template <class R>
CallResult<BusSend> read_bus_fields(R r) {
  BusSend out;
  auto target = read_text("target", [&] { return r.getTarget(); });
  if (!target) return std::unexpected(std::move(target.error()));
  auto topic = read_text("topic", [&] { return r.getTopic(); });
  if (!topic) return std::unexpected(std::move(topic.error()));
  auto payload = read_data("payload", [&] { return r.getPayload(); });
  if (!payload) return std::unexpected(std::move(payload.error()));
  out.target = std::move(*target);
  out.topic = std::move(*topic);
  out.payload = std::move(*payload);
  return out;
}

// timeout_ms keeps its default of 0 here, and messagebus does not pass it to bus_send.
CallResult<BusSend> decode_send(Payload payload) {
  return decode<s::MessageBusSendRequest>(payload, "MessageBusSendRequest",
                                          [](s::MessageBusSendRequest::Reader r) { return read_bus_fields(r); });
}

CallResult<BusSend> decode_request(Payload payload) {
  return decode<s::MessageBusRequestRequest>(payload, "MessageBusRequestRequest",
                                             [](s::MessageBusRequestRequest::Reader r) -> CallResult<BusSend> {
                                               auto fields = read_bus_fields(r);
                                               // Set only when the shared fields were read;
                                               // otherwise the error in fields is returned
                                               // untouched. A timeout of 0 is passed on as 0.
                                               if (fields) fields->timeout_ms = r.getTimeoutMs();
                                               return fields;
                                             });
}

// The payload is dereferenced, so it must be set in the reply. text_of and data_of only lend
// views, but the setters copy the bytes into the message, so reply need not outlive this call.
Bytes reply_answer(const BusReply& reply) {
  return build_answer<s::MessageBusRequestResponse>([&](s::MessageBusRequestResponse::Builder b) {
    b.setTopic(text_of(reply.topic));
    b.setPayload(data_of(*reply.payload));
    b.setTtlMs(reply.ttl_ms);
  });
}

Bytes text_list_answer_providers(const std::vector<std::string>& ids) {
  return build_answer<s::RegistryFindProvidersResponse>([&](s::RegistryFindProvidersResponse::Builder b) {
    fill_texts(b.initProviders(ids.size()), ids);
  });
}

}  // namespace

// The two methods answer differently: send yields zero bytes once bus_send succeeds, while request
// waits for the reply and encodes it as a message.
Task messagebus(const ProcessServiceContext& ctx, std::string_view method, Payload payload) {
  if (method == "send") {
    auto req = decode_send(payload);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto sent = co_await bus_send(ctx, std::move(req->target), std::move(req->topic), std::move(req->payload));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Bytes{};
  }
  if (method == "request") {
    auto req = decode_request(payload);
    if (!req) co_return std::unexpected(std::move(req.error()));
    // Target, topic and payload are moved out of req here, so nothing may read them afterwards.
    auto reply = co_await bus_request(ctx, std::move(req->target), std::move(req->topic), std::move(req->payload),
                                      req->timeout_ms);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply_answer(*reply);
  }
  co_return std::unexpected(fmt::format("Unknown messagebus method: {}", method));
}

// Only publish depends on the side; subscribe and unsubscribe behave alike for both.
Task eventbus(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload) {
  if (method == "publish") {
    auto req = decode<s::EventBusPublishRequest>(
        payload, "EventBusPublishRequest", [](s::EventBusPublishRequest::Reader r) -> CallResult<BusSend> {
          auto topic = read_text("topic", [&] { return r.getTopic(); });
          if (!topic) return std::unexpected(std::move(topic.error()));
          auto data = read_data("payload", [&] { return r.getPayload(); });
          if (!data) return std::unexpected(std::move(data.error()));
          // The values are matched to the fields of BusSend by position: empty target, topic,
          // payload, timeout 0. As target and topic are both strings, swapping them in the struct
          // would still compile but would put the topic in the wrong field.
          return BusSend{{}, std::move(*topic), std::move(*data), 0};
        });
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto published = co_await event_publish(ctx, side, std::move(req->topic), std::move(req->payload));
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return Bytes{};
  }
  if (method == "subscribe") {
    auto pattern = decode_text<s::EventBusSubscribeRequest>(payload, "EventBusSubscribeRequest", "pattern",
                                                            [](auto r) { return r.getPattern(); });
    if (!pattern) co_return std::unexpected(std::move(pattern.error()));
    auto id = co_await event_subscribe(ctx, std::move(*pattern));
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The id answered here is the text a client sends back as subscription_id to unsubscribe.
    co_return build_answer<s::EventBusSubscribeResponse>(
        [&](s::EventBusSubscribeResponse::Builder b) { b.setSubscriptionId(text_of(*id)); });
  }
  if (method == "unsubscribe") {
    // The name "subscription_id" is only the label used in failure texts; the getter decides which
    // field is read.
    auto id = decode_text<s::EventBusUnsubscribeRequest>(payload, "EventBusUnsubscribeRequest", "subscription_id",
                                                         [](auto r) { return r.getSubscriptionId(); });
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto done = co_await event_unsubscribe(ctx, std::move(*id));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Bytes{};
  }
  co_return std::unexpected(fmt::format("Unknown eventbus method: {}", method));
}

// The registry pointer is tested before the method name, so without a registry even an unknown
// method gets the kNoRegistry text.
Task registry(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload) {
  if (!ctx.registry) co_return std::unexpected(std::string(kNoRegistry));
  if (method == "list_modules") {
    auto ids = co_await registry_list_modules(ctx);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return build_answer<s::RegistryListModulesResponse>(
        [&](s::RegistryListModulesResponse::Builder b) { fill_texts(b.initModules(ids->size()), *ids); });
  }
  if (method == "get_metadata") {
    auto id = decode_text<s::RegistryGetMetadataRequest>(payload, "RegistryGetMetadataRequest", "module_id",
                                                         [](auto r) { return r.getModuleId(); });
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto record = co_await registry_get_metadata(ctx, std::move(*id));
    if (!record) co_return std::unexpected(std::move(record.error()));
    // No record is answered with zero bytes. That cannot be confused with a record whose fields
    // are all empty, since an encoded message holds at least a segment table and a root pointer,
    // 16 bytes.
    if (!*record) co_return Bytes{};
    // The first star opens the call result and the second the optional in it. The reference points
    // into record, which stays alive in the coroutine while the answer is built.
    const auto& m = **record;
    co_return build_answer<s::RegistryGetMetadataResponse>([&](s::RegistryGetMetadataResponse::Builder b) {
      b.setName(text_of(m.name));
      b.setVersion(text_of(m.version));
      fill_texts(b.initTags(m.tags.size()), m.tags);
    });
  }
  if (method == "find_providers") {
    auto pattern = decode_text<s::RegistryFindProvidersRequest>(payload, "RegistryFindProvidersRequest", "pattern",
                                                                [](auto r) { return r.getPattern(); });
    if (!pattern) co_return std::unexpected(std::move(pattern.error()));
    auto ids = co_await registry_find_providers(ctx, std::move(*pattern));
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    // Finding no provider is answered with a message holding an empty list, not with the zero
    // bytes that get_metadata uses for a missing record.
    co_return text_list_answer_providers(*ids);
  }
  if (method == "get_capabilities") {
    auto id = decode_text<s::RegistryGetCapabilitiesRequest>(payload, "RegistryGetCapabilitiesRequest", "module_id",
                                                             [](auto r) { return r.getModuleId(); });
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto record = co_await registry_get_capabilities(ctx, std::move(*id));
    if (!record) co_return std::unexpected(std::move(record.error()));
    // As in get_metadata, a missing record is a success with zero bytes, so callers must check the
    // length before parsing.
    if (!*record) co_return Bytes{};
    const auto& c = **record;
    co_return build_answer<s::RegistryGetCapabilitiesResponse>([&](s::RegistryGetCapabilitiesResponse::Builder b) {
      fill_texts(b.initProvides(c.provides.size()), c.provides);
      // The member ends in an underscore because requires is a C++ keyword; the schema's own name
      // for the list has none.
      fill_texts(b.initRequires(c.requires_.size()), c.requires_);
    });
  }
  // Reached only when no supported name matched. On a side with this rule, get_module gets the
  // text that points to JSON; on a side without it, the same name falls through to the
  // unknown-method text below.
  if (side_rules(side).refuses_json_only_registry_methods && (method == "get_module" || method == "find_by_tag")) {
    co_return std::unexpected(
        fmt::format("Registry method '{}' is not available in Cap'n Proto format; use JSON", method));
  }
  co_return std::unexpected(fmt::format("Unknown registry method: {}", method));
}

}  // namespace kyr::core::dispatch::capnp_services
