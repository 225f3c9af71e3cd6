@0xe29f6c01a8d3b457;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# The root of every system-module reply payload: one union, discriminant in the first
# 16 bits of data, the variant's struct in the one pointer. Variants not yet built are
# placeholders that keep their numbers. Fields are declared in the order that puts each
# at its agreed slot.

using Docs = import "bundle_docs.capnp";

enum HealthState {
  healthy @0;
  degraded @1;
  unhealthy @2;
}

enum NodeRole {
  leader @0;
  follower @1;
}

enum ConfigSource {
  environment @0;
  unused1 @1;
  unused2 @2;
  hostConfig @3;
}

struct ModuleDetails {
  id @0 :Text;
  name @1 :Text;
  version @2 :Text;
  description @3 :Text;
  author @4 :Text;
  state @5 :UInt16;
  health @6 :HealthState;
  runtime @7 :UInt16;
  nodeId @8 :Text;
  createdAt @9 :UInt64;
  updatedAt @10 :UInt64;
  provides @11 :List(Text);
  requires @12 :List(Text);
  tags @13 :List(Text);
}

struct ModuleSummary {
  id @0 :Text;
  name @1 :Text;
  version @2 :Text;
  state @3 :UInt16;
  runtime @4 :UInt16;
  nodeId @5 :Text;
  provides @6 :List(Text);
  tags @7 :List(Text);
}

struct RegistryListResponse {
  modules @0 :List(ModuleSummary);
}

struct RegistryGetResponse {
  found @0 :Bool;
  module @1 :ModuleDetails;
}

struct RegistryFindResponse {
  modules @0 :List(ModuleSummary);
}

struct ProviderInfo {
  moduleId @0 :Text;
  nodeId @1 :Text;
  health @2 :HealthState;
}

struct RegistryProvidersResponse {
  providers @0 :List(ProviderInfo);
}

struct HealthInfo {
  moduleId @0 :Text;
  status @1 :HealthState;
  checkedAt @2 :UInt64;
  message @3 :Text;
}

struct HealthListResponse {
  modules @0 :List(HealthInfo);
}

struct HealthGetResponse {
  found @0 :Bool;
  health @1 :HealthInfo;
}

struct ConfigEntry {
  key @0 :Text;
  value @1 :Text;
  source @2 :ConfigSource;
  secret @3 :Bool;
}

struct ConfigGetResponse {
  found @0 :Bool;
  entry @1 :ConfigEntry;
}

struct ConfigListResponse {
  entries @0 :List(ConfigEntry);
}

struct SelfCapabilitiesResponse {
  provides @0 :List(Text);
  requires @1 :List(Text);
  granted @2 :List(Text);
  reserved @3 :List(Text);
}

struct SelfNodeResponse {
  nodeId @0 :Text;
  address @1 :Text;
  role @2 :NodeRole;
  nodeName @3 :Text;
}

struct ErrorDetail {
  field @0 :Text;
  message @1 :Text;
}

struct SysError {
  code @0 :UInt16;
  message @1 :Text;
  details @2 :List(ErrorDetail);
}

struct SystemReply {
  union {
    registryList @0 :RegistryListResponse;
    registryGet @1 :RegistryGetResponse;
    registryFind @2 :RegistryFindResponse;
    registryProviders @3 :RegistryProvidersResponse;
    healthList @4 :HealthListResponse;
    healthGet @5 :HealthGetResponse;
    placeholder6 @6 :Void;
    placeholder7 @7 :Void;
    placeholder8 @8 :Void;
    configGet @9 :ConfigGetResponse;
    configList @10 :ConfigListResponse;
    selfInfo @11 :ModuleDetails;
    selfCapabilities @12 :SelfCapabilitiesResponse;
    selfNode @13 :SelfNodeResponse;
    error @14 :SysError;
    placeholder15 @15 :Void;
    placeholder16 @16 :Void;
    placeholder17 @17 :Void;
    placeholder18 @18 :Void;
    placeholder19 @19 :Void;
    placeholder20 @20 :Void;
    placeholder21 @21 :Void;
    placeholder22 @22 :Void;
    moduleDocs @23 :Docs.SchemaModuleDocsResponse;
  }
}

# The reply of "truststore.validate_session": a root of its own.
struct SessionTokenResponse {
  valid @0 :Bool;
  userId @1 :Text;
  role @2 :Text;
  sessionId @3 :Text;
}
