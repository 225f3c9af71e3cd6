// blobstore, assets, logging and observability in Cap'n Proto.
#include "core/runtime/dispatch/capnp_services.hpp"
#include "core/runtime/dispatch/service_ops.hpp"
#include "schema/dispatch_services.capnp.h"

namespace kyr::core::dispatch::capnp_services {
namespace {

namespace s = kyr::schema::dispatch;

// The struct name does two jobs here: it picks the schema type to read and it appears in the
// failure text. Names other than the get and delete ones fall through to BlobStoreExistsRequest,
// so a new method that takes only a key needs its own branch above the last return.
CallResult<std::string> decode_key(Payload payload, std::string_view struct_name) {
  if (struct_name == "BlobStoreGetRequest") {
    return decode_text<s::BlobStoreGetRequest>(payload, struct_name, "key", [](auto r) { return r.getKey(); });
  }
  if (struct_name == "BlobStoreDeleteRequest") {
    return decode_text<s::BlobStoreDeleteRequest>(payload, struct_name, "key", [](auto r) { return r.getKey(); });
  }
  return decode_text<s::BlobStoreExistsRequest>(payload, struct_name, "key", [](auto r) { return r.getKey(); });
}

// Writes a one-flag answer for the response struct S. The setter is chosen at compile time: a
// builder with setExists uses it, and any other S must offer setDeleted or the call does not
// compile.
template <class S>
Bytes bool_answer(bool value) {
  return build_answer<S>([&](typename S::Builder b) {
    if constexpr (requires { b.setExists(value); }) {
      b.setExists(value);
    } else {
      b.setDeleted(value);
    }
  });
}

// Owns copies of the fields, because the message they are read from is a local of decode and is
// gone before blobstore reaches its co_await.
struct PutRequest {
  std::string key;
  Bytes data;
};

// Filled by read_metric, which lets only 0 or 1 through as metric_type.
struct MetricRequest {
  std::string name;
  std::uint8_t metric_type = 0;
  double value = 0;
  MetricLabels labels;
};

// Reads the fields in the order name, type, value, labels and stops at the first failure, so a
// request with several faults reports the earliest. The words argument is the size of the whole
// request in Cap'n Proto words and serves only to bound the label count.
CallResult<MetricRequest> read_metric(s::MetricsRecordRequest::Reader r, std::size_t words) {
  MetricRequest out;
  auto name = read_text("name", [&] { return r.getName(); });
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  out.metric_type = r.getMetricType();
  // A type of 2 ends here with "Unknown metric type: 2", before the labels are looked at.
  if (out.metric_type > 1) return std::unexpected(fmt::format("Unknown metric type: {}", out.metric_type));
  out.value = r.getValue();
  auto labels = read_field("labels", [&] { return r.getLabels(); });
  if (!labels) return std::unexpected(std::move(labels.error()));
  // Has to come before the reserve and the loop, which both trust the count the sender claims. A
  // request of 80 bytes has 10 words, so 10 labels pass and 11 are refused.
  if (auto refused = check_list_backing("labels", labels->size(), words)) return std::unexpected(std::move(*refused));
  out.labels.reserve(labels->size());
  // Labels keep their message order, and a repeated key is appended again rather than merged. One
  // unreadable label fails the whole metric.
  for (const auto label : *labels) {
    auto key = read_text("label key", [&] { return label.getKey(); });
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = read_text("label value", [&] { return label.getValue(); });
    if (!value) return std::unexpected(std::move(value.error()));
    out.labels.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

// Method names are matched exactly, and each request is decoded into owned values before the first
// co_await. An error from decoding or from the store is passed on unchanged as the answer's error
// text.
Task blobstore(const ProcessServiceContext& ctx, std::string_view method, Payload payload) {
  if (method == "put") {
    auto req = decode<s::BlobStorePutRequest>(payload, "BlobStorePutRequest",
                                              [](s::BlobStorePutRequest::Reader r) -> CallResult<PutRequest> {
                                                // The key is read first, so when both fields are
                                                // faulty the text names the key.
                                                auto key = read_text("key", [&] { return r.getKey(); });
                                                if (!key) return std::unexpected(std::move(key.error()));
                                                auto data = read_data("data", [&] { return r.getData(); });
                                                if (!data) return std::unexpected(std::move(data.error()));
                                                return PutRequest{std::move(*key), std::move(*data)};
                                              });
    if (!req) co_return std::unexpected(std::move(req.error()));
    // Both fields are moved into the call, so req must not be read after this line.
    auto checksum = co_await blob_put(ctx, std::move(req->key), std::move(req->data));
    if (!checksum) co_return std::unexpected(std::move(checksum.error()));
    co_return build_answer<s::BlobStorePutResponse>(
        [&](s::BlobStorePutResponse::Builder b) { b.setChecksum(text_of(*checksum)); });
  }
  if (method == "get") {
    auto key = decode_key(payload, "BlobStoreGetRequest");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto blob = co_await blob_get(ctx, std::move(*key));
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    co_return build_answer<s::BlobStoreGetResponse>([&](s::BlobStoreGetResponse::Builder b) {
      // The found flag is what separates a missing blob from an empty one; the size of the data
      // alone cannot.
      b.setFound(blob->has_value());
      // Three layers are opened here: *blob is the optional result, **blob the pointer in it and
      // ***blob the bytes. With no value, data stays unset and found is false; with a value but a
      // null pointer, found is true and data is written with length 0.
      if (*blob && **blob) b.setData(data_of(***blob));
      else if (*blob) b.initData(0);
    });
  }
  if (method == "delete") {
    auto key = decode_key(payload, "BlobStoreDeleteRequest");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto deleted = co_await blob_delete(ctx, std::move(*key));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // A false result is still a successful answer; error texts are kept for calls that failed.
    co_return bool_answer<s::BlobStoreDeleteResponse>(*deleted);
  }
  if (method == "exists") {
    auto key = decode_key(payload, "BlobStoreExistsRequest");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto exists = co_await blob_exists(ctx, std::move(*key));
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    co_return bool_answer<s::BlobStoreExistsResponse>(*exists);
  }
  if (method == "list") {
    auto prefix = decode_text<s::BlobStoreListRequest>(payload, "BlobStoreListRequest", "prefix",
                                                       [](auto r) { return r.getPrefix(); });
    if (!prefix) co_return std::unexpected(std::move(prefix.error()));
    std::optional<std::string> p;
    // An empty prefix is handed on as no prefix at all: "" leaves p unset, while "img/" is passed
    // as it stands.
    if (!prefix->empty()) p = std::move(*prefix);
    auto keys = co_await blob_list(ctx, std::move(p));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // A Cap'n Proto list gets its length when it is initialised and cannot grow, so the key count
    // is given first and fill_texts then sets each index. No keys gives a list of length 0.
    co_return build_answer<s::BlobStoreListResponse>(
        [&](s::BlobStoreListResponse::Builder b) { fill_texts(b.initKeys(keys->size()), *keys); });
  }
  co_return std::unexpected(fmt::format("Unknown blobstore method: {}", method));
}

// Only read suspends. The exists and list methods call plain functions that finish before the
// coroutine goes on, so they can lend their decoded path instead of moving it.
Task assets(const ProcessServiceContext& ctx, std::string_view method, Payload payload) {
  if (method == "read") {
    auto path = decode_text<s::AssetReadRequest>(payload, "AssetReadRequest", "path",
                                                 [](auto r) { return r.getPath(); });
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto data = co_await asset_read(ctx, std::move(*path));
    if (!data) co_return std::unexpected(std::move(data.error()));
    co_return build_answer<s::AssetReadResponse>([&](s::AssetReadResponse::Builder b) { b.setData(data_of(*data)); });
  }
  if (method == "exists") {
    auto path = decode_text<s::AssetExistsRequest>(payload, "AssetExistsRequest", "path",
                                                   [](auto r) { return r.getPath(); });
    if (!path) co_return std::unexpected(std::move(path.error()));
    // asset_exists gives a plain bool, so once the path is decoded this method has no error left
    // to report.
    co_return bool_answer<s::AssetExistsResponse>(asset_exists(ctx, *path));
  }
  if (method == "list") {
    auto directory = decode_text<s::AssetListRequest>(payload, "AssetListRequest", "directory",
                                                      [](auto r) { return r.getDirectory(); });
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    // An empty directory is passed on as an empty string, unlike the blobstore list, which turns
    // an empty prefix into none.
    auto entries = asset_list(ctx, *directory);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    co_return build_answer<s::AssetListResponse>(
        [&](s::AssetListResponse::Builder b) { fill_texts(b.initEntries(entries->size()), *entries); });
  }
  co_return std::unexpected(fmt::format("Unknown assets method: {}", method));
}

// An ordinary function, not a coroutine: the line has been handed to log_write by the time it
// returns. The method name is checked before the payload is decoded.
DispatchResult logging(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method,
                       Payload payload) {
  if (method != "write") return std::unexpected(fmt::format("Unknown logging method: {}", method));
  struct Line {
    std::uint8_t level;
    std::string message;
  };
  auto line = decode<s::LogRequest>(payload, "LogRequest", [](s::LogRequest::Reader r) -> CallResult<Line> {
    // A plain number is read without following a pointer, so unlike the message it needs no
    // failure handling.
    const auto level = r.getLevel();
    auto message = read_text("message", [&] { return r.getMessage(); });
    if (!message) return std::unexpected(std::move(message.error()));
    return Line{level, std::move(*message)};
  });
  if (!line) return std::unexpected(std::move(line.error()));
  log_write(ctx, side, line->level, line->message);
  // Success is zero bytes, not an encoded empty message, so the caller has nothing to parse.
  return Bytes{};
}

// Each method tests its own capability before decoding, so a caller without it gets the permission
// text even when its payload is malformed. Both methods answer success with zero bytes.
DispatchResult observability(const ProcessServiceContext& ctx, DispatchSide side, std::string_view method,
                             Payload payload) {
  if (method == "record_metric") {
    if (!ctx.has_capability(kMetricsCapability)) {
      return std::unexpected(fmt::format("Permission denied: {} capability required", kMetricsCapability));
    }
    auto req = decode<s::MetricsRecordRequest>(payload, "MetricsRecordRequest", [&](s::MetricsRecordRequest::Reader r) {
      // The division drops a trailing partial word, just as CapnpRequest::read does: 83 bytes
      // count as 10 words.
      return read_metric(r, payload.size() / sizeof(capnp::word));
    });
    if (!req) return std::unexpected(std::move(req.error()));
    auto recorded = record_metric(ctx, std::move(req->name), req->metric_type, req->value, std::move(req->labels));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return Bytes{};
  }
  if (method == "health_report") {
    if (!ctx.has_capability(kHealthCapability)) {
      return std::unexpected(fmt::format("Permission denied: {} capability required", kHealthCapability));
    }
    struct Report {
      std::uint8_t status;
      std::string message;
    };
    auto req = decode<s::HealthReportRequest>(payload, "HealthReportRequest",
                                              [](s::HealthReportRequest::Reader r) -> CallResult<Report> {
                                                // An unreadable message is taken as none.
                                                auto message = read_text("message", [&] { return r.getMessage(); });
                                                // read_text fails on a bad pointer and on invalid
                                                // UTF-8 alike; either way the message becomes "" and
                                                // the status still reaches health_report.
                                                return Report{r.getStatus(), message ? std::move(*message) : ""};
                                              });
    if (!req) return std::unexpected(std::move(req.error()));
    auto stored = health_report(ctx, side, req->status, std::move(req->message));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return Bytes{};
  }
  return std::unexpected(fmt::format("Unknown observability method: {}", method));
}

}  // namespace kyr::core::dispatch::capnp_services
