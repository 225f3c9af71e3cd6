@0xe29f6c01a8d3b457;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# The root of every system-module reply payload: one union, discriminant in the first
# 16 bits of data, the variant's struct in the one pointer. Variants not yet built are
# placeholders that keep their numbers.

using Docs = import "bundle_docs.capnp";

struct SystemReply {
  union {
    placeholder0 @0 :Void;
    placeholder1 @1 :Void;
    placeholder2 @2 :Void;
    placeholder3 @3 :Void;
    placeholder4 @4 :Void;
    placeholder5 @5 :Void;
    placeholder6 @6 :Void;
    placeholder7 @7 :Void;
    placeholder8 @8 :Void;
    placeholder9 @9 :Void;
    placeholder10 @10 :Void;
    placeholder11 @11 :Void;
    placeholder12 @12 :Void;
    placeholder13 @13 :Void;
    placeholder14 @14 :Void;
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
