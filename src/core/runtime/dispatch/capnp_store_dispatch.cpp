// localstore and kvstore in Cap'n Proto.
#include "core/runtime/dispatch/capnp_services.hpp"
#include "core/runtime/dispatch/service_ops.hpp"
#include "schema/dispatch_services.capnp.h"

namespace kyr::core::dispatch::capnp_services {
namespace {

namespace s = kyr::schema::dispatch;

// Holds owned copies of both parts, so the pair can still be moved into a store call after the
// Cap'n Proto reader it came from is gone.
struct KeyValue {
  std::string key;
  Bytes value;
};

// Works for any request struct with getKey and getValue; both stores use it for "set". The key is
// read first, so a request with both fields bad reports the key.
template <class S>
CallResult<KeyValue> decode_key_value(Payload payload, std::string_view struct_name) {
  // The lambda names its return type because its branches return std::unexpected and KeyValue,
  // from which no common type could be deduced.
  return decode<S>(payload, struct_name, [](typename S::Reader r) -> CallResult<KeyValue> {
    // Cap'n Proto getters can throw on a malformed pointer, so the getter is handed over as a
    // callable instead of being run in this function's own code.
    auto key = read_text("key", [&] { return r.getKey(); });
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = read_data("value", [&] { return r.getValue(); });
    if (!value) return std::unexpected(std::move(value.error()));
    return KeyValue{std::move(*key), std::move(*value)};
  });
}

// Element i of a list of keys: "Failed to get key {i}: {}", "Invalid UTF-8 in key {i}: {}".
template <class List>
CallResult<std::vector<std::string>> read_keys(List keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (unsigned i = 0; i < keys.size(); ++i) {
    // The index in the label counts from zero, so a bad third key is reported as "key 2". The
    // first bad key ends the read and the keys already copied are dropped.
    auto key = read_text(fmt::format("key {}", i), [&] { return keys[i]; });
    if (!key) return std::unexpected(std::move(key.error()));
    out.push_back(std::move(*key));
  }
  return out;
}

// Joins two parallel lists by position: keys [a, b] with values [1, 2] become (a, 1), (b, 2).
// Order and repeated keys are kept as sent. One bad element fails the whole request, so
// local_put_batch never receives part of a batch.
CallResult<std::vector<services::LocalEntry>> read_batch_put(s::LocalStoreBatchPutRequest::Reader r) {
  auto keys = read_field("keys", [&] { return r.getKeys(); });
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto values = read_field("values", [&] { return r.getValues(); });
  if (!values) return std::unexpected(std::move(values.error()));
  // Unequal lists would leave keys without a value or values without a key.
  if (keys->size() != values->size()) return std::unexpected(std::string(kBatchLengthMismatch));
  std::vector<services::LocalEntry> entries;
  entries.reserve(keys->size());
  // The length check above is what makes i a valid index into both lists.
  for (unsigned i = 0; i < keys->size(); ++i) {
    const auto label = fmt::format("key {}", i);
    auto key = read_text(label, [&] { return (*keys)[i]; });
    if (!key) return std::unexpected(std::move(key.error()));
    // Value i is read straight after key i, so errors surface in the order key 0, value 0, key 1,
    // value 1.
    auto value = read_data(fmt::format("value {}", i), [&] { return (*values)[i]; });
    if (!value) return std::unexpected(std::move(value.error()));
    entries.emplace_back(std::move(*key), std::move(*value));
  }
  return entries;
}

// An empty list is no error: the result is an empty vector, and local_delete_batch is still called
// with it.
CallResult<std::vector<std::string>> read_batch_delete(s::LocalStoreBatchDeleteRequest::Reader r) {
  auto keys = read_field("keys", [&] { return r.getKeys(); });
  if (!keys) return std::unexpected(std::move(keys.error()));
  return read_keys(*keys);
}

// Keeps the operations in the order sent, including several on one key. The `words` argument is
// the size of the whole payload in Cap'n Proto words and serves only the list check.
CallResult<std::vector<services::KvBatchOp>> read_batch_write(s::KvBatchWriteRequest::Reader r, std::size_t words) {
  auto ops = read_field("ops", [&] { return r.getOps(); });
  if (!ops) return std::unexpected(std::move(ops.error()));
  // The element count comes from the message itself, and a list of zero-sized structs can claim a
  // huge count in very few words. The check must therefore come before reserve() turns that count
  // into an allocation.
  if (auto refused = check_list_backing("ops", ops->size(), words)) return std::unexpected(std::move(*refused));
  std::vector<services::KvBatchOp> out;
  out.reserve(ops->size());
  for (const auto op : *ops) {
    // Unlike the put_batch reader, the labels here carry no index, so the error text does not tell
    // which operation was bad.
    auto key = read_text("key", [&] { return op.getKey(); });
    if (!key) return std::unexpected(std::move(key.error()));
    // A delete does not read the value field, so its content cannot fail the batch. The nullopt
    // marks the delete; a put of zero bytes holds a present but empty value, and the two must stay
    // distinct.
    if (op.getIsDelete()) {
      out.push_back({std::move(*key), std::nullopt});
      continue;
    }
    auto value = read_data("value", [&] { return op.getValue(); });
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

// Serves both watch and watch_module. The target is optional at this level because only
// watch_module insists on it, and kvstore makes that check.
struct WatchRequest {
  std::string prefix;
  std::optional<std::string> target;
};

CallResult<WatchRequest> read_watch(s::KvWatchRequest::Reader r) {
  WatchRequest out;
  auto prefix = read_text("prefix", [&] { return r.getPrefix(); });
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  out.prefix = std::move(*prefix);
  // getTarget() on an unset field would return the default text, which could not be told from a
  // target that was sent. With this test an unset field stays nullopt, while a target sent as
  // empty text becomes a present, empty string.
  if (r.hasTarget()) {
    auto target = read_text("target", [&] { return r.getTarget(); });
    if (!target) return std::unexpected(std::move(target.error()));
    out.target = std::move(*target);
  }
  return out;
}

// The answer of the localstore methods that have nothing to report. It is built as a message
// around a struct with no fields set, whereas set and delete of kvstore return no bytes at all.
Bytes empty_struct_answer() {
  return build_answer<s::LocalStoreEmptyResponse>([](s::LocalStoreEmptyResponse::Builder) {});
}

// The reverse of read_batch_put: (a, 1), (b, 2) go out as keys [a, b] and values [1, 2], and the
// reader pairs them again by index. Entries must offer size(), access by index, and pairs with
// first and second.
template <class S, class Entries>
Bytes pairs_answer(const Entries& entries) {
  return build_answer<S>([&](typename S::Builder b) {
    // A Cap'n Proto list cannot grow by appending, so both lists get their full length before the
    // loop fills them.
    auto keys = b.initKeys(entries.size());
    auto values = b.initValues(entries.size());
    for (unsigned i = 0; i < entries.size(); ++i) {
      keys.set(i, text_of(entries[i].first));
      values.set(i, data_of(entries[i].second));
    }
  });
}

// A missing key is a successful answer with found = false and the value left unset. A key stored
// with zero bytes gives found = true, so readers must look at found and not at the length of the
// value.
template <class S>
Bytes value_answer(const std::optional<Bytes>& value) {
  return build_answer<S>([&](typename S::Builder b) {
    b.setFound(value.has_value());
    if (value) b.setValue(data_of(*value));
  });
}

Bytes subscription_answer(const std::string& id) {
  return build_answer<s::KvWatchResponse>([&](s::KvWatchResponse::Builder b) { b.setSubscriptionId(text_of(id)); });
}

}  // namespace

// Declared ahead because kvstore calls it and its definition comes last. It stands outside the
// unnamed namespace, so declaration and definition must keep the same signature to be one
// function.
Bytes poll_answer(const std::string& subscription_id, const std::vector<services::KvChangeEvent>& events);

// Each branch decodes its request, awaits the store operation and encodes the answer, and the
// first error ends the call. The context, method and payload are only borrowed by the coroutine,
// so the caller must keep them alive until the task has finished. Method names are matched
// exactly, including case.
Task localstore(const ProcessServiceContext& ctx, std::string_view method, Payload payload) {
  if (method == "get") {
    auto key = decode_text<s::LocalStoreGetRequest>(payload, "LocalStoreGetRequest", "key",
                                                    [](auto r) { return r.getKey(); });
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto value = co_await local_get(ctx, std::move(*key));
    // There are two levels here: the outer result tells whether the call worked, the optional
    // inside it whether the key exists. Only the first is an error.
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return value_answer<s::LocalStoreGetResponse>(*value);
  }
  if (method == "set") {
    auto req = decode_key_value<s::LocalStoreSetRequest>(payload, "LocalStoreSetRequest");
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto set = co_await local_set(ctx, std::move(req->key), std::move(req->value));
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return empty_struct_answer();
  }
  if (method == "delete") {
    auto key = decode_text<s::LocalStoreDeleteRequest>(payload, "LocalStoreDeleteRequest", "key",
                                                       [](auto r) { return r.getKey(); });
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto deleted = co_await local_delete(ctx, std::move(*key));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // The flag from the store goes back to the caller here; the kvstore delete reports plain
    // success instead.
    co_return build_answer<s::LocalStoreDeleteResponse>(
        [&](s::LocalStoreDeleteResponse::Builder b) { b.setDeleted(*deleted); });
  }
  if (method == "exists") {
    auto key = decode_text<s::LocalStoreExistsRequest>(payload, "LocalStoreExistsRequest", "key",
                                                       [](auto r) { return r.getKey(); });
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto exists = co_await local_exists(ctx, std::move(*key));
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    co_return build_answer<s::LocalStoreExistsResponse>(
        [&](s::LocalStoreExistsResponse::Builder b) { b.setExists(*exists); });
  }
  if (method == "list_keys") {
    auto prefix = decode_text<s::LocalStoreListKeysRequest>(payload, "LocalStoreListKeysRequest", "prefix",
                                                            [](auto r) { return r.getPrefix(); });
    if (!prefix) co_return std::unexpected(std::move(prefix.error()));
    auto keys = co_await local_list_keys(ctx, std::move(*prefix));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    co_return build_answer<s::LocalStoreListKeysResponse>(
        [&](s::LocalStoreListKeysResponse::Builder b) { fill_texts(b.initKeys(keys->size()), *keys); });
  }
  if (method == "scan") {
    auto prefix = decode_text<s::LocalStoreScanRequest>(payload, "LocalStoreScanRequest", "prefix",
                                                        [](auto r) { return r.getPrefix(); });
    if (!prefix) co_return std::unexpected(std::move(prefix.error()));
    auto entries = co_await local_scan(ctx, std::move(*prefix));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    co_return pairs_answer<s::LocalStoreScanResponse>(*entries);
  }
  if (method == "put_batch") {
    // All pairs go to the store in one call, so whatever the batch guarantees is decided by
    // local_put_batch and not by a loop here.
    auto entries = decode<s::LocalStoreBatchPutRequest>(payload, "LocalStoreBatchPutRequest", read_batch_put);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    auto put = co_await local_put_batch(ctx, std::move(*entries));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return empty_struct_answer();
  }
  if (method == "delete_batch") {
    auto keys = decode<s::LocalStoreBatchDeleteRequest>(payload, "LocalStoreBatchDeleteRequest", read_batch_delete);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto count = co_await local_delete_batch(ctx, std::move(*keys));
    if (!count) co_return std::unexpected(std::move(count.error()));
    co_return build_answer<s::LocalStoreBatchDeleteResponse>([&](s::LocalStoreBatchDeleteResponse::Builder b) {
      // The answer carries the count in 32 bits; counts up to 4294967295 pass unchanged.
      b.setCount(static_cast<std::uint32_t>(*count));
    });
  }
  // The payload is not decoded for this method, so its bytes cannot make the call fail.
  if (method == "clear") {
    auto cleared = co_await local_clear(ctx);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return empty_struct_answer();
  }
  co_return std::unexpected(fmt::format("Unknown localstore method: {}", method));
}

// Follows the same decode, await and encode steps as localstore, with the same borrowed arguments.
// The side matters only to the watch gate; all later branches behave alike for both callers.
Task kvstore(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method, Payload payload) {
  // Runs before the payload is decoded, so a refused caller gets the refusal even when the request
  // is malformed. The text is copied into a std::string, the error type of the result.
  if (auto refused = watch_gate(ctx, side, method)) co_return std::unexpected(std::string(*refused));
  if (method == "get") {
    auto key = decode_text<s::KvGetRequest>(payload, "KvGetRequest", "key", [](auto r) { return r.getKey(); });
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto value = co_await kv_get(ctx, std::move(*key));
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return value_answer<s::KvGetResponse>(*value);
  }
  if (method == "set") {
    auto req = decode_key_value<s::KvSetRequest>(payload, "KvSetRequest");
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto set = co_await kv_set(ctx, std::move(req->key), std::move(req->value));
    if (!set) co_return std::unexpected(std::move(set.error()));
    // Success is an empty payload, not an encoded empty struct as in localstore. Callers must take
    // zero bytes as success and not try to decode them; delete below does the same.
    co_return Bytes{};
  }
  if (method == "delete") {
    auto key = decode_text<s::KvDeleteRequest>(payload, "KvDeleteRequest", "key", [](auto r) { return r.getKey(); });
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto deleted = co_await kv_delete(ctx, std::move(*key));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Bytes{};
  }
  if (method == "exists") {
    auto key = decode_text<s::KvExistsRequest>(payload, "KvExistsRequest", "key", [](auto r) { return r.getKey(); });
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto exists = co_await kv_exists(ctx, std::move(*key));
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    co_return build_answer<s::KvExistsResponse>([&](s::KvExistsResponse::Builder b) { b.setExists(*exists); });
  }
  if (method == "list_keys") {
    auto prefix = decode_text<s::KvListKeysRequest>(payload, "KvListKeysRequest", "prefix",
                                                    [](auto r) { return r.getPrefix(); });
    if (!prefix) co_return std::unexpected(std::move(prefix.error()));
    auto keys = co_await kv_list_keys(ctx, std::move(*prefix));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    co_return build_answer<s::KvListKeysResponse>(
        [&](s::KvListKeysResponse::Builder b) { fill_texts(b.initKeys(keys->size()), *keys); });
  }
  if (method == "scan") {
    auto prefix = decode_text<s::KvScanRequest>(payload, "KvScanRequest", "prefix",
                                                [](auto r) { return r.getPrefix(); });
    if (!prefix) co_return std::unexpected(std::move(prefix.error()));
    auto pairs = co_await kv_scan(ctx, std::move(*prefix));
    if (!pairs) co_return std::unexpected(std::move(pairs.error()));
    co_return pairs_answer<s::KvScanResponse>(*pairs);
  }
  if (method == "batch_write") {
    // The lambda adds the payload size, which a reader alone does not give. A word is 8 bytes, so
    // a payload of 80 bytes passes 10.
    auto ops = decode<s::KvBatchWriteRequest>(payload, "KvBatchWriteRequest", [&](s::KvBatchWriteRequest::Reader r) {
      return read_batch_write(r, payload.size() / sizeof(capnp::word));
    });
    if (!ops) co_return std::unexpected(std::move(ops.error()));
    auto count = co_await kv_batch_write(ctx, std::move(*ops));
    if (!count) co_return std::unexpected(std::move(count.error()));
    co_return build_answer<s::KvBatchWriteResponse>(
        [&](s::KvBatchWriteResponse::Builder b) { b.setCount(static_cast<std::uint32_t>(*count)); });
  }
  // Both methods share one request struct and one answer, and differ only in whether a target is
  // required.
  if (method == "watch" || method == "watch_module") {
    auto req = decode<s::KvWatchRequest>(payload, "KvWatchRequest", read_watch);
    if (!req) co_return std::unexpected(std::move(req.error()));
    if (method == "watch") {
      // The target is passed on as an optional, so a watch without one is a valid request.
      auto id = co_await kv_watch(ctx, std::move(req->prefix), std::move(req->target));
      if (!id) co_return std::unexpected(std::move(id.error()));
      co_return subscription_answer(*id);
    }
    // Must come before the call below, which dereferences the optional.
    if (!req->target) co_return std::unexpected(std::string("Missing 'target' field for watch_module"));
    // The target comes first here and the prefix second, the opposite of kv_watch. Both are
    // strings, so a swap would be easy to miss.
    auto id = co_await kv_watch_module(ctx, std::move(*req->target), std::move(req->prefix));
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return subscription_answer(*id);
  }
  if (method == "unwatch") {
    auto id = decode_text<s::KvUnwatchRequest>(payload, "KvUnwatchRequest", "subscriptionId",
                                               [](auto r) { return r.getSubscriptionId(); });
    if (!id) co_return std::unexpected(std::move(id.error()));
    // This call is not awaited: its result is ready on return, unlike the other store calls in
    // this function.
    auto removed = kv_unwatch(ctx, *id);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return build_answer<s::KvUnwatchResponse>([&](s::KvUnwatchResponse::Builder b) { b.setRemoved(*removed); });
  }
  if (method == "poll") {
    auto id = decode_text<s::KvPollWatchRequest>(payload, "KvPollWatchRequest", "subscriptionId",
                                                 [](auto r) { return r.getSubscriptionId(); });
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The id is not moved, because poll_answer needs it again to label the events.
    auto events = co_await kv_poll(ctx, *id);
    if (!events) co_return std::unexpected(std::move(events.error()));
    co_return poll_answer(*id, *events);
  }
  co_return std::unexpected(fmt::format("Unknown kvstore method: {}", method));
}

// Writes the events in the order given and repeats the subscription id in each, so an event can be
// read without its surrounding answer. No events give an empty list, not an error.
Bytes poll_answer(const std::string& subscription_id, const std::vector<services::KvChangeEvent>& events) {
  return build_answer<s::KvPollWatchResponse>([&](s::KvPollWatchResponse::Builder b) {
    auto list = b.initEvents(events.size());
    const auto id = text_of(subscription_id);
    for (unsigned i = 0; i < events.size(); ++i) {
      auto e = list[i];
      // Only Delete is singled out, and every other kind is written as 0. A change to "a" followed
      // by its deletion therefore gives operations 0 and 1.
      const bool deleted = events[i].kind == services::KvChangeEvent::Kind::Delete;
      e.setOperation(deleted ? 1 : 0);
      e.setSubscriptionId(id);
      e.setKey(text_of(events[i].key));
      // A delete carries a present, empty value.
      if (deleted) {
        // Allocating zero bytes sets the pointer, so hasValue() is true for the reader. Leaving
        // the field alone would make it absent.
        e.initValue(0);
      } else {
        e.setValue(data_of(events[i].value));
      }
    }
  });
}

}  // namespace kyr::core::dispatch::capnp_services
