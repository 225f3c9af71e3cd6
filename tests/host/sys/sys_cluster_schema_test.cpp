// The cluster, endpoint and schema topics.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "support/mesh_transport_stub.hpp"
#include "support/capnp_decode.hpp"
#include "sys_fixture.hpp"

namespace kyr::host::sys_cluster_schema_test {

using sys_test::Bytes;
using sys_test::Decoded;
using sys_test::request_of;
using sys_test::SysFixture;

// Registers the caller with the "*" grant, so these tests get past the capability check and see
// the handlers' own answers. The endpoint and schema suites below build on it.
class SysClusterTest : public SysFixture {
 protected:
  // The base SetUp has to run first, since add_module works on what it prepares. The caller
  // provides "svc.*", which later lets it register endpoints requiring "svc.orders" but not
  // "storage.persistent".
  void SetUp() override {
    SysFixture::SetUp();
    add_module(caller_id(), {"svc.*"}, {"*"});
  }
  // Turns a reply into Cap'n Proto text, so that one string comparison covers all its fields. A
  // failed result is recorded with its error text and gives an empty string; the payload is not
  // touched then, and the test goes on.
  std::string decoded(const sys::SysResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? test::capnp_decode("system_reply.capnp", "SystemReply", result->payload) : "";
  }
};

// Peers are plain strings, and the replies derive ids, addresses and roles from them. The test
// first uses a full set of peers with a leader and metrics, then takes each away to see the
// fallback values.
TEST_F(SysClusterTest, NodesLeaderAndStatusAsTheNodeSeesThem) {
  node_->peer_list = {"node-8@10.0.0.8:11753", "bare-peer", "node-9@"};
  // The leader id equals the whole first entry, which is what gives that node the leader role in
  // the list while the others, this node included, stay followers.
  node_->leader_id = "node-8@10.0.0.8:11753";
  // 7 comes back as the term and 42 as lastLogIndex.
  node_->raft = core::mesh::RaftMetricsView{7, 42};
  EXPECT_EQ(decoded(send("sys.cluster.nodes")),
            "(clusterNodes = (nodes = ["
            "(nodeId = \"node-7\", address = \"127.0.0.1:11753\", role = follower, state = 0, moduleCount = 1, "
            "lastSeen = 1700000000), "
            "(nodeId = \"node-8@10.0.0.8:11753\", address = \"10.0.0.8:11753\", role = leader, state = 0, "
            "moduleCount = 0, lastSeen = 1700000000), "
            "(nodeId = \"bare-peer\", address = \"unknown\", role = follower, state = 0, moduleCount = 0, "
            "lastSeen = 1700000000), "
            "(nodeId = \"node-9@\", address = \"\", role = follower, state = 0, moduleCount = 0, "
            "lastSeen = 1700000000)]))");
  // A leader id that names no known node has no address to give.
  EXPECT_EQ(decoded(send("sys.cluster.leader")),
            "(clusterLeader = (found = true, leader = (leaderId = \"node-8@10.0.0.8:11753\", "
            "address = \"unknown\", term = 7, timestamp = 1700000000)))");
  // The cluster size counts this node besides its peers: 3 entries + 1 = 4.
  EXPECT_EQ(decoded(send("sys.cluster.status")),
            "(clusterStatus = (status = (clusterSize = 4, leaderId = \"node-8@10.0.0.8:11753\", state = 0, term = 7, "
            "lastLogIndex = 42)))");

  // No leader yet, no Raft metrics: found false, empty leader, zeros.
  node_->leader_id = std::nullopt;
  // Without metrics the term and the last log index fall back to 0 in the status reply, and the
  // request still succeeds.
  node_->raft = std::nullopt;
  // With no peers left the size is 1, this node alone. It also matters for the last check below,
  // because each peer entry reads moduleCount = 0 on its own account.
  node_->peer_list.clear();
  // The leader struct is left out altogether here, whereas the status reply keeps its leaderId
  // field and leaves it empty.
  EXPECT_EQ(decoded(send("sys.cluster.leader")), "(clusterLeader = (found = false))");
  EXPECT_EQ(decoded(send("sys.cluster.status")),
            "(clusterStatus = (status = (clusterSize = 1, leaderId = \"\", state = 0, term = 0, lastLogIndex = 0)))");
  // A failing module count reads 0.
  registry_->fail_listing_with(core::CoreError::registry("down"));
  // The list now holds just this node, so the 0 found can only be its own count, which was 1 at
  // the top of the test. The registry error does not fail the request.
  EXPECT_NE(decoded(send("sys.cluster.nodes")).find("moduleCount = 0"), std::string::npos);
}

// A transport that knows where some peers listen.
class AddressBook final : public test::MeshTransportStub {
 public:
  // Takes the addresses by value and keeps them, so the test can pass a temporary map.
  explicit AddressBook(std::map<std::string, core::mesh::Endpoint> at) : at_(std::move(at)) {}
  // A node missing from the map gives nullopt, not an error; that is what sends the leader lookup
  // on to the seeds.
  boost::asio::awaitable<std::optional<core::mesh::Endpoint>> peer_address(std::string node) override {
    const auto it = at_.find(node);
    co_return it == at_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::map<std::string, core::mesh::Endpoint> at_;
};

// A follower names the leader's own address, from its transport first, then from the
// seed it was given; a provider is named with the node the registry places it on.
TEST_F(SysClusterTest, TheLeaderIsGivenWithItsAddressAndEachProviderWithItsNode) {
  const auto ip = boost::asio::ip::make_address("10.0.0.9");
  // node-9 is known to the transport with port 7001 and to the seeds with port 1. The differing
  // ports show in the reply which source was used.
  node_->node_transport = std::make_shared<AddressBook>(
      std::map<std::string, core::mesh::Endpoint>{{"node-9", core::mesh::Endpoint(ip, 7001)}});
  node_->peer_list = {"node-8@10.0.0.8:11753", "node-9@10.0.0.9:1"};
  // The 3 is the term expected in each leader reply below.
  node_->raft = core::mesh::RaftMetricsView{3, 5};
  const struct {
    std::string leader;
    std::string address;
  } cases[] = {
      {"node-9", "10.0.0.9:7001"},    // the transport's address wins over the seed's
      {"node-8", "10.0.0.8:11753"},   // only a seed
      {"node-7", "127.0.0.1:11753"},  // this node leads
      {"node-6", "unknown"},
  };
  for (const auto& c : cases) {
    node_->leader_id = c.leader;
    EXPECT_EQ(decoded(send("sys.cluster.leader")),
              "(clusterLeader = (found = true, leader = (leaderId = \"" + c.leader + "\", address = \"" + c.address +
                  "\", term = 3, timestamp = 1700000000)))");
  }

  // Both modules provide jobs.run, so the reply lists two providers, and their differing versions
  // and instances tell the entries apart.
  const core::ModuleId here{"jobs", "1.0.0", "a"};
  const core::ModuleId there{"jobs", "2.0.0", "b"};
  add_module(here, {"jobs.run"}, {});
  add_module(there, {"jobs.run"}, {});
  // The module named "there" is placed twice, and the first placement, node-9, is the one
  // reported. The entry flagged true is reported under this node's own id, node-7, whatever node
  // name it carries.
  registry_->provider_nodes_are(std::vector<core::registry::ProviderNode>{
      {there, "node-9", false}, {there, "node-8", false}, {here, "ignored", true}});
  const auto request = request_of<schema::RegistryProvidersRequest>([](auto r) { r.setService("jobs.run"); });
  const auto reply = decoded(send("sys.registry.providers", request));
  EXPECT_NE(reply.find("(moduleId = \"jobs@1.0.0/a\", nodeId = \"node-7\", health = healthy)"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("(moduleId = \"jobs@2.0.0/b\", nodeId = \"node-9\", health = healthy)"), std::string::npos)
      << reply;
}

// Adds an endpoint registry whose time is the fixture's mono_, so a test makes endpoints expire by
// moving that value instead of sleeping.
class SysEndpointTest : public SysClusterTest {
 protected:
  void SetUp() override {
    SysClusterTest::SetUp();
    // The lambda reads mono_ through the fixture on each call, so later changes to it are seen. It
    // holds a bare pointer to the fixture, so the registry must not be asked for the time after
    // the fixture is gone.
    endpoints_ = core::endpoints::InMemoryEndpointRegistry::create([this] { return mono_; });
    module_->with_endpoint_registry(endpoints_);
  }
  // Registers the pattern "orders.*" with the given required capability. The TTL travels as a flag
  // and a number, and an absent ttl leaves the flag unset.
  sys::SysResult register_endpoint(const std::string& capability, std::optional<std::uint64_t> ttl = std::nullopt,
                                   core::ModuleId sender = caller_id()) {
    return send("sys.endpoints.register", request_of<schema::EndpointRegisterRequest>([&](auto r) {
                  r.setTopicPattern("orders.*");
                  r.setRequiredCapability(capability);
                  if (ttl) {
                    r.setHasTtl(true);
                    r.setTtlSecs(*ttl);
                  } else {
                    r.setTtlSecs(99);  // ignored without the flag
                  }
                }),
                sender);
  }
  // Gives each listed endpoint as its id and remaining seconds, with 0 standing for one without a
  // TTL. Left at their defaults, the two filters narrow nothing. A refused request gives an empty
  // list, the same as no match.
  std::vector<std::pair<std::string, std::uint64_t>> list(const std::string& capability = "",
                                                          const std::string& owner = "") {
    auto r = send("sys.endpoints.list", request_of<schema::EndpointListRequest>([&](auto q) {
                    q.setCapability(capability);
                    q.setOwner(owner);
                  }));
    std::vector<std::pair<std::string, std::uint64_t>> out;
    if (!r) return out;
    Decoded d(r->payload);
    for (auto e : d.reply().getEndpointList().getEndpoints()) {
      out.emplace_back(e.getEndpointId().cStr(), e.getHasTtl() ? e.getTtlRemainingSecs() : 0);
    }
    return out;
  }
  std::shared_ptr<core::endpoints::InMemoryEndpointRegistry> endpoints_;
};

TEST_F(SysEndpointTest, RegisterListAndUnregister) {
  // Capturing starts before the first registration, because the counts below cover the whole test.
  core::log::ScopedLogCapture logs;
  auto first = register_endpoint("svc.orders", 60);
  ASSERT_TRUE(first) << first.error();
  const std::string id = Decoded(first->payload).reply().getEndpointRegister().getEndpointId().cStr();
  // An id is the owner's module name, ".endpoints." and 32 lowercase hex digits. The version and
  // the instance do not appear in it.
  EXPECT_TRUE(std::regex_match(id, std::regex("caller\\.endpoints\\.[0-9a-f]{32}"))) << id;
  // Registered without a TTL, so this is the one that remains when the clock passes the first
  // one's end.
  auto second = register_endpoint("svc.orders");
  ASSERT_TRUE(second);
  EXPECT_EQ(logs.sink().count("Dynamic endpoint registered"), 2U);

  // 60 s less 500 ms leaves 59.5 s, and the list reports whole seconds rounded down: 59.
  mono_ += std::chrono::milliseconds(500);
  auto listed = list();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), std::make_pair(id, std::uint64_t{59})), 1);
  EXPECT_EQ(list("svc.other").size(), 0U);
  EXPECT_EQ(list("", "caller@1.0.0/c1").size(), 2U);
  EXPECT_EQ(list("", "caller@1.0.0").size(), 0U);
  // The clock is now 60.5 s past the registration, beyond the first endpoint's 60 s, so the list
  // drops it and keeps the one without a TTL.
  mono_ += std::chrono::seconds(60);
  EXPECT_EQ(list().size(), 1U);

