// The topics' own paths and errors: request decoding, lookups that find nothing or fail,
// the caches, configuration values, session tokens and the metrics text.
#include <gtest/gtest.h>

#include "core/rbac/session_token.hpp"
#include "host/sys/sys_config.hpp"
#include "host/sys/sys_metrics.hpp"
#include "support/promtool.hpp"
#include "sys_fixture.hpp"

namespace kyr::host::sys_topics_test {

using sys_test::Bytes;
using sys_test::Decoded;
using sys_test::request_of;
using sys_test::SysFixture;

// Registers the sender with `*` before each test, so that capability checks pass and the topics'
// own behaviour shows. It also means that listings start with one module, not none.
class SysTopicsTest : public SysFixture {
 protected:
  void SetUp() override {
    // First, since adding a module needs the started runtime and the registry.
    SysFixture::SetUp();
    add_module(caller_id(), {}, {"*"});
  }
};

// A payload whose root pointer is a list pointer, not a struct.
Bytes list_rooted_payload() {
  // The framing is valid, so parsing succeeds and only reading the root as a struct fails. In the
  // pointer word the low two bits of the first byte are 1, which marks a list. In 0x0a the low
  // three bits are 2, byte-sized elements, and the rest is 0x0a >> 3 = 1 element.
  return Bytes{0, 0, 0, 0, 2, 0, 0, 0,  // one segment of two words
               1, 0, 0, 0, 0x0a, 0, 0, 0,   // list pointer: offset 0, bytes, 1 element
               'x', 0, 0, 0, 0, 0, 0, 0};
}

// A struct whose pointer 0 is a struct pointer where a text belongs.
Bytes struct_where_text_belongs() {
  // Framing and root are both valid, so the failure waits until the field is read. The root's
  // upper half holds the data size, 0 words, and then the pointer count, 1. Pointer 0 has tag 0, a
  // struct, where a text needs a list of bytes.
  return Bytes{0, 0, 0, 0, 3, 0, 0, 0,  // three words
               0, 0, 0, 0, 0, 0, 1, 0,  // root: struct, no data, one pointer
               0, 0, 0, 0, 1, 0, 0, 0,  // pointer 0: struct with one data word (not a text)
               1, 2, 3, 4, 5, 6, 7, 8};
}

Bytes invalid_utf8_text() {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::RegistryGetRequest>();
  // The byte 0xff occurs nowhere in valid UTF-8. The size given below is 3, leaving out the
  // closing zero that a text reader expects just past the end.
  const char bad[] = {'a', static_cast<char>(0xff), 'b', 0};
  root.setModuleId(capnp::Text::Reader(bad, 3));
  return sys_test::to_bytes(message);
}

TEST_F(SysTopicsTest, RequestDecodingFailuresNameTheStructAndField) {
  struct Case {
    std::string topic;
    Bytes payload;
    std::string prefix;
  };
  // The payloads fail at successive stages: parsing the message, reading the root, reading the
  // field, and checking its UTF-8. The struct keeps its schema name in the error while the field
  // is given in snake case, as in `module_id`.
  const std::vector<Case> cases{
      {"sys.registry.get", {}, "Invalid RegistryGetRequest: Failed to parse Cap'n Proto message: "},
      {"sys.registry.get", Bytes{1, 2, 3}, "Invalid RegistryGetRequest: Failed to parse Cap'n Proto message: "},
      {"sys.registry.get", Bytes(8, 0xff), "Invalid RegistryGetRequest: Failed to parse Cap'n Proto message: "},
      {"sys.registry.get", list_rooted_payload(), "Invalid RegistryGetRequest: Failed to read RegistryGetRequest: "},
      {"sys.registry.get", struct_where_text_belongs(), "Invalid RegistryGetRequest: Failed to read module_id: "},
      {"sys.registry.get", invalid_utf8_text(), "Invalid RegistryGetRequest: Invalid UTF-8 in module_id: "},
      {"sys.registry.find", struct_where_text_belongs(), "Invalid RegistryFindRequest: Failed to read tag: "},
      {"sys.registry.providers", struct_where_text_belongs(),
       "Invalid RegistryProvidersRequest: Failed to read service: "},
      {"sys.health.get", list_rooted_payload(), "Invalid HealthGetRequest: Failed to read HealthGetRequest: "},
      {"sys.config.get", struct_where_text_belongs(), "Invalid ConfigGetRequest: Failed to read key: "},
      {"sys.config.list", {}, "Invalid ConfigListRequest: Failed to parse Cap'n Proto message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " / " + c.prefix);
    auto result = send(c.topic, c.payload);
    ASSERT_FALSE(result);
    // Only the start is compared; what follows is the detail of the particular failure.
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
  }
  // Leaves the field unset, which reads as an empty text. The message is well formed, so the error
  // speaks of a missing field and not of an invalid request.
  const auto empty_text = [](auto r) { (void)r; };
  EXPECT_EQ(send("sys.registry.get", request_of<schema::RegistryGetRequest>(empty_text)).error(),
            "Missing module_id in request");
  EXPECT_EQ(send("sys.health.get", request_of<schema::HealthGetRequest>(empty_text)).error(),
            "Missing module_id in request");
  EXPECT_EQ(send("sys.registry.find", request_of<schema::RegistryFindRequest>(empty_text)).error(),
            "Missing tag in request");
  EXPECT_EQ(send("sys.registry.providers", request_of<schema::RegistryProvidersRequest>(empty_text)).error(),
            "Missing service in request");
  EXPECT_EQ(send("sys.config.get", request_of<schema::ConfigGetRequest>(empty_text)).error(),
            "Missing key in request");
}

TEST_F(SysTopicsTest, LookupsThatFindNothingAreRepliesAndFailuresAreErrors) {
  const core::ModuleId known{"known", "1.0.0", "k"};
  add_module(known, {"svc.a"}, {});
  auto get = [&](const std::string& text) {
    return send("sys.registry.get", request_of<schema::RegistryGetRequest>([&](auto r) { r.setModuleId(text); }));
  };
  auto health = [&](const std::string& text) {
    return send("sys.health.get", request_of<schema::HealthGetRequest>([&](auto r) { r.setModuleId(text); }));
  };
  // Unknown, and known without the instance (a fresh one is made up): found false.
  for (const auto* text : {"nobody@1.0.0/x", "known@1.0.0", "known"}) {
    SCOPED_TRACE(text);
    auto r = get(text);
    ASSERT_TRUE(r) << r.error();
    // The temporary lasts until the end of the statement, long enough to read a flag from it.
    EXPECT_FALSE(Decoded(r->payload).reply().getRegistryGet().getFound());
    auto h = health(text);
    ASSERT_TRUE(h) << h.error();
    EXPECT_FALSE(Decoded(h->payload).reply().getHealthGet().getFound());
  }
  // A registered module without a health report reads healthy (state code 2).
  {
    auto r = get("known@1.0.0/k");
    ASSERT_TRUE(r);
    Decoded d(r->payload);
    EXPECT_EQ(d.reply().getRegistryGet().getModule().getHealth(), schema::HealthState::HEALTHY);
    EXPECT_EQ(d.reply().getRegistryGet().getModule().getState(), 2);
  }
  // A failed health read is an error, not "healthy".
  registry_->fail_health_with(core::CoreError::registry("health store down"));
  // Both single lookups depend on the health read, and both lists on the health listing, so the
  // two pairs differ in wording: "get health" against "list health".
  EXPECT_EQ(health("known@1.0.0/k").error(), "Failed to get health: Registry error: health store down");
  EXPECT_EQ(get("known@1.0.0/k").error(), "Failed to get health: Registry error: health store down");
  EXPECT_EQ(send("sys.health.list").error(), "Failed to list health: Registry error: health store down");
  EXPECT_EQ(send("sys.registry.list").error(), "Failed to list health: Registry error: health store down");
  // ...and is not cached: the next read after the store recovers answers.
  registry_->fail_health_with(std::nullopt);
  // The clock has not moved since the failure, so a remembered error would still be served here.
  EXPECT_TRUE(send("sys.health.list"));

  registry_->fail_listing_with(core::CoreError::registry("listing down"));
  // The successful read just above filled the cache. Moving 5 s on, past its two seconds, makes
  // the next request reach the listing that now fails.
  mono_ += std::chrono::seconds(5);
  EXPECT_EQ(send("sys.health.list").error(), "Failed to list modules: Registry error: listing down");
  EXPECT_EQ(send("sys.registry.list").error(), "Failed to list modules: Registry error: listing down");
  registry_->fail_listing_with(std::nullopt);

  // The record of the caller cannot be read.
  registry_->fail_record_reads_of({caller_id()});
  // `send` reads the caller's capabilities before this lookup, and that read is not what fails:
  // the error is the one from getting the module's record.
  EXPECT_EQ(send("sys.self.info").error(), "Failed to get module: Registry error: record unreadable");
}

TEST_F(SysTopicsTest, SummariesAndHealthAreCachedForTwoSeconds) {
  auto count = [&] {
    auto r = send("sys.registry.list");
    EXPECT_TRUE(r);
    return r ? Decoded(r->payload).reply().getRegistryList().getModules().size() : 0U;
  };
  EXPECT_EQ(count(), 1U);
  add_module(core::ModuleId{"late", "1.0.0", "l"}, {}, {}, {"batch"});
  // An age of 1999 ms is still fresh, so the module added meanwhile stays out of sight. One more
  // millisecond makes the age exactly 2000 ms, and the list is read again: fresh means strictly
  // less than two seconds.
  mono_ += std::chrono::milliseconds(1999);
  EXPECT_EQ(count(), 1U);
  // find reads the same cached list.
  auto found = send("sys.registry.find", request_of<schema::RegistryFindRequest>([](auto r) { r.setTag("batch"); }));
  ASSERT_TRUE(found);
  // The tag does match the new module, so the empty answer can only come from the cached list.
  EXPECT_EQ(Decoded(found->payload).reply().getRegistryFind().getModules().size(), 0U);
  mono_ += std::chrono::milliseconds(1);
  EXPECT_EQ(count(), 2U);
  // A tag in another letter case finds nothing.
  found = send("sys.registry.find", request_of<schema::RegistryFindRequest>([](auto r) { r.setTag("Batch"); }));
  ASSERT_TRUE(found);
  EXPECT_EQ(Decoded(found->payload).reply().getRegistryFind().getModules().size(), 0U);

  // A clock that goes back counts as fresh.
  const int before = registry_->list_health_calls;
  mono_ -= std::chrono::seconds(30);
  (void)send("sys.health.list");
  EXPECT_EQ(registry_->list_health_calls, before);
}

TEST_F(SysTopicsTest, SelfNodeAndWallClock) {
  node_->leader = false;
  // A time before the epoch has no place in the unsigned `checkedAt`. It is held at 0, where a
  // plain conversion would turn -5 into 18446744073709551611.
  wall_ = -5;
  auto node = send("sys.self.node");
  ASSERT_TRUE(node);
  Decoded d(node->payload);
  EXPECT_EQ(d.reply().getSelfNode().getRole(), schema::NodeRole::FOLLOWER);
  auto health = send("sys.health.list");
  ASSERT_TRUE(health);
  Decoded h(health->payload);
  ASSERT_EQ(h.reply().getHealthList().getModules().size(), 1U);
  EXPECT_EQ(h.reply().getHealthList().getModules()[0].getCheckedAt(), 0U);
}

TEST_F(SysTopicsTest, ConfigValuesOnlyForTheHostsOwnNames) {
  // Mixes names from the host configuration, further names with the host's prefix, one foreign
  // name and two values that are not valid UTF-8. The explicit length 1 makes each of those
  // strings a single byte.
  env_ = {{"KYR_LOG_LEVEL", "trace"},
          {"KYR_TLS_KEY_PATH", "/etc/kyr/key.pem"},
          {"KYR_session_token", "abc"},
          {"KYR_SESSION_TIMEOUT", "3600"},
          {"DATABASE_URL", "postgres://u:pw@h/db"},
          {"KYR_BAD_UTF8", std::string("\xff", 1)},
          {"KYR_MAX_CPU_CORES", std::string("\xfe", 1)}};
  using Source = sys::ConfigValue::Source;
  struct Case {
    std::string key;
    std::optional<sys::ConfigValue> expected;
  };
  // A value from the environment wins over the configuration, and the source tells which one
  // answered. A secret is still found, but its value is left empty and the flag is set, so a
  // caller learns that it is set and nothing more.
  const std::vector<Case> cases{
      {"KYR_LOG_LEVEL", sys::ConfigValue{"KYR_LOG_LEVEL", "trace", Source::Environment, false}},
      {"KYR_NODE_ID", sys::ConfigValue{"KYR_NODE_ID", "node-7", Source::HostConfig, false}},
      {"KYR_DATA_DIR", sys::ConfigValue{"KYR_DATA_DIR", "/srv/kyr", Source::HostConfig, false}},
      {"KYR_TLS_KEY_PATH", sys::ConfigValue{"KYR_TLS_KEY_PATH", "", Source::Environment, true}},
      // Secret words in any letter case.
      {"KYR_session_token", sys::ConfigValue{"KYR_session_token", "", Source::Environment, true}},
      {"KYR_SESSION_TIMEOUT", sys::ConfigValue{"KYR_SESSION_TIMEOUT", "3600", Source::Environment, false}},
      // Not the host's: never answered.
      {"DATABASE_URL", std::nullopt},
      {"HOME", std::nullopt},
      {"KYR_MASTER_KEY_FILE", std::nullopt},
      {"KYR_BAD_UTF8", std::nullopt},
      // Invalid UTF-8 counts as unset: the configuration answers.
      {"KYR_MAX_CPU_CORES", sys::ConfigValue{"KYR_MAX_CPU_CORES", "0", Source::HostConfig, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Asks the lookup directly for the full value, then through the topic, where an empty optional
    // must turn into a reply with `found` false and not into an error.
    EXPECT_EQ(sys::get_config_value(*module_, c.key), c.expected);
    auto reply = send("sys.config.get", request_of<schema::ConfigGetRequest>([&](auto r) { r.setKey(c.key); }));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(Decoded(reply->payload).reply().getConfigGet().getFound(), c.expected.has_value());
  }

  // Keeps the keys in the order of the reply, so the comparison below also pins that order.
  auto list = [&](const std::string& prefix) {
    auto reply = send("sys.config.list", request_of<schema::ConfigListRequest>([&](auto r) { r.setPrefix(prefix); }));
    std::vector<std::string> keys;
    if (!reply) return keys;
    Decoded d(reply->payload);
    for (auto e : d.reply().getConfigList().getEntries()) keys.emplace_back(e.getKey().cStr());
    return keys;
  };
  EXPECT_EQ(list("").size(), 10U);
  // An empty prefix selects the same entries in the same order as the prefix that they all share.
  EXPECT_EQ(list(""), list("KYR_"));
  EXPECT_EQ(list("KYR_ENABLE"),
            (std::vector<std::string>{"KYR_ENABLE_TLS", "KYR_ENABLE_PERSISTENCE", "KYR_ENABLE_RBAC"}));
  // The listing does not take in further names from the environment: `KYR_SESSION_TIMEOUT` is set
  // and a single lookup answers it, yet it is not listed.
  EXPECT_TRUE(list("KYR_SESSION").empty());
  EXPECT_TRUE(list("DATABASE").empty());
}

TEST_F(SysTopicsTest, SessionTokensAreJudgedAgainstTheOperatorStore) {
  core::log::ScopedLogCapture logs;
  std::array<std::uint8_t, 32> secret{};
  secret.fill(3);
  auto store = attach_trust_store(secret);
  const std::string key = "op-public-key";
  ASSERT_TRUE(store->add_operator(key, core::Role::Admin, "ops", "test"));
  // Signed with the secret that the module was given and valid for 60 seconds from the fixture's
  // clock, so moving `wall_` is enough to expire it.
  const auto token = core::rbac::create_web_session_token_at(key, "Admin", secret, 60, wall_).value();

  // Sends a token and copies the four fields out as strings, since the readers end with the local
  // `Decoded`.
  auto validate = [&](const std::string& t) {
    auto r = send("truststore.validate_session",
                  request_of<schema::SessionTokenRequest>([&](auto req) { req.setToken(t); }));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_EQ(r->topic, "truststore.validate_session.response");
    Decoded d(r->payload);
    auto root = d.root<schema::SessionTokenResponse>();
    return std::make_tuple(root.getValid(), std::string(root.getUserId().cStr()), std::string(root.getRole().cStr()),
                           std::string(root.getSessionId().cStr()));
  };
  auto [valid, user, role, sid] = validate(token);
  EXPECT_TRUE(valid);
  EXPECT_EQ(user, key);
  EXPECT_EQ(role, "Admin");
  EXPECT_EQ(sid.size(), 36U);

  // Expiry: good during the second `exp`, refused after.
  wall_ += 60;
  // At exactly 60 seconds the token still holds; at 61 it is refused, with all the other fields
  // blank.
  EXPECT_TRUE(std::get<0>(validate(token)));
  wall_ += 1;
  EXPECT_EQ(validate(token), std::make_tuple(false, std::string(), std::string(), std::string()));
  // Takes back the 60 + 1 seconds, so the refusals that follow come from the operator store and
  // not from expiry.
  wall_ -= 61;

  // The store keeps its last Admin, so another one comes first.
  ASSERT_TRUE(store->add_operator(std::string(64, 'e'), core::Role::Admin, "second", "test"));
  // The token still says Admin while the store now says Viewer. The role is compared on each
  // validation, so the change takes effect without waiting for the expiry.
  ASSERT_TRUE(store->update_role(key, core::Role::Viewer));
  EXPECT_FALSE(std::get<0>(validate(token)));
  EXPECT_EQ(logs.sink().count("Session token validation failed: Role mismatch - token revoked"), 1U);
  ASSERT_TRUE(store->remove_operator(key));
  EXPECT_FALSE(std::get<0>(validate(token)));
  EXPECT_EQ(logs.sink().count("Session token validation failed: User not found in trust store"), 1U);
  // The token never reaches the log.
  EXPECT_EQ(logs.sink().count(token), 0U);

  // A request too large for the session topic's limits is refused before any token work.
  const std::string huge(70'000, 'a');
  auto big = send("truststore.validate_session",
                  request_of<schema::SessionTokenRequest>([&](auto req) { req.setToken(huge); }));
  // Fails as a request that cannot be decoded, unlike a bad token, which gets a reply with `valid`
  // false.
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Invalid request format: ")) << big.error();
  EXPECT_NE(big.error().find("traversal limit"), std::string::npos) << big.error();
}

TEST(SysMetricsText, LinesValuesEscapingAndInvalidNames) {
  core::log::ScopedLogCapture logs;
  core::mesh::MeshMetricsSnapshot host;
  host.nodes_total = 1;
  host.healthy_nodes = 1;
  host.modules_total = 3;
  host.modules_running = 3;
  host.messages_routed_total = 30;
  host.latency_p50_ms = 5.0;
  host.latency_p99_ms = 20.5;
  // The host's own lines come in this fixed order, and fields left unset above are still printed,
  // as 0. Whole numbers have no decimal part: 5.0 becomes `5`, while 20.5 stays as it is.
  const std::string host_lines =
      "kyr_cluster_nodes_total 1\nkyr_cluster_healthy_nodes 1\nkyr_cluster_leader_changes_total 0\n"
      "kyr_modules_total 3\nkyr_modules_running 3\nkyr_messages_routed_total 30\nkyr_latency_p50_ms 5\n"
      "kyr_latency_p99_ms 20.5\nkyr_storage_used_bytes 0\nkyr_raft_log_entries 0\n";
  EXPECT_EQ(sys::metrics_text({}, host), host_lines);

  // One line for each rule. Labels are sorted by name, so b, a comes out as a, b. Numbers are
  // written without an exponent, so 1.5e-7 becomes `0.00000015`. In `evil` the quote, the newline
  // and the backslash are escaped, which keeps the value within its own line. The last two names
  // are not allowed, one for its hyphen and one for a label that starts with a digit.
  const std::vector<sys::MetricLine> lines{
      {"jobs_done", {{"b", "2"}, {"a", "1"}}, 3.0},
      {"plain", {}, 0.1},
      {"big", {}, 1e21},
      {"tiny", {}, 1.5e-7},
      {"nan", {}, std::nan("")},
      {"inf", {}, -INFINITY},
      {"evil", {{"v", "x\"} 1\ninjected 2\\"}}, 1},
      {"bad-name", {}, 1},
      {"badlabel", {{"0x", "v"}}, 1},
  };
  const auto text = sys::metrics_text(lines, host);
  // The given lines keep their order and come before the host's; the two invalid ones are dropped
  // whole.
  EXPECT_EQ(text,
            "jobs_done{a=\"1\",b=\"2\"} 3\nplain 0.1\nbig 1000000000000000000000\ntiny 0.00000015\nnan NaN\n"
            "inf -Inf\nevil{v=\"x\\\"} 1\\ninjected 2\\\\\"} 1\n" +
                host_lines);
  EXPECT_EQ(logs.sink().count("Skipping metric with an invalid name"), 1U);
  EXPECT_EQ(logs.sink().count("Skipping metric with an invalid label name"), 1U);

  // Comes after the exact comparison, so the text is checked even where the tool is not installed.
  if (!test::promtool_installed()) GTEST_SKIP() << "promtool not installed";
  const auto checked = test::promtool_check_metrics(text);
  // 3: lint findings only (there are no HELP lines); never a parse error.
  EXPECT_TRUE(checked.status == 0 || checked.status == 3) << checked.output;
  EXPECT_EQ(checked.output.find("error"), std::string::npos) << checked.output;
}

TEST_F(SysTopicsTest, MetricsTopicReadsTheNode) {
  // Changed after the module was built and still seen, so the snapshot is taken when the request
  // arrives.
  node_->metrics.nodes_total = 2;
  auto r = send("sys.metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic, "sys.metrics.response");
  // This reply is plain text and not a Cap'n Proto message, so the bytes are used as they are.
  const std::string text(r->payload.begin(), r->payload.end());
  EXPECT_NE(text.find("kyr_cluster_nodes_total 2\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("kyr_raft_log_entries 0\n"));
}

}  // namespace kyr::host::sys_topics_test
