// Where every field of the system replies lies (read back from the schema compiler's
// own layout listing), and each reply struct as the reference decoder reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>

#include "core/rbac/session_token.hpp"
#include "support/capnp_decode.hpp"
#include "support/test_paths.hpp"
#include "sys_fixture.hpp"

namespace kyr::host::sys_slots_test {

using sys_test::SysFixture;

// The schema compiler's listing of a file, each field annotated with its slot.
std::string compiled_listing(const std::string& file) {
  // The file name is relative to the schema directory. With `-ocapnp` the compiler prints the
  // schema back as text, adding each field's position as a trailing comment, and that is what the
  // patterns below read.
  const auto command = "cd " + std::string(test::source_dir()) + "/schema && capnp compile -ocapnp " + file;
  std::string out;
  // If the pipe cannot be opened, or the compiler prints nothing to standard output, the result is
  // empty. Callers must check for that, as the exit status is not kept.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// "Struct.field" -> "ptr[0]" / "bits[0, 16)".
std::map<std::string, std::string> compiled_slots(const std::string& file) {
  // Turns the listing into a lookup table in one pass over its lines. A struct line sets the
  // current name and a field line adds one entry under it; all other lines are passed over. A line
  // such as `name @1 :Text;  # ptr[1]` inside `ModuleSummary` becomes `ModuleSummary.name` with
  // the value `ptr[1]`.
  const auto out = compiled_listing(file);
  std::map<std::string, std::string> slots;
  // Holds the struct line seen last, so a field is filed under the nearest struct line above it,
  // not by counting braces.
  std::string current;
  const std::regex struct_line(R"(^\s*struct (\w+) @0x)");
  // Searched, not matched in full, so text after the slot is ignored. That lets union members
  // through, whose comment goes on with a union tag after the position.
  const std::regex field_line(R"(^\s*(\w+) @\d+ :[^;]+;\s+# (ptr\[\d+\]|bits\[\d+, \d+\)))");
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    // A last line without a newline still counts: `end` becomes the size, and `start` then moves
    // past it and ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, struct_line)) current = m[1];
    else if (std::regex_search(line, m, field_line)) slots[current + "." + std::string(m[1])] = m[2];
    start = end + 1;
  }
  return slots;
}

// Pins the wire layout. A reader finds a field by its slot and not by its name, so a moved slot
// would make peers built on the earlier layout read wrong data without any error. The check runs
// one way: each listed field must exist at its slot, while a field that is new in the schema and
// not listed here goes unnoticed.
TEST(SysReplySlots, EveryFieldSitsAtItsAgreedSlot) {
  const auto slots = compiled_slots("system_reply.capnp");
  // Stops here when the compiler gave no output, so a missing tool is not reported as a missing
  // field.
  ASSERT_FALSE(slots.empty()) << "capnp compile gave nothing";
  // `ptr[n]` is the index in a struct's pointer section and `bits[a, b)` a half-open bit range in
  // its data section. Values lie on multiples of their own size: in `ModuleDetails` three 16-bit
  // values fill bits 0 to 48, and the 64-bit `createdAt` starts at 64, leaving 48 to 64 unused.
  // Two fields may share a slot only as members of a union, as `TypeDefinitionInfo.fields` and
  // `values` do at `ptr[1]`.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"ModuleDetails.id", "ptr[0]"},           {"ModuleDetails.name", "ptr[1]"},
      {"ModuleDetails.version", "ptr[2]"},      {"ModuleDetails.description", "ptr[3]"},
      {"ModuleDetails.author", "ptr[4]"},       {"ModuleDetails.state", "bits[0, 16)"},
      {"ModuleDetails.health", "bits[16, 32)"}, {"ModuleDetails.runtime", "bits[32, 48)"},
      {"ModuleDetails.nodeId", "ptr[5]"},       {"ModuleDetails.createdAt", "bits[64, 128)"},
      {"ModuleDetails.updatedAt", "bits[128, 192)"}, {"ModuleDetails.provides", "ptr[6]"},
      {"ModuleDetails.requires", "ptr[7]"},     {"ModuleDetails.tags", "ptr[8]"},
      {"ModuleSummary.id", "ptr[0]"},           {"ModuleSummary.name", "ptr[1]"},
      {"ModuleSummary.version", "ptr[2]"},      {"ModuleSummary.state", "bits[0, 16)"},
      {"ModuleSummary.runtime", "bits[16, 32)"}, {"ModuleSummary.nodeId", "ptr[3]"},
      {"ModuleSummary.provides", "ptr[4]"},     {"ModuleSummary.tags", "ptr[5]"},
      {"RegistryListResponse.modules", "ptr[0]"}, {"RegistryFindResponse.modules", "ptr[0]"},
      {"RegistryGetResponse.found", "bits[0, 1)"}, {"RegistryGetResponse.module", "ptr[0]"},
      {"ProviderInfo.moduleId", "ptr[0]"},      {"ProviderInfo.nodeId", "ptr[1]"},
      {"ProviderInfo.health", "bits[0, 16)"},   {"RegistryProvidersResponse.providers", "ptr[0]"},
      {"HealthInfo.moduleId", "ptr[0]"},        {"HealthInfo.status", "bits[0, 16)"},
      {"HealthInfo.checkedAt", "bits[64, 128)"}, {"HealthInfo.message", "ptr[1]"},
      {"HealthGetResponse.found", "bits[0, 1)"}, {"HealthGetResponse.health", "ptr[0]"},
      {"HealthListResponse.modules", "ptr[0]"},
      {"ConfigEntry.key", "ptr[0]"},            {"ConfigEntry.value", "ptr[1]"},
      {"ConfigEntry.source", "bits[0, 16)"},    {"ConfigEntry.secret", "bits[16, 17)"},
      {"ConfigGetResponse.found", "bits[0, 1)"}, {"ConfigGetResponse.entry", "ptr[0]"},
      {"ConfigListResponse.entries", "ptr[0]"},
      {"SelfCapabilitiesResponse.provides", "ptr[0]"}, {"SelfCapabilitiesResponse.requires", "ptr[1]"},
      {"SelfCapabilitiesResponse.granted", "ptr[2]"},  {"SelfCapabilitiesResponse.reserved", "ptr[3]"},
      {"SelfNodeResponse.nodeId", "ptr[0]"},    {"SelfNodeResponse.address", "ptr[1]"},
      {"SelfNodeResponse.role", "bits[0, 16)"}, {"SelfNodeResponse.nodeName", "ptr[2]"},
      {"SysError.code", "bits[0, 16)"},         {"SysError.message", "ptr[0]"},
      {"SysError.details", "ptr[1]"},           {"ErrorDetail.field", "ptr[0]"},
      {"ErrorDetail.message", "ptr[1]"},
      {"SessionTokenResponse.valid", "bits[0, 1)"}, {"SessionTokenResponse.userId", "ptr[0]"},
      {"SessionTokenResponse.role", "ptr[1]"},  {"SessionTokenResponse.sessionId", "ptr[2]"},
      {"ClusterNodeInfo.nodeId", "ptr[0]"},     {"ClusterNodeInfo.address", "ptr[1]"},
      {"ClusterNodeInfo.role", "bits[0, 16)"},  {"ClusterNodeInfo.state", "bits[16, 32)"},
      {"ClusterNodeInfo.moduleCount", "bits[32, 64)"}, {"ClusterNodeInfo.lastSeen", "bits[64, 128)"},
      {"ClusterNodesResponse.nodes", "ptr[0]"},
      {"LeaderInfo.leaderId", "ptr[0]"},        {"LeaderInfo.address", "ptr[1]"},
      {"LeaderInfo.term", "bits[0, 64)"},       {"LeaderInfo.timestamp", "bits[64, 128)"},
      {"ClusterLeaderResponse.found", "bits[0, 1)"}, {"ClusterLeaderResponse.leader", "ptr[0]"},
      {"ClusterStatus.clusterSize", "bits[0, 32)"}, {"ClusterStatus.leaderId", "ptr[0]"},
      {"ClusterStatus.state", "bits[32, 48)"},  {"ClusterStatus.term", "bits[64, 128)"},
      {"ClusterStatus.lastLogIndex", "bits[128, 192)"}, {"ClusterStatusResponse.status", "ptr[0]"},
      {"EndpointRegisterResponse.endpointId", "ptr[0]"},
      {"EndpointInfo.ttlRemainingSecs", "bits[0, 64)"}, {"EndpointInfo.hasTtl", "bits[64, 65)"},
      {"EndpointInfo.endpointId", "ptr[0]"},    {"EndpointInfo.owner", "ptr[1]"},
      {"EndpointInfo.nodeId", "ptr[2]"},        {"EndpointInfo.topicPattern", "ptr[3]"},
      {"EndpointInfo.requiredCapability", "ptr[4]"}, {"EndpointInfo.description", "ptr[5]"},
      {"EndpointListResponse.endpoints", "ptr[0]"},
      {"TypeFieldInfo.name", "ptr[0]"},         {"TypeFieldInfo.type", "ptr[1]"},
      {"TypeFieldInfo.description", "ptr[2]"},  {"TypeFieldInfo.ordinal", "bits[0, 32)"},
      {"EnumValueInfo.name", "ptr[0]"},         {"EnumValueInfo.description", "ptr[1]"},
      {"EnumValueInfo.ordinal", "bits[0, 32)"},
      {"TypeDefinitionInfo.name", "ptr[0]"},    {"TypeDefinitionInfo.fields", "ptr[1]"},
      {"TypeDefinitionInfo.values", "ptr[1]"},
      {"SchemaTypeGetResponse.found", "bits[0, 1)"}, {"SchemaTypeGetResponse.typeName", "ptr[0]"},
      {"SchemaTypeGetResponse.moduleName", "ptr[1]"}, {"SchemaTypeGetResponse.version", "ptr[2]"},
      {"SchemaTypeGetResponse.definition", "ptr[3]"}, {"SchemaTypeGetResponse.capnpSchema", "ptr[4]"},
      {"TypeSummary.typeName", "ptr[0]"},       {"TypeSummary.moduleName", "ptr[1]"},
      {"TypeSummary.version", "ptr[2]"},        {"SchemaTypeListResponse.types", "ptr[0]"},
      {"ServiceSummary.serviceName", "ptr[0]"}, {"ServiceSummary.moduleName", "ptr[1]"},
      {"ServiceSummary.version", "ptr[2]"},     {"ServiceSummary.description", "ptr[3]"},
      {"SchemaModuleGetResponse.found", "bits[0, 1)"}, {"SchemaModuleGetResponse.moduleName", "ptr[0]"},
      {"SchemaModuleGetResponse.version", "ptr[1]"}, {"SchemaModuleGetResponse.types", "ptr[2]"},
      {"SchemaModuleGetResponse.services", "ptr[3]"},
      {"SchemaServiceGetResponse.found", "bits[0, 1)"}, {"SchemaServiceGetResponse.serviceName", "ptr[0]"},
      {"SchemaServiceGetResponse.moduleName", "ptr[1]"}, {"SchemaServiceGetResponse.version", "ptr[2]"},
      {"SchemaServiceGetResponse.description", "ptr[3]"}, {"SchemaServiceGetResponse.input", "ptr[4]"},
      {"SchemaServiceGetResponse.output", "ptr[5]"}, {"SchemaServiceListResponse.services", "ptr[0]"},
  };
  for (const auto& [field, slot] : expected) {
    SCOPED_TRACE(field);
    auto it = slots.find(field);
    // A field that is absent ends the test, since the iterator is read next; a wrong slot is only
    // recorded, so one run reports all the moved fields up to that point.
    ASSERT_NE(it, slots.end());
    EXPECT_EQ(it->second, slot);
  }
  // Requests: the one text at pointer 0.
  const auto requests = compiled_slots("system_request.capnp");
  // Requests that carry more than a text are listed too: `EndpointRegisterRequest` keeps its
  // lifetime in bits 0 to 64 and the flag that says whether one was given in the single bit after
  // it.
  const std::vector<std::pair<std::string, std::string>> request_slots{
      {"HealthGetRequest.moduleId", "ptr[0]"},  {"ConfigGetRequest.key", "ptr[0]"},
      {"ConfigListRequest.prefix", "ptr[0]"},   {"RegistryGetRequest.moduleId", "ptr[0]"},
      {"RegistryFindRequest.tag", "ptr[0]"},    {"RegistryProvidersRequest.service", "ptr[0]"},
      {"SessionTokenRequest.token", "ptr[0]"},
      {"EndpointRegisterRequest.ttlSecs", "bits[0, 64)"}, {"EndpointRegisterRequest.hasTtl", "bits[64, 65)"},
      {"EndpointRegisterRequest.topicPattern", "ptr[0]"}, {"EndpointRegisterRequest.requiredCapability", "ptr[1]"},
      {"EndpointRegisterRequest.description", "ptr[2]"}, {"EndpointUnregisterRequest.endpointId", "ptr[0]"},
      {"EndpointListRequest.capability", "ptr[0]"}, {"EndpointListRequest.owner", "ptr[1]"},
      {"SchemaTypeGetRequest.moduleName", "ptr[0]"}, {"SchemaTypeGetRequest.version", "ptr[1]"},
      {"SchemaTypeGetRequest.typeName", "ptr[2]"}, {"SchemaTypeListRequest.moduleName", "ptr[0]"},
      {"SchemaTypeListRequest.version", "ptr[1]"}, {"SchemaModuleGetRequest.moduleName", "ptr[0]"},
      {"SchemaModuleGetRequest.version", "ptr[1]"}, {"SchemaServiceGetRequest.serviceName", "ptr[0]"},
      {"SchemaServiceGetRequest.version", "ptr[1]"},
  };
  for (const auto& [field, slot] : request_slots) {
    SCOPED_TRACE(field);
    // Checked first because `at` throws on an unknown key.
    ASSERT_TRUE(requests.count(field));
    EXPECT_EQ(requests.at(field), slot);
  }
  // The root union's variants, in order.
  const std::vector<std::string> variants{
      "registryList",     "registryGet",       "registryFind",     "registryProviders", "healthList",
      "healthGet",        "clusterNodes",      "clusterLeader",    "clusterStatus",     "configGet",
      "configList",       "selfInfo",          "selfCapabilities", "selfNode",          "error",
      "endpointRegister", "endpointUnregister", "endpointList",    "schemaServiceGet",  "schemaServiceList",
      "schemaTypeGet",    "schemaTypeList",    "schemaModuleGet",  "moduleDocs"};
  // Fetched again as raw text, because the slot table drops the union tags that are checked here.
  const auto listing = compiled_listing("system_reply.capnp");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(variants[i]);
    // The position in `variants` serves as both the field's ordinal and its union tag: `healthGet`
    // is at index 5, so its line must read `@5` and end in `union tag = 5`. The newline at the end
    // keeps tag 1 from matching 10, and the part in between cannot run into another line.
    // Inserting or reordering a variant therefore fails from that index on.
    const std::regex line("\\n +" + variants[i] + " @" + std::to_string(i) + " :[^\\n]*union tag = " +
                          std::to_string(i) + "\\n");
    EXPECT_TRUE(std::regex_search(listing, line));
  }
}

