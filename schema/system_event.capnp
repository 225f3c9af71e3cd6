@0xc41b3e1f8a2d7e95;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");

# The envelope of the host's system events: seconds since the epoch, a kind tag and the
# kind's body. Kinds without a body here are reserved for other system events.

struct SystemEvent {
  seconds @0 :UInt64;
  kind :union {
    reserved0 @1 :Void;
    reserved1 @2 :Void;
    moduleUnloaded @3 :ModuleUnloadedEvent;
    reserved3 @4 :Void;
    reserved4 @5 :Void;
    reserved5 @6 :Void;
    reserved6 @7 :Void;
    reserved7 @8 :Void;
    endpointRegistered @9 :EndpointRegisteredEvent;
    endpointRemoved @10 :EndpointRemovedEvent;
  }
}

struct ModuleUnloadedEvent {
  reason @0 :UInt16;
  seconds @1 :UInt64;
  moduleId @2 :Text;
  nodeId @3 :Text;
}

struct EndpointRegisteredEvent {
  seconds @0 :UInt64;
  endpointId @1 :Text;
  owner @2 :Text;
  nodeId @3 :Text;
  topicPattern @4 :Text;
  requiredCapability @5 :Text;
}

struct EndpointRemovedEvent {
  seconds @0 :UInt64;
  endpointId @1 :Text;
  reason @2 :Text;
}
