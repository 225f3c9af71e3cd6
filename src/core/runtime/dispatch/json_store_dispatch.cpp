// localstore and kvstore in JSON.
#include <fmt/format.h>

#include "core/runtime/dispatch/json_codec.hpp"
#include "core/runtime/dispatch/json_dispatch.hpp"
#include "core/runtime/dispatch/service_ops.hpp"

namespace kyr::core::dispatch::json_services {
namespace {

// Pairs keys[i] with values[i]. The whole list is built before the caller stores anything, so an
// error here leaves the store unchanged. Two empty arrays pass and give an empty list.
CallResult<std::vector<services::LocalEntry>> batch_entries(const JsonParams& params) {
  const auto* keys = array_param(params, "keys");
  if (!keys) return std::unexpected(std::string("Missing 'keys' array"));
  const auto* values = array_param(params, "values");
  if (!values) return std::unexpected(std::string("Missing 'values' array"));
  // The loop below indexes values by the positions of keys, so equal lengths are what keeps that
  // access in range.
  if (keys->size() != values->size()) return std::unexpected(std::string(kBatchLengthMismatch));
  std::vector<services::LocalEntry> entries;
  entries.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const auto& key = (*keys)[i];
    if (!key.is_string()) return std::unexpected(std::string("Invalid key in array"));
    // A value that is not valid base64 text stores empty bytes rather than failing.
    Bytes value;
    // A value that is no string at all, such as null or 5, also leaves the bytes empty. Keys are
    // stricter: a key that is not a string fails the batch.
    if (const auto& v = (*values)[i]; v.is_string()) value = decode_base64(v.get_ref<const std::string&>()).value_or(Bytes{});
    entries.emplace_back(key.get<std::string>(), std::move(value));
  }
  return entries;
}

// Keeps the strings in order and drops everything else without an error: ["a", 1, "b"] becomes
// "a", "b". A count returned for a batch can therefore be lower than the length of the array sent.
std::vector<std::string> text_elements(const JsonParams& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    if (k.is_string()) out.push_back(k.get<std::string>());
  }
  return out;
}

// Splits pairs into two parallel arrays, the same shape put_batch reads: one pair of key "a" and
// bytes "hi" gives {"keys":["a"],"values":["aGk="]}. Both arrays must grow together, as position
// is the only link between a key and its value. A scan without hits gives two empty arrays.
template <class Pairs>
nlohmann::json pairs_result(const Pairs& pairs) {
  nlohmann::json keys = nlohmann::json::array();
  nlohmann::json values = nlohmann::json::array();
  for (const auto& [k, v] : pairs) {
    keys.push_back(k);
    values.push_back(encode_base64(v));
  }
  nlohmann::json out;
  out["keys"] = std::move(keys);
  out["values"] = std::move(values);
  return out;
}

// A default nlohmann value is null, so methods that add no member, such as set and clear, need
// this to answer {}.
nlohmann::json empty_object() { return nlohmann::json::object(); }

