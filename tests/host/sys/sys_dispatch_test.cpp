// The system module's dispatcher: which topic reaches which handler for which
// permissions, the capability-denied reply and the unknown-topic texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "sys_fixture.hpp"

namespace kyr::host::sys_dispatch_test {

using sys_test::Decoded;
using sys_test::SysFixture;

class SysDispatchTest : public SysFixture {};

// What a request ends in: a reply of union variant N, a SysError message, or an error text.
struct Outcome {
  // Besides the real union numbers, outcome_of sets 100 for metrics text and 101 for a session
  // reply, two payloads it does not decode as a SystemReply.
  int variant = -1;         // reply variant, -1 for none
  // A denial is a successful result whose reply is the error variant, so it comes with variant 14
  // in the table. The error text below belongs to results that failed outright and leaves variant
  // at -1.
  std::string denied;       // SysError message
  std::string error;        // error text
};

// Sorts a result into one of these endings so that the table can compare them alike. A failed
// result is returned at once, as it has no topic or payload to look at. Any other must answer on
// the request's topic with ".response" added, and is decoded unless it is one of the two special
// payloads.
Outcome outcome_of(const sys::SysResult& result, const std::string& topic) {
  Outcome out;
  if (!result) {
    out.error = result.error();
    return out;
  }
  EXPECT_EQ(result->topic, topic + ".response");
  // The metrics text never starts with the zero byte of a segment table.
  if (topic == "sys.metrics" && !result->payload.empty() && result->payload[0] != 0) {
    out.variant = 100;
    return out;
  }
  // A successful session reply is not read as a SystemReply, so it returns before the decoding
  // below.
  if (topic == "truststore.validate_session") {
    out.variant = 101;
    return out;
  }
  Decoded decoded(result->payload);
  auto reply = decoded.reply();
  out.variant = static_cast<int>(reply.which());
  // A denial says all it has to in its message: the code stays 0 and the details stay empty.
  if (reply.isError()) {
    EXPECT_EQ(reply.getError().getCode(), 0);
    EXPECT_EQ(reply.getError().getDetails().size(), 0U);
    out.denied = reply.getError().getMessage().cStr();
  }
  return out;
}

// Each row names a topic, the caller's permissions and the expected ending. Together they pin the
// order of the checks: a known family's capability first, then the exact topic.
TEST_F(SysDispatchTest, TopicAndPermissionsDecideTheHandler) {
  // Names the caller itself, which the loop registers before each request, so an admitted lookup
  // finds a module. The denied sys.registry.get row sends no payload, since it is refused on its
  // permissions.
  const auto registry_get = sys_test::request_of<schema::RegistryGetRequest>(
      [](auto r) { r.setModuleId("caller@1.0.0/c1"); });
  struct Case {
    std::string topic;
    std::vector<std::string> perms;
    Outcome expected;
    sys_test::Bytes payload = {};
  };
  const std::vector<Case> cases{
      // Self topics need nothing.
      {"sys.self.node", {}, {13, "", ""}},
      {"sys.self.capabilities", {}, {12, "", ""}},
      {"sys.self.info", {}, {11, "", ""}},
      {"sys.self.other", {"*"}, {-1, "", "Unknown self topic: sys.self.other"}},
      {"sys.self", {"*"}, {-1, "", "Unknown topic: sys.self"}},
      // A family's capability, exactly, or "*".
      {"sys.registry.list", {}, {14, "Missing required capability: sys.registry", ""}},
      {"sys.registry.list", {"sys.registry"}, {0, "", ""}},
      {"sys.registry.list", {"*"}, {0, "", ""}},
      {"sys.registry.get", {"sys.registry.get"}, {14, "Missing required capability: sys.registry", ""}},
      {"sys.registry.get", {"sys.registry"}, {1, "", ""}, registry_get},
      {"sys.registry.list", {"sys.*"}, {14, "Missing required capability: sys.registry", ""}},
      {"sys.registry.list", {"SYS.REGISTRY"}, {14, "Missing required capability: sys.registry", ""}},
      {"sys.health.list", {"sys.health"}, {4, "", ""}},
      {"sys.health.list", {"sys.registry"}, {14, "Missing required capability: sys.health", ""}},
      {"sys.config.list", {"sys.config"}, {10, "", ""},
       sys_test::request_of<schema::ConfigListRequest>([](auto) {})},
      {"sys.metrics", {"sys.metrics"}, {100, "", ""}},
      {"sys.metrics", {"sys.registry"}, {14, "Missing required capability: sys.metrics", ""}},
      // Denied before the exact topic is looked at; unknown once admitted.
      {"sys.registry.bogus", {}, {14, "Missing required capability: sys.registry", ""}},
      {"sys.registry.bogus", {"sys.registry"}, {-1, "", "Unknown topic: sys.registry.bogus"}},
      {"sys.endpoints.bogus", {"*"}, {-1, "", "Unknown topic: sys.endpoints.bogus"}},
      {"sys.metricsx", {"*"}, {-1, "", "Unknown topic: sys.metricsx"}},
      {"sys.metrics.more", {}, {-1, "", "Unknown topic: sys.metrics.more"}},
      {"other.topic", {}, {-1, "", "Unknown topic: other.topic"}},
      {"", {"*"}, {-1, "", "Unknown topic: "}},
      // Truststore topics skip the check and reach the session handler.
      {"truststore.other", {}, {-1, "", "Unknown truststore topic: truststore.other"}},
      {"truststore.validate_session", {}, {-1, "", "TrustStore not configured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " with " + std::to_string(c.perms.size()) + " permissions");
    (void)run(registry_->inner->unregister_module(caller_id()));
    add_module(caller_id(), {}, c.perms);
    const auto got = outcome_of(send(c.topic, c.payload), c.topic);
    // All three parts are compared, so a row also fails when a request ends in a way it does not
    // list, such as a denial with an unexpected message.
    EXPECT_EQ(got.variant, c.expected.variant);
    EXPECT_EQ(got.denied, c.expected.denied);
    EXPECT_EQ(got.error, c.expected.error);
  }
}

// The ghost module is never added to the registry. Its capabilities come back as empty lists, but
// its info is an error, because that needs a record to describe.
TEST_F(SysDispatchTest, ACallerWithoutACapabilityRecordReachesOnlySelfTopics) {
  core::log::ScopedLogCapture logs;
  const auto stranger = core::ModuleId{"ghost", "0.1.0", "g"};
  auto caps = send("sys.self.capabilities", {}, stranger);
  ASSERT_TRUE(caps);
  Decoded decoded(caps->payload);
  auto out = decoded.reply().getSelfCapabilities();
  // The four sizes are unsigned, so a sum of 0 means that each list is empty.
  EXPECT_EQ(out.getProvides().size() + out.getRequires().size() + out.getGranted().size() + out.getReserved().size(),
            0U);
  EXPECT_EQ(send("sys.self.info", {}, stranger).error(), "Module not found: ghost@0.1.0/g");

  auto denied = send("sys.registry.list", {}, stranger);
  // The denial arrives as a normal reply on the response topic, so a requester has to read the
  // payload to learn that it was refused.
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->topic, "sys.registry.list.response");
  // One log line for the one refused request; the two self requests before it add none, although
  // the second failed.
  EXPECT_EQ(logs.sink().count("Capability denied"), 1U);
}

// sys.metrics is left out of what the module announces, although the dispatcher answers it, as the
// table above shows. Adding or removing an announced topic changes the count of 31.
TEST(SysRegistration, ProvidesTheThirtyOneTopicsWithoutMetrics) {
  const auto caps = sys::sys_module_capabilities();
  EXPECT_EQ(caps.provides.size(), 31U);
  // Pins both ends of the list, so reordering it can fail this test even when the count stays the
  // same.
  EXPECT_EQ(caps.provides.front(), "sys.registry");
  EXPECT_EQ(caps.provides.back(), "truststore.validate_session");
  EXPECT_EQ(std::count(caps.provides.begin(), caps.provides.end(), "sys.metrics"), 0);
  EXPECT_TRUE(caps.requires_.empty());
  ASSERT_TRUE(caps.qos.max_latency);
  // 5,000,000 ns is 5 ms.
  EXPECT_EQ(caps.qos.max_latency->nanos, 5'000'000U);
  EXPECT_EQ(caps.qos.delivery, core::DeliveryGuarantee::AtLeastOnce);
  const auto id = sys::sys_module_id();
  EXPECT_EQ(id.name, "sys");
  EXPECT_EQ(id.instance, "builtin");
  const auto meta = sys::sys_module_metadata();
  // The version appears in both the id and the metadata, and the two have to stay equal.
  EXPECT_EQ(meta.version, id.version);
  EXPECT_EQ(meta.tags, (std::vector<std::string>{"builtin", "system"}));
  EXPECT_EQ(meta.replication_factor, 1U);
}

}  // namespace kyr::host::sys_dispatch_test
