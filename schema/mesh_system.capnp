@0xbe7a68e240c3cecb;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema::mesh_system");
# Payloads of the node-to-node system messages (__cluster_join, __peer_update,
# __label_update). They carry no version: peers read these layouts by position, so field
# order is slot order (byte or bit of the data section, p = pointer index).

# __cluster_join (0 words, 2 pointers).
struct ClusterJoinRequest {
  nodeId @0 :Text;               # p0
  address @1 :Text;              # p1, "ip:port" or "[ipv6]:port"
}

# __cluster_join_response (1 word, 1 pointer).
struct ClusterJoinResponse {
  success @0 :Bool;              # bit 0
  message @1 :Text;              # p0
}

# __peer_update (1 word, 3 pointers).
struct PeerUpdate {
  raftId @0 :UInt64;             # byte 0
  nodeId @1 :Text;               # p0
  address @2 :Text;              # p1
  labels @3 :List(LabelEntry);   # p2, may be null
}

# __label_update (0 words, 2 pointers).
struct LabelUpdate {
  nodeId @0 :Text;               # p0
  labels @1 :List(LabelEntry);   # p1
}

# One label (0 words, 2 pointers).
struct LabelEntry {
  key @0 :Text;                  # p0
  value @1 :Text;                # p1
}
