@0xb7e03a5c2d914f88;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kyr::schema");
# Module documentation: the request on "sys.schema.module.docs" and its reply.

struct SchemaModuleDocsRequest {
  moduleName @0 :Text;
  version @1 :Text;
  file @2 :Text;
}

struct SchemaModuleDocsResponse {
  found @0 :Bool;
  moduleName @1 :Text;
  # Always empty.
  version @2 :Text;
  files @3 :List(Text);
  content @4 :Text;
}
