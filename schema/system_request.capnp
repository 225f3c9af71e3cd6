@0xbc8bd62b1f9f0ea5;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# Request payloads of the system module's topics. Each has its one text at pointer 0.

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
