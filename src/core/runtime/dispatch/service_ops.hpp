#pragma once
// One implementation per service method, shared by the Cap'n Proto and JSON codecs of
// both sides: each takes the decoded request, makes the one service call and returns
// the result record or the method's failure text (the service's CoreError display text
// inside the method's own wording). Nothing here reads or writes an encoding.
//
// The context is borrowed and must outlive the awaiting of the call.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/registry/registry_records.hpp"
#include "core/runtime/dispatch/dispatch_side.hpp"
#include "core/runtime/dispatch/service_context.hpp"

namespace kyr::core::dispatch {

template <class T>
using CallTask = boost::asio::awaitable<CallResult<T>>;

// messagebus

// A reply as the request methods answer it.
struct BusReply {
  std::string topic;
  message_bus::SharedBytes payload;
  std::uint64_t ttl_ms = 0;
};

// "name@version/instance" (split at the first "@" before the first "/") names a module;
// any other text, the empty one included, names a service.
[[nodiscard]] MessageTarget parse_message_target(std::string_view text);

CallTask<void> bus_send(const ProcessServiceContext& ctx, std::string target, std::string topic, Bytes payload);
CallTask<BusReply> bus_request(const ProcessServiceContext& ctx, std::string target, std::string topic,
                               Bytes payload, std::uint64_t timeout_ms);

// eventbus

CallTask<void> event_publish(const ProcessServiceContext& ctx, DispatchSide side, std::string topic, Bytes payload);
// The new subscription's id, hyphenated lower case.
CallTask<std::string> event_subscribe(const ProcessServiceContext& ctx, std::string pattern);
CallTask<void> event_unsubscribe(const ProcessServiceContext& ctx, std::string subscription_id);

// blobstore

CallTask<std::string> blob_put(const ProcessServiceContext& ctx, std::string key, Bytes data);
CallTask<std::optional<services::BlobData>> blob_get(const ProcessServiceContext& ctx, std::string key);
CallTask<bool> blob_delete(const ProcessServiceContext& ctx, std::string key);
CallTask<bool> blob_exists(const ProcessServiceContext& ctx, std::string key);
CallTask<std::vector<std::string>> blob_list(const ProcessServiceContext& ctx, std::optional<std::string> prefix);

// assets

CallTask<Bytes> asset_read(const ProcessServiceContext& ctx, std::string path);
// Every refusal of the resolver reads as false.
[[nodiscard]] bool asset_exists(const ProcessServiceContext& ctx, std::string_view path);
[[nodiscard]] CallResult<std::vector<std::string>> asset_list(const ProcessServiceContext& ctx,
                                                              std::string_view directory);

// registry (the caller has checked that the context holds one)

inline constexpr std::string_view kNoRegistry = "ModuleRegistry not available";
CallTask<std::vector<std::string>> registry_list_modules(const ProcessServiceContext& ctx);
CallTask<std::optional<registry::ModuleMetadata>> registry_get_metadata(const ProcessServiceContext& ctx,
                                                                        std::string module_id);
CallTask<std::vector<std::string>> registry_find_providers(const ProcessServiceContext& ctx, std::string pattern);
CallTask<std::optional<registry::ModuleCapabilities>> registry_get_capabilities(const ProcessServiceContext& ctx,
                                                                                std::string module_id);

// logging, observability

// Level 0-4 TRACE..ERROR, anything above INFO.
[[nodiscard]] std::string_view log_level_name(std::uint8_t level);
// The module's text with line breaks and other control characters escaped, so that one
// call is one host log line.
[[nodiscard]] std::string escape_module_log_text(std::string_view text);
void log_write(const ProcessServiceContext& ctx, DispatchSide side, std::uint8_t level, std::string_view message);

inline constexpr std::string_view kMetricsCapability = "observability.metrics.record";
inline constexpr std::string_view kHealthCapability = "observability.health.register";
using MetricLabels = std::vector<std::pair<std::string, std::string>>;
CallResult<void> record_metric(const ProcessServiceContext& ctx, std::string name, std::uint8_t metric_type,
                               double value, MetricLabels labels);
// Status 0 keeps no message; 1 and 2 keep it (empty included); others are refused.
CallResult<void> health_report(const ProcessServiceContext& ctx, DispatchSide side, std::uint8_t status,
                               std::string message);

// localstore

CallTask<std::optional<Bytes>> local_get(const ProcessServiceContext& ctx, std::string key);
CallTask<void> local_set(const ProcessServiceContext& ctx, std::string key, Bytes value);
CallTask<bool> local_delete(const ProcessServiceContext& ctx, std::string key);
CallTask<bool> local_exists(const ProcessServiceContext& ctx, std::string key);
CallTask<std::vector<std::string>> local_list_keys(const ProcessServiceContext& ctx, std::string prefix);
CallTask<std::vector<services::LocalEntry>> local_scan(const ProcessServiceContext& ctx, std::string prefix);
CallTask<void> local_put_batch(const ProcessServiceContext& ctx, std::vector<services::LocalEntry> entries);
CallTask<std::uint64_t> local_delete_batch(const ProcessServiceContext& ctx, std::vector<std::string> keys);
CallTask<void> local_clear(const ProcessServiceContext& ctx);

inline constexpr std::string_view kBatchLengthMismatch = "keys and values arrays must have the same length";

// kvstore

// The refusal for a watch method without "storage.watch", or none.
[[nodiscard]] std::optional<std::string_view> watch_gate(const ProcessServiceContext& ctx, DispatchSide side,
                                                         std::string_view method);
CallTask<std::optional<Bytes>> kv_get(const ProcessServiceContext& ctx, std::string key);
CallTask<void> kv_set(const ProcessServiceContext& ctx, std::string key, Bytes value);
CallTask<void> kv_delete(const ProcessServiceContext& ctx, std::string key);
CallTask<bool> kv_exists(const ProcessServiceContext& ctx, std::string key);
// An empty prefix lists every key.
CallTask<std::vector<std::string>> kv_list_keys(const ProcessServiceContext& ctx, std::string prefix);
CallTask<std::vector<services::KvPair>> kv_scan(const ProcessServiceContext& ctx, std::string prefix);
CallTask<std::uint64_t> kv_batch_write(const ProcessServiceContext& ctx, std::vector<services::KvBatchOp> ops);
// A plain prefix watch, or with a non-empty target a grant-checked module watch; the new
// subscription's id.
CallTask<std::string> kv_watch(const ProcessServiceContext& ctx, std::string prefix,
                               std::optional<std::string> target);
CallTask<std::string> kv_watch_module(const ProcessServiceContext& ctx, std::string target, std::string prefix);
CallResult<bool> kv_unwatch(const ProcessServiceContext& ctx, std::string_view subscription_id);
CallTask<std::vector<services::KvChangeEvent>> kv_poll(const ProcessServiceContext& ctx,
                                                       std::string subscription_id);

}  // namespace kyr::core::dispatch