// Sends a topic through the module and gives the reply as text from the `capnp` tool, so that the
// expectations below compare whole replies, field by field, against a decoder other than the
// module's own code.
class SysReplyDecodeTest : public SysFixture {
 protected:
  // `type` names the root struct to decode as. Bytes do not say which struct they hold, so a reply
  // that is not a `SystemReply` must be given its own name.
  std::string decoded(const sys::SysResult& result, const char* type = "SystemReply") {
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that gives a
    // value. The early return below then keeps an error result from being dereferenced.
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return {};
    return test::capnp_decode("system_reply.capnp", type, result->payload);
  }
};

// Each reply struct the module builds, as the reference decoder reads it.
TEST_F(SysReplyDecodeTest, TheReferenceDecoderReadsEveryReply) {
  // One worker with a distinct value in each list, so a reply that mixed up provides, requires and
  // tags would show it.
  const core::ModuleId worker{"worker", "2.0.0", "w1"};
  add_module(worker, {"jobs.run"}, {"kv.read"}, {"batch"});
  // Reported straight to the inner registry, as no topic used here sets health. The degraded
  // status must then show in each reply that carries health.
  ASSERT_TRUE(run(registry_->inner->update_health(worker, core::registry::HealthStatus::degraded("slow"))));
  // The sender's `requires` become its permissions in `send`, and `*` covers all the topics asked
  // for below.
  add_module(caller_id(), {"calls"}, {"*"});
  env_ = {{"KYR_LOG_LEVEL", "debug"}};

  const auto worker_text = std::string("worker@2.0.0/w1");
  const auto get = sys_test::request_of<schema::RegistryGetRequest>([&](auto r) { r.setModuleId(worker_text); });
  // The full record. State is 3 here because the worker is degraded; a healthy module gives 2. The
  // node id is the one the module was built with.
  EXPECT_EQ(decoded(send("sys.registry.get", get)),
            "(registryGet = (found = true, module = (id = \"worker@2.0.0/w1\", name = \"worker\", version = \"2.0.0\", "
            "description = \"desc of worker\", author = \"author\", state = 3, health = degraded, runtime = 2, "
            "nodeId = \"node-7\", createdAt = 1700000000, updatedAt = 1700000000, provides = [\"jobs.run\"], "
            "requires = [\"kv.read\"], tags = [\"batch\"])))");

  const auto find = sys_test::request_of<schema::RegistryFindRequest>([](auto r) { r.setTag("batch"); });
  // Finding by tag gives the summary form, which leaves out description, author, health, times and
  // `requires`.
  EXPECT_EQ(decoded(send("sys.registry.find", find)),
            "(registryFind = (modules = [(id = \"worker@2.0.0/w1\", name = \"worker\", version = \"2.0.0\", "
            "state = 3, runtime = 2, nodeId = \"node-7\", provides = [\"jobs.run\"], tags = [\"batch\"])]))");

  // The service may be a pattern: `jobs.*` finds the worker through the `jobs.run` it provides.
  const auto providers = sys_test::request_of<schema::RegistryProvidersRequest>([](auto r) { r.setService("jobs.*"); });
  EXPECT_EQ(decoded(send("sys.registry.providers", providers)),
            "(registryProviders = (providers = [(moduleId = \"worker@2.0.0/w1\", nodeId = \"node-7\", "
            "health = degraded)]))");

  const auto health = sys_test::request_of<schema::HealthGetRequest>([&](auto r) { r.setModuleId(worker_text); });
  // The reason `slow` given with the status is not passed on; the message stays empty.
  EXPECT_EQ(decoded(send("sys.health.get", health)),
            "(healthGet = (found = true, health = (moduleId = \"worker@2.0.0/w1\", status = degraded, "
            "checkedAt = 1700000000, message = \"\")))");

  const auto config = sys_test::request_of<schema::ConfigGetRequest>([](auto r) { r.setKey("KYR_LOG_LEVEL"); });
  // The name is set in `env_`, so the environment is named as the source.
  EXPECT_EQ(decoded(send("sys.config.get", config)),
            "(configGet = (found = true, entry = (key = \"KYR_LOG_LEVEL\", value = \"debug\", source = environment, "
            "secret = false)))");

  // The prefix is cut in the middle of a word and matches a single name. That name is not in
  // `env_`, so the value and the source come from the host configuration.
  const auto list = sys_test::request_of<schema::ConfigListRequest>([](auto r) { r.setPrefix("KYR_ENABLE_T"); });
  EXPECT_EQ(decoded(send("sys.config.list", list)),
            "(configList = (entries = [(key = \"KYR_ENABLE_TLS\", value = \"true\", source = hostConfig, "
            "secret = false)]))");

  // With no payload the subject is the sender itself: the lists are those it was registered with,
  // and `granted` repeats the `*` it requires.
  EXPECT_EQ(decoded(send("sys.self.capabilities")),
            "(selfCapabilities = (provides = [\"calls\"], requires = [\"*\"], granted = [\"*\"], reserved = []))");
  EXPECT_EQ(decoded(send("sys.self.node")),
            "(selfNode = (nodeId = \"node-7\", address = \"127.0.0.1:11753\", role = leader, nodeName = \"node-7\"))");

  const auto listed = decoded(send("sys.health.list"));
  // Only a part is compared, since the caller is in this list as well and the order of the two is
  // left open.
  EXPECT_NE(listed.find("(moduleId = \"worker@2.0.0/w1\", status = degraded, checkedAt = 1700000000"),
            std::string::npos)
      << listed;
  const auto summaries = decoded(send("sys.registry.list"));
  EXPECT_NE(summaries.find("(registryList = (modules = ["), std::string::npos) << summaries;

  // Registered without any `requires`, so `send` gives it no permissions.
  add_module(core::ModuleId{"plain", "1.0.0", "p"}, {}, {});
  // A missing capability is a reply with the error variant, not a failed result, which is why it
  // can be decoded like the others.
  EXPECT_EQ(decoded(send("sys.registry.list", {}, core::ModuleId{"plain", "1.0.0", "p"})),
            "(error = (code = 0, message = \"Missing required capability: sys.registry\", details = []))");
}

TEST_F(SysReplyDecodeTest, TheSessionReplyIsItsOwnRoot) {
  std::array<std::uint8_t, 32> secret{};
  // The content does not matter here, since the token below is not one made with this secret.
  secret.fill(7);
  attach_trust_store(secret);
  const auto request = sys_test::request_of<schema::SessionTokenRequest>([](auto r) { r.setToken("a.b"); });
  // Decoded by its own struct name and without a variant around it. A token that does not validate
  // gives a normal reply with `valid` false and empty texts, not an error.
  EXPECT_EQ(decoded(send("truststore.validate_session", request), "SessionTokenResponse"),
            "(valid = false, userId = \"\", role = \"\", sessionId = \"\")");
}

}  // namespace kyr::host::sys_slots_test