  // Refusals, as the requester reads them.
  EXPECT_EQ(register_endpoint("storage.persistent").error(),
            "Registration failed: Capability denied: Module caller@1.0.0/c1 does not provide capability "
            "'storage.persistent'. Cannot register endpoint requiring it.");
  // This module holds the "*" grant, so its refusal below comes from the ownership check and not
  // from a missing capability.
  const core::ModuleId other{"other", "1.0.0", "o"};
  add_module(other, {}, {"*"});
  auto foreign = send("sys.endpoints.unregister",
                      request_of<schema::EndpointUnregisterRequest>([&](auto r) { r.setEndpointId(id); }), other);
  EXPECT_EQ(foreign.error(), "Unregistration failed: Permission denied: Only the owning module can unregister an endpoint");
  // The owner may remove its expired endpoint; a second time it is gone.
  auto removed =
      send("sys.endpoints.unregister", request_of<schema::EndpointUnregisterRequest>([&](auto r) { r.setEndpointId(id); }));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(Decoded(removed->payload).reply().which(), schema::SystemReply::ENDPOINT_UNREGISTER);
  auto again =
      send("sys.endpoints.unregister", request_of<schema::EndpointUnregisterRequest>([&](auto r) { r.setEndpointId(id); }));
  EXPECT_EQ(again.error(), "Unregistration failed: Dynamic endpoint not found: " + id);
  // The foreign attempt and the repeated removal are logged as failures; the owner's successful
  // removal between them is not.
  EXPECT_EQ(logs.sink().count("Failed to unregister endpoint"), 2U);

