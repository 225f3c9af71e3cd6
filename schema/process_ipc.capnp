@0xe1ab918f860f25d5;
# Envelopes between the host and a process module over its Unix socket, and the payloads
# they carry. Modules match these by position: field order is slot order and the padding
# fields keep the agreed section sizes. Padding is written as zero/null and never read.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema::process");

struct IpcEnvelope {
  messageType @0 :UInt16;
  requestId @1 :Text;
  moduleId @2 :Text;
  payload @3 :Data;
  timestampMs @4 :UInt64;
  timeoutMs @5 :UInt64;
  traceId @6 :Text;
}

struct HandlePayload {
  payload @0 :Data;
  reserved @1 :AnyPointer;
  topic @2 :Text;
  source @3 :Text;
}

# Also the layout of ServiceResponsePayload.
struct ResponsePayload {
  success @0 :Bool;
  data @1 :Data;
  error @2 :ErrorInfo;
  reserved @3 :UInt64;
}

struct ErrorInfo {
  code @0 :Text;
  message @1 :Text;
  reserved @2 :AnyPointer;
  reserved0 @3 :UInt64;
  reserved1 @4 :UInt64;
}

struct ServiceRequestPayload {
  serviceName @0 :Text;
  method @1 :Text;
  request @2 :Data;
}

struct KvChangeNotificationPayload {
  change @0 :UInt8;
  subscriptionId @1 :Text;
  key @2 :Text;
  value @3 :Data;
}

struct ConfigEntry {
  key @0 :Text;
  value @1 :Text;
}

struct InitConfig {
  entries @0 :List(ConfigEntry);
  reserved @1 :List(ConfigEntry);
}

struct HealthStatus {
  healthy @0 :Bool;
}
