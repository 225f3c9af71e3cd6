@0xcf82b6bc300c4655;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# What crosses between the host and an SDK native module. Field order is slot order;
# placeholders keep the places of slots the host writes but never reads.

enum SdkPriority {
  normal @0;
  low @1;
  critical @2;
  high @3;
}

struct SdkMessage {
  topic @0 :Text;
  payload @1 :Data;
  reserved2 @2 :Text;
  priority @3 :SdkPriority;
  timeoutMs @4 :UInt64;
}

struct SdkAttribute {
  key @0 :Text;
  value @1 :Text;
}

struct SdkSecurity {
  level @0 :UInt16;
  identity @1 :Text;
  authorization @2 :Text;
  scopes @3 :List(Text);
  forwardedFor @4 :Text;
}

struct SdkLease {
  holder @0 :Text;
  grantedMs @1 :UInt64;
  expiresMs @2 :UInt64;
}

struct SdkCallContext {
  contextId @0 :Text;
  moduleId @1 :Text;
  reserved2 @2 :UInt32;
  timestampMs @3 :UInt64;
  attributes @4 :List(SdkAttribute);
  security @5 :SdkSecurity;
  lease :union {
    none @6 :Void;
    some @7 :SdkLease;
  }
}

struct SdkError {
  code @0 :UInt16;
  message @1 :Text;
  details @2 :Text;
}

struct SdkForward {
  message @0 :SdkMessage;
  target @1 :Text;
}

struct SdkDeferred {
  delayMs @0 :UInt64;
  callbackToken @1 :Text;
}

struct SdkResponse {
  union {
    reply @0 :SdkMessage;
    error @1 :SdkError;
    stream @2 :List(SdkMessage);
    forward @3 :SdkForward;
    deferred @4 :SdkDeferred;
  }
}

struct SdkModuleLists {
  providedServices @0 :List(Text);
  requiredServices @1 :List(Text);
  reserved2 @2 :List(Text);  # always empty
}

struct SdkModuleMetadata {
  name @0 :Text;
  version @1 :Text;
  description @2 :Text;
  author @3 :Text;
  moduleKind @4 :UInt16;
  checkService @5 :Text;
  tags @6 :List(Text);
}

struct SdkModuleContext {
  moduleId @0 :Text;
  reserved1 @1 :AnyPointer;  # left null
  lists @2 :SdkModuleLists;
  metadata @3 :SdkModuleMetadata;
  reserved4 @4 :AnyPointer;  # left null
}

# Published on "kyr.module.loaded" after each native load.
struct ModuleLoadedEvent {
  kind @0 :UInt16;
  loadedAt @1 :UInt64;
  moduleId @2 :Text;
  nodeId @3 :Text;
}