  // Two bytes cannot hold a Cap'n Proto message. Just the prefix is compared, as the rest is the
  // parser's own text.
  EXPECT_TRUE(send("sys.endpoints.list", Bytes{1, 2}).error().starts_with(
      "Invalid request: Failed to parse Cap'n Proto message: "));
}

// The payload is malformed for each topic, so getting the registry message instead of a parse
// error shows that the registry is checked before the request is read.
TEST_F(SysEndpointTest, WithoutARegistryEveryTopicSaysSoFirst) {
  module_->endpoint_registry.reset();
  for (const auto* topic : {"sys.endpoints.register", "sys.endpoints.unregister", "sys.endpoints.list"}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(send(topic, Bytes{1, 2, 3}).error(), "Endpoint registry not configured");
  }
}

// Fills a schema registry by hand with one module's types and services, whose versions are picked
// so that comparing them as text would give wrong answers.
class SysSchemaTest : public SysClusterTest {
 protected:
  void SetUp() override {
    SysClusterTest::SetUp();
    registry_schemas_ = std::make_shared<SchemaRegistry>();
    module_->with_schema_registry(registry_schemas_);
    core::tarn::TypeDefinition::Struct order;
    order.fields["id"] = core::tarn::FieldDefinition{"string", "order id", 0};
    order.fields["qty"] = core::tarn::FieldDefinition{"u32", std::nullopt, 1};
    core::tarn::TypeDefinition::Enum status;
    // The ordinals 0 and 5 leave a gap, so a reply that numbered the values by position would show
    // 1 for "closed" and fail.
    status.values = {{"open", std::nullopt, 0}, {"closed", "done", 5}};
    add_type("orders", "1.2.0", "Order", order);
    add_type("orders", "1.2.0", "Status", status);
    // "1.2.0-beta" begins with "1.2.0", so a lookup by a loose prefix would mix this type into the
    // release's list.
    add_type("orders", "1.2.0-beta", "Draft", core::tarn::TypeDefinition::Union{});
    // Types have to be added before services: add_service looks up Order and Status of 1.2.0 and
    // throws if they are missing.
    add_service("orders.place", "1.9.0");
    add_service("orders.place", "1.10.0");
    add_service("orders.place", "2.0.0-rc.1");
    add_service("orders.cancel", "1.2.0");
  }
  // Stores the type under "module:version:name", for example "orders:1.2.0:Order". Adding the same
  // three again replaces the earlier type.
  void add_type(const std::string& module, const std::string& version, const std::string& name,
                core::tarn::TypeDefinition definition) {
    auto t = std::make_shared<TypeSchema>();
    t->definition = std::move(definition);
    t->type_name = name;
    t->module_name = module;
    t->module_version = version;
    t->schema = "@0x1;";
    registry_schemas_->types[module + ":" + version + ":" + name] = t;
  }
  // Appends the version to the service's list in call order, without sorting, so picking the
  // newest is left to the code under test. Whatever its version, a service shares the Order and
  // Status types of 1.2.0. The version text must parse as a semantic version.
  void add_service(const std::string& name, const std::string& version) {
    ServiceSchema s;
    s.service_name = name;
    s.module_name = "orders";
    s.module_version = version;
    s.description = "d";
    s.version = core::semver::Version::parse(version).value();
    s.input = registry_schemas_->types.at("orders:1.2.0:Order");
    s.output = registry_schemas_->types.at("orders:1.2.0:Status");
    registry_schemas_->services[name].push_back(std::move(s));
  }
  std::shared_ptr<SchemaRegistry> registry_schemas_;
};

