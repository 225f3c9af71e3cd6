@0x9501a6430bd07b49;
# Service calls of process and native modules: one request and one answer struct per
# method, shared by both sides. Modules match these by position, so ordinals follow slot
# order and a field never moves.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema::dispatch");

# messagebus

struct MessageBusSendRequest {
  target @0 :Text;
  topic @1 :Text;
  payload @2 :Data;
}

struct MessageBusRequestRequest {
  target @0 :Text;
  topic @1 :Text;
  payload @2 :Data;
  timeoutMs @3 :UInt64;
}

struct MessageBusRequestResponse {
  topic @0 :Text;
  payload @1 :Data;
  # The reply's own time limit in whole milliseconds; 0 when it has none.
  ttlMs @2 :UInt64;
}

# eventbus

struct EventBusPublishRequest {
  topic @0 :Text;
  payload @1 :Data;
}

struct EventBusSubscribeRequest {
  pattern @0 :Text;
}

struct EventBusSubscribeResponse {
  subscriptionId @0 :Text;
}

struct EventBusUnsubscribeRequest {
  subscriptionId @0 :Text;
}

# registry

struct RegistryFindProvidersRequest {
  pattern @0 :Text;
}

struct RegistryFindProvidersResponse {
  providers @0 :List(Text);
}

struct RegistryListModulesResponse {
  modules @0 :List(Text);
}

struct RegistryGetMetadataRequest {
  moduleId @0 :Text;
}

struct RegistryGetMetadataResponse {
  name @0 :Text;
  version @1 :Text;
  tags @2 :List(Text);
}

struct RegistryGetCapabilitiesRequest {
  moduleId @0 :Text;
}

struct RegistryGetCapabilitiesResponse {
  provides @0 :List(Text);
  requires @1 :List(Text);
}

# blobstore

struct BlobStorePutRequest {
  key @0 :Text;
  data @1 :Data;
}

struct BlobStorePutResponse {
  # What the blob store reports for the stored blob (the host's store: its checksum).
  checksum @0 :Text;
}

struct BlobStoreGetRequest {
  key @0 :Text;
}

struct BlobStoreGetResponse {
  found @0 :Bool;
  data @1 :Data;
}

struct BlobStoreDeleteRequest {
  key @0 :Text;
}

struct BlobStoreDeleteResponse {
  deleted @0 :Bool;
}

struct BlobStoreExistsRequest {
  key @0 :Text;
}

struct BlobStoreExistsResponse {
  exists @0 :Bool;
}

struct BlobStoreListRequest {
  prefix @0 :Text;
}

struct BlobStoreListResponse {
  keys @0 :List(Text);
}

# assets

struct AssetReadRequest {
  path @0 :Text;
}

struct AssetReadResponse {
  data @0 :Data;
}

struct AssetExistsRequest {
  path @0 :Text;
}

struct AssetExistsResponse {
  exists @0 :Bool;
}

struct AssetListRequest {
  directory @0 :Text;
}

struct AssetListResponse {
  entries @0 :List(Text);
}

# logging, observability

struct LogRequest {
  level @0 :UInt8;
  message @1 :Text;
}

struct MetricLabel {
  key @0 :Text;
  value @1 :Text;
}

struct MetricsRecordRequest {
  name @0 :Text;
  metricType @1 :UInt8;
  # Word 1: word 0 holds metricType.
  value @2 :Float64;
  labels @3 :List(MetricLabel);
}

struct HealthReportRequest {
  status @0 :UInt8;
  message @1 :Text;
}

# localstore

struct LocalStoreGetRequest {
  key @0 :Text;
}

struct LocalStoreGetResponse {
  found @0 :Bool;
  value @1 :Data;
}

struct LocalStoreSetRequest {
  key @0 :Text;
  value @1 :Data;
}

struct LocalStoreDeleteRequest {
  key @0 :Text;
}

struct LocalStoreDeleteResponse {
  deleted @0 :Bool;
}

struct LocalStoreExistsRequest {
  key @0 :Text;
}

struct LocalStoreExistsResponse {
  exists @0 :Bool;
}

struct LocalStoreListKeysRequest {
  prefix @0 :Text;
}

struct LocalStoreListKeysResponse {
  keys @0 :List(Text);
}

struct LocalStoreScanRequest {
  prefix @0 :Text;
}

struct LocalStoreScanResponse {
  keys @0 :List(Text);
  values @1 :List(Data);
}

struct LocalStoreBatchPutRequest {
  keys @0 :List(Text);
  values @1 :List(Data);
}

struct LocalStoreBatchDeleteRequest {
  keys @0 :List(Text);
}

struct LocalStoreBatchDeleteResponse {
  count @0 :UInt32;
}

# The answer of set, put_batch and clear: a real message with an empty root struct.
struct LocalStoreEmptyResponse {
}

# kvstore

struct KvGetRequest {
  key @0 :Text;
}

struct KvGetResponse {
  found @0 :Bool;
  value @1 :Data;
}

struct KvSetRequest {
  key @0 :Text;
  value @1 :Data;
}

struct KvDeleteRequest {
  key @0 :Text;
}

struct KvExistsRequest {
  key @0 :Text;
}

struct KvExistsResponse {
  exists @0 :Bool;
}

struct KvListKeysRequest {
  prefix @0 :Text;
}

struct KvListKeysResponse {
  keys @0 :List(Text);
}

struct KvScanRequest {
  prefix @0 :Text;
}

struct KvScanResponse {
  keys @0 :List(Text);
  values @1 :List(Data);
}

struct KvBatchWriteOp {
  isDelete @0 :Bool;
  key @1 :Text;
  value @2 :Data;
}

struct KvBatchWriteRequest {
  ops @0 :List(KvBatchWriteOp);
}

struct KvBatchWriteResponse {
  count @0 :UInt32;
}

struct KvWatchRequest {
  prefix @0 :Text;
  # Optional: absent when the struct has one pointer or this one is null.
  target @1 :Text;
}

struct KvWatchResponse {
  subscriptionId @0 :Text;
}

struct KvUnwatchRequest {
  subscriptionId @0 :Text;
}

struct KvUnwatchResponse {
  removed @0 :Bool;
}

struct KvPollWatchRequest {
  subscriptionId @0 :Text;
}

# One change seen by a watch subscription, in a poll answer and in a push to the module.
struct KvWatchEvent {
  # 0 set, 1 delete.
  operation @0 :UInt8;
  subscriptionId @1 :Text;
  key @2 :Text;
  # For a delete: present and empty.
  value @3 :Data;
}

struct KvPollWatchResponse {
  events @0 :List(KvWatchEvent);
}
