@0xd41c7e2a9b35f061;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# Bundle traffic between nodes (mesh kinds 10 and 11): has and fetch requests and their
# replies. Field order is slot order: peers read these layouts by position.

struct BundleHasRequest {
  checksum @0 :Text;      # p0
}

struct BundleHasResponse {
  found @0 :Bool;         # bit 0
}

struct BundleFetchRequest {
  checksum @0 :Text;      # p0
}

struct BundleFetchResponse {
  found @0 :Bool;         # bit 0
  data @1 :Data;          # p0; read only when found
  message @2 :Text;       # p1
}