TEST_F(SysSchemaTest, TypeTopics) {
  auto get = [&](const std::string& module, const std::string& version, const std::string& type) {
    return send("sys.schema.type.get", request_of<schema::SchemaTypeGetRequest>([&](auto r) {
                  r.setModuleName(module);
                  r.setVersion(version);
                  r.setTypeName(type);
                }));
  };
  EXPECT_EQ(decoded(get("orders", "1.2.0", "Order")),
            "(schemaTypeGet = (found = true, typeName = \"Order\", moduleName = \"orders\", version = \"1.2.0\", "
            "definition = (name = \"Order\", fields = [(name = \"id\", type = \"string\", description = \"order id\", "
            "ordinal = 0), (name = \"qty\", type = \"u32\", description = \"\", ordinal = 1)]), "
            "capnpSchema = \"@0x1;\"))");
  EXPECT_EQ(decoded(get("orders", "1.2.0", "Status")).find("values = [(name = \"open\", description = \"\", ordinal = 0), "
                                                           "(name = \"closed\", description = \"done\", ordinal = 5)]") !=
                std::string::npos,
            true);
  // A union has no form of its own in the reply: it appears as a definition with an empty field
  // list.
  EXPECT_NE(decoded(get("orders", "1.2.0-beta", "Draft")).find("definition = (name = \"Draft\", fields = [])"),
            std::string::npos);
  // Versions are matched as exact text here. Build metadata does not affect precedence in semantic
  // versioning, but "1.2.0+b1" still does not find "1.2.0".
  EXPECT_EQ(decoded(get("orders", "1.2.0+b1", "Order")),
            "(schemaTypeGet = (found = false, typeName = \"\", moduleName = \"\", version = \"\", capnpSchema = \"\"))");
  // An incomplete request is an error, unlike an unknown type, which is a normal reply with found
  // = false.
  EXPECT_EQ(get("orders", "1.2.0", "").error(), "Missing module_name, version, or type_name in request");
  EXPECT_TRUE(send("sys.schema.type.get", Bytes{9}).error().starts_with(
      "Invalid SchemaTypeGetRequest: Failed to parse Cap'n Proto message: "));

  auto list = [&](const std::string& version) {
    return decoded(send("sys.schema.type.list", request_of<schema::SchemaTypeListRequest>([&](auto r) {
                          r.setModuleName("orders");
                          r.setVersion(version);
                        })));
  };
  // The beta's types are not the release's.
  EXPECT_EQ(list("1.2.0"),
            "(schemaTypeList = (types = [(typeName = \"Order\", moduleName = \"orders\", version = \"1.2.0\"), "
            "(typeName = \"Status\", moduleName = \"orders\", version = \"1.2.0\")]))");
  // A version nobody registered gives an empty list, not an error.
  EXPECT_EQ(list("3.0.0"), "(schemaTypeList = (types = []))");

  // The single byte sent next would fail to parse, so the answer shows that the registry is
  // checked first.
  module_->schema_registry.reset();
  EXPECT_EQ(send("sys.schema.type.get", Bytes{9}).error(), "Schema registry not configured");
  EXPECT_EQ(send("sys.schema.service.list").error(), "Schema registry not configured");
}

