@0xbc8bd62b1f9f0ea5;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# Request payloads of the system module's topics, fields at their agreed slots.

struct HealthGetRequest {
  moduleId @0 :Text;
}

struct ConfigGetRequest {
  key @0 :Text;
}

struct ConfigListRequest {
  prefix @0 :Text;
}

struct RegistryGetRequest {
  moduleId @0 :Text;
}

struct RegistryFindRequest {
  tag @0 :Text;
}

struct RegistryProvidersRequest {
  service @0 :Text;
}

struct SessionTokenRequest {
  token @0 :Text;
}

struct EndpointRegisterRequest {
  ttlSecs @0 :UInt64;
  hasTtl @1 :Bool;
  topicPattern @2 :Text;
  requiredCapability @3 :Text;
  description @4 :Text;
}

struct EndpointUnregisterRequest {
  endpointId @0 :Text;
}

struct EndpointListRequest {
  capability @0 :Text;
  owner @1 :Text;
}

struct SchemaTypeGetRequest {
  moduleName @0 :Text;
  version @1 :Text;
  typeName @2 :Text;
}

struct SchemaTypeListRequest {
  moduleName @0 :Text;
  version @1 :Text;
}

struct SchemaModuleGetRequest {
  moduleName @0 :Text;
  version @1 :Text;
}

struct SchemaServiceGetRequest {
  serviceName @0 :Text;
  version @1 :Text;
}
