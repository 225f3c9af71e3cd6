@0xb7e3c2a91f6d4e05;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema::mesh");
# Node-to-node requests and replies of the mesh transport. Peers read these layouts by
# position: field order is slot order, and the comments give each field's place (byte or
# bit of the data section, p = pointer index). The bundle kinds live in bundle_rpc.capnp.

# A bus message as it travels between nodes (2 words, 2 pointers).
struct ServiceMessage {
  level @0 :UInt8;          # byte 0
  timestampMs @1 :UInt64;   # byte 8; 0 = no time
  topic @2 :Text;           # p0
  payload @3 :Data;         # p1
}

# Kind 6 (1 word, 3 pointers).
struct ServiceRequest {
  timeoutMs @0 :UInt64;         # byte 0; always 30000, never read
  correlationId @1 :Text;       # p0
  service @2 :Text;             # p1
  message @3 :ServiceMessage;   # p2
}

struct ServiceReply {
  correlationId @0 :Text;       # p0
  result @1 :ServiceResult;     # p1
}

# Discriminant at byte 0, member at p0 (1 word, 1 pointer).
struct ServiceResult {
  union {
    none @0 :Void;
    reply @1 :ServiceMessage;
    stream @2 :ServiceStream;
    forward @3 :ServiceForward;
    deferred @4 :ServiceDeferred;
    error @5 :ServiceError;
  }
}

struct ServiceStream {
  messages @0 :List(ServiceMessage);  # p0
}

struct ServiceForward {
  message @0 :ServiceMessage;   # p0
  target @1 :MessageTarget;     # p1
}

struct ServiceDeferred {
  delayMs @0 :UInt64;           # byte 0
  token @1 :Text;               # p0
}

struct ServiceError {
  message @0 :Text;             # p0
}

# Discriminant at byte 0, text at p0 (1 word, 1 pointer).
struct MessageTarget {
  union {
    service @0 :Text;
    module @1 :Text;            # the module id's text form
    broadcast @2 :Text;
    reply @3 :Void;
    dynamicEndpoint @4 :Text;
  }
}

# Kind 5 (0 words, 4 pointers).
struct ForwardedRegistration {
  service @0 :Text;                 # p0
  targetNode @1 :Text;              # p1
  metadata @2 :ModuleMetadata;      # p2
  correlationId @3 :Text;           # p3
}

struct ForwardedRegistrationReply {
  success @0 :Bool;                 # bit 0
  error @1 :Text;                   # p0
  correlationId @2 :Text;           # p1
}

# The registry's module record (2 words, 11 pointers).
struct ModuleMetadata {
  name @0 :Text;                                    # p0
  version @1 :Text;                                 # p1
  runtimeType @2 :UInt8;                            # byte 0: 0 Wasm, 1 Native, 2 Process
  config @3 :ModuleConfig;                          # p2
  providesServices @4 :List(Text);                  # p3
  dependencies @5 :List(Text);                      # p4
  replicationFactor @6 :UInt32;                     # byte 4
  wasmPath @7 :Text;                                # p5; empty = absent
  placementConstraints @8 :List(PlacementConstraint); # p6
  platforms @9 :List(Text);                         # p7
  bundleChecksum @10 :Text;                         # p8; empty = absent
  hasBundleSize @11 :Bool;                          # bit 8
  bundleSize @12 :UInt64;                           # byte 8
  signingKeyFingerprint @13 :Text;                  # p9; empty = absent
  ext @14 :List(ExtEntry);                          # p10
}

struct ModuleConfig {
  settings @0 :List(ConfigEntry);     # p0
  sections @1 :List(ConfigSection);   # p1
}

struct ConfigEntry {
  key @0 :Text;
  value @1 :Text;
}

struct ConfigSection {
  name @0 :Text;
  entries @1 :List(ConfigEntry);
}

struct ExtEntry {
  key @0 :Text;
  value @1 :Data;
}

# Discriminant at byte 8, number at byte 0, list at p0 (2 words, 1 pointer).
struct PlacementConstraint {
  union {
    minMemory @0 :UInt64;
    minCpu @1 :UInt32;
    maxLatencyMs @2 :UInt64;
    nodeLabels @3 :List(Text);
    antiAffinity @4 :List(Text);      # module ids in their text form
    preferredNodes @5 :List(Text);
  }
}