TEST_F(SysSchemaTest, ServiceAndModuleTopics) {
  // Reduces a service lookup to the version it picked, or "not found", so the ranking rules below
  // read as plain pairs.
  auto service = [&](const std::string& name, const std::string& version) {
    auto r = send("sys.schema.service.get", request_of<schema::SchemaServiceGetRequest>([&](auto q) {
                    q.setServiceName(name);
                    q.setVersion(version);
                  }));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    Decoded d(r->payload);
    auto out = d.reply().getSchemaServiceGet();
    return out.getFound() ? std::string(out.getVersion().cStr()) : std::string("not found");
  };
  // A pre-release of 2.0.0 ranks above every 1.x; 1.10.0 above 1.9.0.
  EXPECT_EQ(service("orders.place", ""), "2.0.0-rc.1");
  EXPECT_EQ(service("orders.cancel", ""), "1.2.0");
  // Added newest first, the reverse of orders.place. Taking the last one added, or the greatest as
  // text, would both give 1.9.0 here.
  add_service("orders.track", "1.10.0");
  add_service("orders.track", "1.9.0");
  EXPECT_EQ(service("orders.track", ""), "1.10.0");
  EXPECT_EQ(service("orders.place", "1.9.0"), "1.9.0");
  EXPECT_EQ(service("orders.place", "1.10.0"), "1.10.0");
  // A given version must match in full; "1.9" is not completed to 1.9.0.
  EXPECT_EQ(service("orders.place", "1.9"), "not found");
  EXPECT_EQ(service("orders.place", "2.0.0-rc.1"), "2.0.0-rc.1");
  EXPECT_EQ(service("orders.nothing", ""), "not found");
  // A release ranks above its own pre-release, so 2.0.0 now replaces 2.0.0-rc.1 as the default.
  add_service("orders.place", "2.0.0");
  EXPECT_EQ(service("orders.place", ""), "2.0.0");
  const auto full = decoded(send("sys.schema.service.get", request_of<schema::SchemaServiceGetRequest>([](auto q) {
                                   q.setServiceName("orders.cancel");
                                 })));
  // The service reply carries the whole definitions of its input and output, not just their names:
  // the struct with its fields, the enum with its values.
  EXPECT_NE(full.find("input = (name = \"Order\", fields = ["), std::string::npos) << full;
  EXPECT_NE(full.find("output = (name = \"Status\", values = ["), std::string::npos) << full;

  auto module_get = [&](const std::string& name, const std::string& version) {
    return decoded(send("sys.schema.module.get", request_of<schema::SchemaModuleGetRequest>([&](auto q) {
                          q.setModuleName(name);
                          q.setVersion(version);
                        })));
  };
  // Without a version: the first service's version (services sorted by name).
  const auto whole = module_get("orders", "");
  // orders.cancel sorts before orders.place and orders.track, and its version is 1.2.0, so that is
  // the module version chosen although other services have higher ones.
  EXPECT_NE(whole.find("(schemaModuleGet = (found = true, moduleName = \"orders\", version = \"1.2.0\", types = "
                       "[(typeName = \"Order\""),
            std::string::npos)
      << whole;
  // An unknown module gets its requested name and version echoed back, whereas an unknown type
  // comes back with those fields empty.
  EXPECT_EQ(module_get("ghost", "4.0.0"),
            "(schemaModuleGet = (found = false, moduleName = \"ghost\", version = \"4.0.0\", types = [], services = []))");
  EXPECT_EQ(send("sys.schema.module.get", request_of<schema::SchemaModuleGetRequest>([](auto) {})).error(),
            "Missing module_name in request");

  auto r = send("sys.schema.service.list");
  ASSERT_TRUE(r);
  // Each version counts as an entry: four of orders.place, including the 2.0.0 added above, one of
  // orders.cancel and two of orders.track make 7.
  EXPECT_EQ(Decoded(r->payload).reply().getSchemaServiceList().getServices().size(), 7U);
}

}  // namespace kyr::host::sys_cluster_schema_test
