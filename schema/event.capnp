@0xa3be29c8ab45198d;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# An event as modules, peers and the retry loop receive it. Field order is slot order;
# reserved pointers keep their places.

struct Event {
  timestampUs @0 :UInt64;
  deliveryGuarantee @1 :UInt8;
  topic @2 :Text;
  payload @3 :Data;
  source @4 :Text;
  correlationId @5 :Text;
  idempotencyKey @6 :Text;
  reserved5 @7 :Data;
  reserved6 @8 :Data;
  reserved7 @9 :Data;
  reserved8 @10 :Data;
  traceId @11 :Data;
  spanId @12 :Data;
  parentSpanId @13 :Data;
}