// Reads the ops in order into one list; the first bad op fails the whole request before
// kv_batch_write is called, so no earlier op has been applied by then.
CallResult<std::vector<services::KvBatchOp>> kv_ops(const JsonParams& params) {
  const auto* ops = array_param(params, "ops");
  if (!ops) return std::unexpected(std::string("Missing 'ops' array field"));
  std::vector<services::KvBatchOp> out;
  out.reserve(ops->size());
  for (const auto& op : *ops) {
    auto key = text_param(op, "key");
    if (!key) return std::unexpected(std::string("Missing 'key' in batch op"));
    const auto it = op.find("value");
    // A missing value and an explicit null mean the same: the op carries nullopt instead of bytes.
    // {"key":"a"} and {"key":"a","value":null} give equal ops.
    if (it == op.end() || it->is_null()) {
      out.push_back({std::move(*key), std::nullopt});
      continue;
    }
    auto value = decode_base64_param(op, "value");
    // Unlike put_batch of localstore, a value that cannot be decoded is an error here and is not
    // replaced by empty bytes.
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

}  // namespace

// The request is parsed before the method name is looked at, so malformed JSON is reported even
// for an unknown method. Each branch hands owned strings to the shared operation, passes its error
// text on unchanged, and otherwise serializes its answer.
Task localstore(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  nlohmann::json out = empty_object();
  // These four share the check for a key; the inner chain ends in a plain else for exists, so a
  // name added to this condition needs its own branch before that else.
  if (method == "get" || method == "set" || method == "delete" || method == "exists") {
    auto key = text_param(*params, "key");
    if (!key) co_return missing_field("key");
    if (method == "get") {
      auto value = co_await local_get(ctx, std::move(*key));
      if (!value) co_return std::unexpected(std::move(value.error()));
      // A missing key is a success with found false and value null. A key stored with no bytes has
      // found true and value "", so the two stay distinct.
      out["found"] = value->has_value();
      out["value"] = nullptr;
      if (*value) out["value"] = encode_base64(**value);
    } else if (method == "set") {
      // The value is decoded before the store is touched, so a bad value leaves the old one in
      // place.
      auto value = decode_base64_param(*params, "value");
      if (!value) co_return std::unexpected(std::move(value.error()));
      auto set = co_await local_set(ctx, std::move(*key), std::move(*value));
      if (!set) co_return std::unexpected(std::move(set.error()));
    } else if (method == "delete") {
      auto deleted = co_await local_delete(ctx, std::move(*key));
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
      out["deleted"] = *deleted;
    } else {
      auto exists = co_await local_exists(ctx, std::move(*key));
      if (!exists) co_return std::unexpected(std::move(exists.error()));
      out["exists"] = *exists;
    }
    co_return json_result_bytes(out);
  }
  if (method == "list_keys") {
    // The prefix is optional; without one the operation gets an empty string.
    auto prefix = text_param(*params, "prefix").value_or("");
    auto keys = co_await local_list_keys(ctx, std::move(prefix));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    out["keys"] = std::move(*keys);
    co_return json_result_bytes(out);
  }
  if (method == "scan") {
    auto prefix = text_param(*params, "prefix").value_or("");
    auto entries = co_await local_scan(ctx, std::move(prefix));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    co_return json_result_bytes(pairs_result(*entries));
  }
  if (method == "clear") {
    auto cleared = co_await local_clear(ctx);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return json_result_bytes(out);
  }
  if (method == "put_batch") {
    auto entries = batch_entries(*params);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    auto put = co_await local_put_batch(ctx, std::move(*entries));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return json_result_bytes(out);
  }
  if (method == "delete_batch") {
    const auto* keys = array_param(*params, "keys");
    if (!keys) co_return std::unexpected(std::string("Missing 'keys' array"));
    // Elements that are not strings are left out here, so they neither fail the call nor reach the
    // store.
    auto texts = text_elements(*keys);
    auto count = co_await local_delete_batch(ctx, std::move(texts));
    if (!count) co_return std::unexpected(std::move(count.error()));
    // The number comes from the store and is not the length of the request's array.
    out["count"] = *count;
    co_return json_result_bytes(out);
  }
  co_return std::unexpected(fmt::format("Unknown localstore method: {}", method));
}

// Checks run in a fixed order: request syntax, method name, watch capability, then the fields. A
// module without the capability that calls poll with no subscriptionId is thus told about the
// capability, not about the field.
Task kvstore(const ProcessServiceContext& ctx, std::string_view method, Payload request) {
  auto params = parse_json_params(request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  static constexpr std::string_view kMethods[] = {"get",   "set",         "delete",       "exists",
                                                  "list_keys", "scan",    "batch_write",  "watch",
                                                  "watch_module", "unwatch", "poll"};
  // This list guards the end of the function, where whatever no branch has taken is treated as
  // poll. A name added to the list without a branch of its own would run as a poll.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) {
    co_return std::unexpected(fmt::format("Unknown kvstore method: {}", method));
  }
  // Only the watch methods can be refused here; for the others the gate returns nothing.
  if (auto refused = watch_gate(ctx, DispatchSide::Native, method)) co_return std::unexpected(std::string(*refused));
  nlohmann::json out = empty_object();
  if (method == "get" || method == "set" || method == "delete" || method == "exists") {
    auto key = text_param(*params, "key");
    if (!key) co_return missing_field("key");
    if (method == "get") {
      auto value = co_await kv_get(ctx, std::move(*key));
      if (!value) co_return std::unexpected(std::move(value.error()));
      // There is no found member as in localstore: null alone says that the key is missing, and a
      // key with no bytes gives "".
      out["value"] = nullptr;
      if (*value) out["value"] = encode_base64(**value);
    } else if (method == "set") {
      auto value = decode_base64_param(*params, "value");
      if (!value) co_return std::unexpected(std::move(value.error()));
      auto set = co_await kv_set(ctx, std::move(*key), std::move(*value));
      if (!set) co_return std::unexpected(std::move(set.error()));
    } else if (method == "delete") {
      // The answer is {} whether or not the key existed, as kv_delete returns no such flag.
      auto deleted = co_await kv_delete(ctx, std::move(*key));
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    } else {
      auto exists = co_await kv_exists(ctx, std::move(*key));
      if (!exists) co_return std::unexpected(std::move(exists.error()));
      out["exists"] = *exists;
    }
    co_return json_result_bytes(out);
  }
  if (method == "list_keys") {
    auto prefix = text_param(*params, "prefix").value_or("");
    auto keys = co_await kv_list_keys(ctx, std::move(prefix));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    out["keys"] = std::move(*keys);
    co_return json_result_bytes(out);
  }
  if (method == "scan") {
    auto prefix = text_param(*params, "prefix").value_or("");
    auto pairs = co_await kv_scan(ctx, std::move(prefix));
    if (!pairs) co_return std::unexpected(std::move(pairs.error()));
    co_return json_result_bytes(pairs_result(*pairs));
  }
  if (method == "batch_write") {
    auto ops = kv_ops(*params);
    if (!ops) co_return std::unexpected(std::move(ops.error()));
    auto count = co_await kv_batch_write(ctx, std::move(*ops));
    if (!count) co_return std::unexpected(std::move(count.error()));
    out["count"] = *count;
    co_return json_result_bytes(out);
  }
  if (method == "watch" || method == "watch_module") {
    // Starts as a success holding an empty string; both branches below overwrite it or return, so
    // the shared check after them sees the real outcome.
    CallResult<std::string> id;
    if (method == "watch") {
      // This form makes no module watch; a target member is ignored.
      auto prefix = text_param(*params, "prefix").value_or("");
      id = co_await kv_watch(ctx, std::move(prefix), std::nullopt);
    } else {
      auto target = text_param(*params, "target");
      // Here the target is required, while a missing prefix becomes the empty string.
      if (!target) co_return missing_field("target");
      auto prefix = text_param(*params, "prefix").value_or("");
      id = co_await kv_watch_module(ctx, std::move(*target), std::move(prefix));
    }
    if (!id) co_return std::unexpected(std::move(id.error()));
    out["subscriptionId"] = std::move(*id);
    co_return json_result_bytes(out);
  }
  // Only unwatch and poll get this far, and both need the id that a watch call returned as
  // subscriptionId.
  auto id = text_param(*params, "subscriptionId");
  if (!id) co_return missing_field("subscriptionId");
  if (method == "unwatch") {
    // Not awaited: removal is a plain call, so the id can be passed as a view of the local string.
    auto removed = kv_unwatch(ctx, *id);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    out["removed"] = *removed;
    co_return json_result_bytes(out);
  }
  // The remaining method is poll. Its events keep the order in which the manager returned them.
  auto events = co_await kv_poll(ctx, std::move(*id));
  if (!events) co_return std::unexpected(std::move(events.error()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *events) {
    nlohmann::json item;
    item["key"] = e.key;
    // Only a set event has a value member. For a delete the member is absent, not null, so readers
    // should look at operation first.
    if (e.kind == services::KvChangeEvent::Kind::Set) {
      item["operation"] = "set";
      item["value"] = encode_base64(e.value);
    } else {
      item["operation"] = "delete";
    }
    list.push_back(std::move(item));
  }
  // A poll with nothing waiting answers an empty events array, not an error.
  out["events"] = std::move(list);
  co_return json_result_bytes(out);
}

}  // namespace kyr::core::dispatch::json_services
