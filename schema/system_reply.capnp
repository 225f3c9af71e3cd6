@0xe29f6c01a8d3b457;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# The root of every system-module reply payload: one union, discriminant in the first
# 16 bits of data, the variant's struct in the one pointer. Fields are declared in the
# order that puts each at its agreed slot.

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

struct ClusterNodeInfo {
  nodeId @0 :Text;
  address @1 :Text;
  role @2 :NodeRole;
  state @3 :UInt16;
  moduleCount @4 :UInt32;
  lastSeen @5 :UInt64;
}

struct ClusterNodesResponse {
  nodes @0 :List(ClusterNodeInfo);
}

struct LeaderInfo {
  leaderId @0 :Text;
  address @1 :Text;
  term @2 :UInt64;
  timestamp @3 :UInt64;
}

struct ClusterLeaderResponse {
  found @0 :Bool;
  leader @1 :LeaderInfo;
}

struct ClusterStatus {
  clusterSize @0 :UInt32;
  leaderId @1 :Text;
  state @2 :UInt16;
  term @3 :UInt64;
  lastLogIndex @4 :UInt64;
}

struct ClusterStatusResponse {
  status @0 :ClusterStatus;
}

struct EndpointRegisterResponse {
  endpointId @0 :Text;
}

struct EndpointInfo {
  ttlRemainingSecs @0 :UInt64;
  hasTtl @1 :Bool;
  endpointId @2 :Text;
  owner @3 :Text;
  nodeId @4 :Text;
  topicPattern @5 :Text;
  requiredCapability @6 :Text;
  description @7 :Text;
}

struct EndpointListResponse {
  endpoints @0 :List(EndpointInfo);
}

struct TypeFieldInfo {
  name @0 :Text;
  type @1 :Text;
  description @2 :Text;
  ordinal @3 :UInt32;
}

struct EnumValueInfo {
  name @0 :Text;
  description @1 :Text;
  ordinal @2 :UInt32;
}

struct TypeDefinitionInfo {
  name @0 :Text;
  union {
    fields @1 :List(TypeFieldInfo);
    values @2 :List(EnumValueInfo);
  }
}

struct SchemaTypeGetResponse {
  found @0 :Bool;
  typeName @1 :Text;
  moduleName @2 :Text;
  version @3 :Text;
  definition @4 :TypeDefinitionInfo;
  capnpSchema @5 :Text;
}

struct TypeSummary {
  typeName @0 :Text;
  moduleName @1 :Text;
  version @2 :Text;
}

struct SchemaTypeListResponse {
  types @0 :List(TypeSummary);
}

struct ServiceSummary {
  serviceName @0 :Text;
  moduleName @1 :Text;
  version @2 :Text;
  description @3 :Text;
}

struct SchemaModuleGetResponse {
  found @0 :Bool;
  moduleName @1 :Text;
  version @2 :Text;
  types @3 :List(TypeSummary);
  services @4 :List(ServiceSummary);
}

struct SchemaServiceGetResponse {
  found @0 :Bool;
  serviceName @1 :Text;
  moduleName @2 :Text;
  version @3 :Text;
  description @4 :Text;
  input @5 :TypeDefinitionInfo;
  output @6 :TypeDefinitionInfo;
}

struct SchemaServiceListResponse {
  services @0 :List(ServiceSummary);
}

struct SystemReply {
  union {
    registryList @0 :RegistryListResponse;
    registryGet @1 :RegistryGetResponse;
    registryFind @2 :RegistryFindResponse;
    registryProviders @3 :RegistryProvidersResponse;
    healthList @4 :HealthListResponse;
    healthGet @5 :HealthGetResponse;
    clusterNodes @6 :ClusterNodesResponse;
    clusterLeader @7 :ClusterLeaderResponse;
    clusterStatus @8 :ClusterStatusResponse;
    configGet @9 :ConfigGetResponse;
    configList @10 :ConfigListResponse;
    selfInfo @11 :ModuleDetails;
    selfCapabilities @12 :SelfCapabilitiesResponse;
    selfNode @13 :SelfNodeResponse;
    error @14 :SysError;
    endpointRegister @15 :EndpointRegisterResponse;
    endpointUnregister @16 :Void;  # no data: the variant pointer stays null
    endpointList @17 :EndpointListResponse;
    schemaServiceGet @18 :SchemaServiceGetResponse;
    schemaServiceList @19 :SchemaServiceListResponse;
    schemaTypeGet @20 :SchemaTypeGetResponse;
    schemaTypeList @21 :SchemaTypeListResponse;
    schemaModuleGet @22 :SchemaModuleGetResponse;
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