# Kind 7 (0 words, 2 pointers).
struct EventPublication {
  correlationId @0 :Text;           # p0
  envelope @1 :EventEnvelope;       # p1
}

# The event bus's serialised event as the transport copies it (2 words, 12 pointers);
# pointers 9 to 11 are not carried.
struct EventEnvelope {
  text0 @0 :Text;       # p0
  data1 @1 :Data;       # p1
  text2 @2 :Text;       # p2
  word0 @3 :UInt64;     # byte 0
  text3 @4 :Text;       # p3
  byte8 @5 :UInt8;      # byte 8
  text4 @6 :Text;       # p4
  data5 @7 :Data;       # p5
  text6 @8 :Text;       # p6
  data7 @9 :Data;       # p7
  text8 @10 :Text;      # p8
  reserved9 @11 :Data;  # p9
  reserved10 @12 :Data; # p10
  reserved11 @13 :Data; # p11
}

struct EventPublicationReply {
  success @0 :Bool;             # bit 0
  correlationId @1 :Text;       # p0
  error @2 :Text;               # p1
}

# Kind 8 (0 words, 2 pointers).
struct RegistryQuery {
  moduleId @0 :Text;            # p0
  correlationId @1 :Text;       # p1
}

struct RegistryQueryReply {
  found @0 :Bool;               # bit 0
  result @1 :Text;              # p0
  error @2 :Text;               # p1
  correlationId @3 :Text;       # p2
}

# Kind 9 (0 words, 2 pointers).
struct RegistryWrite {
  payload @0 :Text;             # p0
  correlationId @1 :Text;       # p1
}

struct RegistryWriteReply {
  success @0 :Bool;             # bit 0
  error @1 :Text;               # p0
  correlationId @2 :Text;       # p1
}

# Kind 2 (4 words, 2 pointers).
struct AppendEntries {
  term @0 :UInt64;                  # byte 0
  leaderId @1 :Text;                # p0
  prevLogIndex @2 :UInt64;          # byte 8
  prevLogTerm @3 :UInt64;           # byte 16
  leaderCommit @4 :UInt64;          # byte 24
  entries @5 :List(MeshLogEntry);   # p1
}

# 3 words, 2 pointers.
struct MeshLogEntry {
  term @0 :UInt64;          # byte 0
  index @1 :UInt64;         # byte 8
  entryType @2 :UInt8;      # byte 16
  data @3 :Data;            # p0
  context @4 :Data;         # p1
}

struct AppendEntriesReply {
  term @0 :UInt64;          # byte 0
  success @1 :Bool;         # bit 64
  matchedIndex @2 :UInt64;  # byte 16
  rejected @3 :UInt64;      # byte 24
  lastLogIndex @4 :UInt64;  # byte 32
}

# Kind 3 (4 words, 1 pointer).
struct RequestVote {
  term @0 :UInt64;          # byte 0
  candidateId @1 :Text;     # p0
  lastLogIndex @2 :UInt64;  # byte 8
  lastLogTerm @3 :UInt64;   # byte 16
  lastLogLeader @4 :UInt64; # byte 24
  preVote @5 :Bool;         # bit 256
  disruptLeader @6 :Bool;   # bit 257
}

struct RequestVoteReply {
  term @0 :UInt64;          # byte 0
  voteGranted @1 :Bool;     # bit 64
  preVote @2 :UInt8;        # byte 9: 0 unknown, 1 true, 2 false
}

# Kind 4 (3 words, 2 pointers).
struct InstallSnapshot {
  term @0 :UInt64;              # byte 0
  leaderId @1 :Text;            # p0
  lastIncludedIndex @2 :UInt64; # byte 8
  lastIncludedTerm @3 :UInt64;  # byte 16
  data @4 :Data;                # p1
  confIndex @5 :UInt64;         # byte 24
  offset @6 :UInt64;            # byte 32
  totalLen @7 :UInt64;          # byte 40
  last @8 :Bool;                # bit 384
  servers @9 :List(RaftServer); # p2
}

struct RaftServer {
  id @0 :UInt64;            # byte 0
  address @1 :Text;         # p0
  role @2 :UInt8;           # byte 8
}

struct InstallSnapshotReply {
  term @0 :UInt64;          # byte 0
  success @1 :Bool;         # bit 64
  rejected @2 :UInt64;      # byte 16
  lastLogIndex @3 :UInt64;  # byte 24
}
