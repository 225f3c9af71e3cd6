@0xd41c7e2a9b35f061;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# Bundle traffic between nodes: has and fetch requests and their replies. Field order is
# slot order: peers read these layouts by position.

struct BundleHasRequest {
  checksum @0 :Text;
  requestId @1 :Text;
}

struct BundleHasResponse {
  found @0 :Bool;
}

struct BundleFetchRequest {
  checksum @0 :Text;
  requestId @1 :Text;
}

struct BundleFetchResponse {
  found @0 :Bool;
  data @1 :Data;
  checksum @2 :Text;
}

# The transport's reply when it could not handle a request.
struct TransportErrorReply {
  message @0 :Text;
  detail @1 :Text;
}
