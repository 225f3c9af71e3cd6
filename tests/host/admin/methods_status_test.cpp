#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/admin/methods_fixture.hpp"
#include "host/admin/admin_method_table.hpp"
#include "host/admin/admin_roles.hpp"
#include "core/formats/encoding.hpp"
#include "core/log/log_capture.hpp"
#include "core/rbac/session_token.hpp"
#include "host/version.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host::admin_status_test {

using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::json;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class StatusMethodsTest : public AdminMethodsFixture {};

TEST_F(StatusMethodsTest, EveryMethodIsFoundByItsExactNameOnly) {
  const char* names[] = {"getStatus",      "listModules",      "registerModule",   "getModuleInfo",
                         "unregisterModule", "registerDeployment", "trustAdd",       "trustRemove",
                         "trustUpdate",    "trustList",        "nodeStatus",       "createWebSession",
                         "sendMessage",    "nodeJoin",         "nodeLeave",        "clusterInfo",
                         "clusterHealth",  "clusterValidate",  "proposeCommand",   "queryTrustPolicies",
                         "getTrustPolicy", "queryTrustAuditLog", "addNode",        "removeNode",
                         "clusterMetrics", "capabilityGrant",  "capabilityRevoke", "capabilityClear",
                         "getNodeLabels",  "setNodeLabels",    "removeNodeLabels", "capabilityList"};
  // Collects the handler pointers, so two names that share one handler would leave fewer than 32
  // entries.
  std::set<AdminMethodHandler> distinct;
  for (const char* name : names) {
    auto handler = find_admin_method(name);
    EXPECT_NE(handler, nullptr) << name;
    distinct.insert(handler);
  }
  EXPECT_EQ(distinct.size(), 32U);
  // Near misses: other case, a trailing space, an empty name. The lookup neither folds case nor
  // trims.
  for (const char* other : {"getstatus", "GetStatus", "getStatus ", "", "trustlist", "unknownMethod"}) {
    EXPECT_EQ(find_admin_method(other), nullptr) << other;
  }
  // The method table the client reads is the same list, and the dispatcher's roles are its.
  std::set<std::string_view> listed;
  // Checked in both directions. Each table entry needs a handler and the dispatcher's role for it,
  // and the equal size together with the name check below rules out entries that the list above
  // lacks.
  for (const auto& spec : admin_method_table()) {
    EXPECT_NE(find_admin_method(spec.name), nullptr) << spec.name;
    EXPECT_EQ(required_role(spec.name), spec.role) << spec.name;
    listed.insert(spec.name);
  }
  EXPECT_EQ(listed.size(), std::size(names));
  for (const char* name : names) EXPECT_TRUE(listed.contains(name)) << name;
}

TEST_F(StatusMethodsTest, StatusAndListingReportTheRegistryWithFallbacks) {
  // Taken before anything is registered, so the zero and the empty module list are the replies of
  // a fresh host.
  auto empty = call("getStatus");
  EXPECT_EQ(empty["modules_loaded"], 0);
  EXPECT_EQ(empty["node_id"], "node-t");
  EXPECT_EQ(empty["message_bus_health"], "healthy");
  EXPECT_EQ(empty["version"], version_text());
  // Accepts either JSON integer type, as a non-negative number may be held as signed or unsigned.
  EXPECT_TRUE(empty["uptime_ms"].is_number_unsigned() || empty["uptime_ms"].get<std::int64_t>() >= 0);
  // This reply is the bare status, without the success flag that nodeStatus carries.
  EXPECT_FALSE(empty.contains("success"));
  EXPECT_EQ(call("listModules"), json::parse(R"({"modules": []})"));

  // One module fully described, one whose health says degraded, one without a
  // capability record (registered under the double's extra records).
  ASSERT_TRUE(run(registry_->add({"calc", "1.0.0", "i1"}, {"calc", "math.*"}, {"log"})).has_value());
  ASSERT_TRUE(run(registry_->update_health({"calc", "1.0.0", "i1"}, core::registry::HealthStatus::healthy())));
  core::registry::ModuleMetadata wasm;
  wasm.name = "w";
  wasm.version = "2.0.0";
  wasm.runtime = core::RuntimeType::Wasm;
  // Registered through register_module and not add, so no capabilities are recorded and "provides"
  // comes out as an empty array.
  ASSERT_TRUE(run(registry_->register_module({"w", "2.0.0", "i2"}, {}, wasm)).has_value());
  ASSERT_TRUE(run(registry_->update_health({"w", "2.0.0", "i2"}, core::registry::HealthStatus::degraded("slow"))));

  EXPECT_EQ(call("getStatus")["modules_loaded"], 2);
  auto listed = call("listModules")["modules"];
  ASSERT_EQ(listed.size(), 2U);
  // Indexed by id because the order of the listing is not part of what is checked. The id is the
  // name and version joined by a dash, without the instance.
  std::map<std::string, json> by_id;
  for (const auto& item : listed) by_id[item["id"].get<std::string>()] = item;
  // Registered to run here and held by no runtime yet: LOADING, whatever the registry's
  // health record says.
  EXPECT_EQ(by_id["calc-1.0.0"], json::parse(R"({"id": "calc-1.0.0", "instance": "i1", "last_error": null,
      "memory_bytes": null, "name": "calc", "node": "node-t", "provides": ["calc", "math.*"], "requires": ["log"], "restarts": 0, "runtime": "native",
      "state": "LOADING", "status": "LOADING", "version": "1.0.0"})"));
  EXPECT_EQ(by_id["w-2.0.0"]["runtime"], "wasm");
  // The registry calls this module degraded, and it is still listed as LOADING because no runtime
  // reports on it.
  EXPECT_EQ(by_id["w-2.0.0"]["status"], "LOADING");
  EXPECT_EQ(by_id["w-2.0.0"]["provides"], json::array());

  // A record read that fails gives "unknown" runtime; a failed listing gives nothing.
  registry_->fail_record_reads_of({{"w", "2.0.0", "i2"}});
  // The module stays in the listing when its record cannot be read; just the runtime falls back to
  // "unknown".
  listed = call("listModules")["modules"];
  for (const auto& item : listed) {
    if (item["name"] == "w") { EXPECT_EQ(item["runtime"], "unknown"); }
  }
  // The capture starts here so that it holds the messages of the two failing calls below and none
  // from the setup.
  core::log::ScopedLogCapture capture;
  registry_->fail_listing_with(core::CoreError::registry("down"));
  // A failed listing does not become an error reply: the status counts zero modules and the
  // listing is empty. The log is where the failure shows, with this message once for the two
  // calls.
  EXPECT_EQ(call("getStatus")["modules_loaded"], 0);
  EXPECT_EQ(call("listModules"), json::parse(R"({"modules": []})"));
  EXPECT_EQ(capture.sink().count("Failed to list modules: Registry error: down"), 1U);
}

// A runtime that reports fixed states, as the providers do from their lifecycle cells.
class StateReportingProvider final : public core::runtime::RuntimeProvider {
 public:
  // Process matches the runtime type the tests give their modules, which is how those modules come
  // to be looked up here.
  [[nodiscard]] core::runtime::RuntimeTarget runtime_type() const override {
    return core::runtime::RuntimeTarget::Process;
  }
  boost::asio::awaitable<core::Result<std::unique_ptr<core::runtime::ModuleHandle>>> load_module(
      core::ModuleId, std::filesystem::path, std::shared_ptr<const core::tarn::TarnManifest>) override {
    // The tests register modules directly and load none, so a call that did get here would fail
    // visibly.
    co_return core::fail(core::CoreError::runtime("not here"));
  }
  boost::asio::awaitable<core::Result<void>> unload_module(const core::ModuleId&) override {
    co_return core::Result<void>{};
  }
  [[nodiscard]] core::runtime::RuntimeStats stats() const override { return {}; }
  boost::asio::awaitable<core::Result<void>> shutdown() override { co_return core::Result<void>{}; }
  boost::asio::awaitable<core::Result<void>> on_ready_all(core::runtime::Bytes) override {
    co_return core::Result<void>{};
  }
  // Looks up by name alone and ignores version and instance, so the tests need distinct module
  // names. An unknown name gives nullopt, which stands for a module this runtime does not hold.
  [[nodiscard]] std::optional<core::runtime::ModuleRuntimeStatus> module_status(
      const core::ModuleId& id) const override {
    const auto it = states.find(id.name);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  // Open to the tests, which change entries between calls. Each later reply has to reflect the new
  // state.
  std::map<std::string, core::runtime::ModuleRuntimeStatus> states;
};

// The listing and the status say what the runtime holding a module says of it, whatever
// the registry's health record holds: a module past its restart limit is failed. One
// vocabulary: "status" and "state" are both the lifecycle state's name.
TEST_F(StatusMethodsTest, ReportedStateIsTheModulesLifecycleState) {
  using core::runtime::ModuleLifecycleState;
  auto provider = std::make_shared<StateReportingProvider>();
  // Set before the first call, since the handlers find the runtime through the context.
  context_->process_provider = provider;
  // The statuses differ in restarts, memory and last error as well as in state, so a reply that
  // mixed up two modules or dropped a field would be noticed.
  const struct {
    std::string name;
    core::runtime::ModuleRuntimeStatus status;
    std::string_view state;
  } cases[] = {
      {"ready", {ModuleLifecycleState::Ready, 0, 4096, std::nullopt}, "READY"},
      {"crashing", {ModuleLifecycleState::Degraded, 2, std::nullopt, std::nullopt}, "DEGRADED"},
      {"gone", {ModuleLifecycleState::Failed, 5, std::nullopt, "pid 7 exited with status 1"}, "FAILED"},
      {"booting", {ModuleLifecycleState::Initializing, 0, std::nullopt, std::nullopt}, "INITIALIZING"},
      {"leaving", {ModuleLifecycleState::ShuttingDown, 0, std::nullopt, std::nullopt}, "SHUTTING_DOWN"},
  };
  for (const auto& c : cases) {
    core::registry::ModuleMetadata metadata;
    metadata.name = c.name;
    metadata.version = "1.0.0";
    metadata.runtime = core::RuntimeType::Process;
    ASSERT_TRUE(run(registry_->register_module({c.name, "1.0.0", "i"}, {}, metadata)).has_value());
    // What the registry believes is not what is reported.
    ASSERT_TRUE(run(registry_->update_health({c.name, "1.0.0", "i"}, core::registry::HealthStatus::healthy())));
    provider->states[c.name] = c.status;
  }
  std::map<std::string, json> by_name;
  // The reply is kept in a variable because ["modules"] refers into it. Looping over a temporary
  // could leave the loop with a reference to a destroyed object.
  const json listed = call("listModules");
  for (const auto& item : listed["modules"]) by_name[item["name"].get<std::string>()] = item;
  for (const auto& c : cases) {
    const json& item = by_name[c.name];
    EXPECT_EQ(item["status"], c.state) << c.name;
    EXPECT_EQ(item["state"], c.state) << c.name;
    EXPECT_EQ(item["restarts"], c.status.restarts) << c.name;
    // An unknown value is reported as null and not left out, so a client finds the same fields for
    // every module.
    EXPECT_EQ(item["memory_bytes"], c.status.memory_bytes ? json(*c.status.memory_bytes) : json(nullptr)) << c.name;
    EXPECT_EQ(item["last_error"], c.status.last_error ? json(*c.status.last_error) : json(nullptr)) << c.name;
  }
  // The detail view agrees with the listing about the same module, although the registry calls it
  // healthy.
  EXPECT_EQ(call("getModuleInfo", {{"module_id", "gone-1.0.0"}})["metadata"]["status"], "FAILED");

  // One module failed among others: the host is degraded.
  auto status = call("getStatus");
  EXPECT_EQ(status["health"], "degraded");
  // "gone" is the one failed module and "crashing" the one degraded. The other three count as
  // neither.
  EXPECT_EQ(status["modules_failed"], 1);
  EXPECT_EQ(status["modules_degraded"], 1);
  // No mesh cluster has been put into the context, and that makes the host standalone.
  EXPECT_EQ(status["mode"], "standalone");
  // The bus's own word is kept as it is.
  EXPECT_EQ(status["message_bus_health"], "healthy");

  provider->states["gone"].state = ModuleLifecycleState::Ready;
  provider->states["crashing"].state = ModuleLifecycleState::Ready;
  // With both repaired the host is healthy, although "booting" is still initializing and "leaving"
  // is shutting down. Those two states do not count against it.
  EXPECT_EQ(call("getStatus")["health"], "healthy");
}

// Where no runtime can tell, the host's record of failures does: a start that failed
// leaves the module registered and FAILED with its error; an error of a module that runs
// on (a failed reload) stands beside its runtime's state, the newer error shown.
TEST_F(StatusMethodsTest, TheHostsRecordOfFailuresSpeaksWhereNoRuntimeCan) {
  using core::runtime::ModuleLifecycleState;
  using Clock = std::chrono::system_clock;
  auto provider = std::make_shared<StateReportingProvider>();
  context_->process_provider = provider;
  // The test keeps its own pointer to the record the context uses, so entries made below are seen
  // by the next call.
  auto failures = std::make_shared<ModuleFailures>();
  context_->module_failures = failures;
  // The registry and the failure record are given the same name, version and instance, so an entry
  // can be matched to its module.
  const auto id = [](const std::string& name) { return core::ModuleId{name, "1.0.0", "i"}; };
  for (const char* name : {"broken", "reloaded", "crashed", "stuck"}) {
    core::registry::ModuleMetadata metadata;
    metadata.name = name;
    metadata.version = "1.0.0";
    metadata.runtime = core::RuntimeType::Process;
    ASSERT_TRUE(run(registry_->register_module(id(name), {}, metadata)).has_value());
  }
  // The provider gets no state for "broken", which leaves this record as the only source for its
  // state and error.
  failures->start_failed(id("broken"), "Module load failed: Failed to spawn process: Permission denied");
  // The process error is dated an hour back and the reload error is recorded now, so the reload
  // error is the newer one and is shown.
  provider->states["reloaded"] = {ModuleLifecycleState::Ready, 1, std::nullopt, "pid 5 exited with status 1",
                                  Clock::now() - std::chrono::hours(1)};
  failures->error(id("reloaded"), "Reload failed: Invalid manifest");
  failures->error(id("crashed"), "Reload failed: Invalid manifest");
  // The reverse case: dated an hour ahead, the runtime's error is newer than the recorded one and
  // wins. Using whole hours keeps the result independent of how fast the test runs.
  provider->states["crashed"] = {ModuleLifecycleState::Ready, 1, std::nullopt, "pid 6 killed by signal 11 (SIGSEGV)",
                                 Clock::now() + std::chrono::hours(1)};
  // Held, never served: a WebAssembly module whose initialisation failed stays INITIALIZING.
  failures->start_failed(id("stuck"), "init refused");
  // The runtime alone would say INITIALIZING. The failed start recorded above turns that into
  // FAILED with its own error text.
  provider->states["stuck"] = {ModuleLifecycleState::Initializing, 0, std::nullopt, std::nullopt, std::nullopt};

  // Asks again on each call, so the same helper serves before and after the record changes.
  const auto listed = [&] {
    std::map<std::string, json> by_name;
    const json reply = call("listModules");
    for (const auto& item : reply["modules"]) by_name[item["name"].get<std::string>()] = item;
    return by_name;
  };
  auto by_name = listed();
  const struct {
    const char* name;
    const char* state;
    const char* last_error;
  } expected[] = {
      {"broken", "FAILED", "Module load failed: Failed to spawn process: Permission denied"},
      {"reloaded", "READY", "Reload failed: Invalid manifest"},
      {"crashed", "READY", "pid 6 killed by signal 11 (SIGSEGV)"},
      {"stuck", "FAILED", "init refused"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(by_name[e.name]["status"], e.state) << e.name;
    EXPECT_EQ(by_name[e.name]["state"], e.state) << e.name;
    EXPECT_EQ(by_name[e.name]["last_error"], e.last_error) << e.name;
  }
  auto status = call("getStatus");
  // "broken" and "stuck" are the two. "reloaded" and "crashed" carry an error but run, so they are
  // not counted as failed.
  EXPECT_EQ(status["modules_failed"], 2);
  EXPECT_EQ(status["health"], "degraded");

  // A later start that succeeds ends the failure; the running module's error stays.
  failures->started(id("broken"));
  failures->started(id("reloaded"));
  by_name = listed();
  // The failure is gone but no runtime holds the module, so it falls back to LOADING with no
  // error.
  EXPECT_EQ(by_name["broken"]["status"], "LOADING");
  EXPECT_EQ(by_name["broken"]["last_error"], nullptr);
  // started() ends a failed start; it does not wipe the reload error of a module that kept
  // running.
  EXPECT_EQ(by_name["reloaded"]["last_error"], "Reload failed: Invalid manifest");
  // Unregistered, it is forgotten.
  failures->forget(id("reloaded"));
  // With the host's entry gone, the runtime's older error, hidden until now by the newer one, is
  // visible again.
  EXPECT_EQ(listed()["reloaded"]["last_error"], "pid 5 exited with status 1");
}

TEST_F(StatusMethodsTest, NodeStatusStandaloneAndOnAMeshNode) {
  // Moving the start time back gives a known uptime of 90 seconds without waiting. The field is
  // checked and then erased so that the rest can be compared as a whole.
  context_->started_at = std::chrono::system_clock::now() - std::chrono::seconds(90);
  auto standalone = call("nodeStatus");
  EXPECT_EQ(standalone["uptime_seconds"], 90);
  standalone.erase("uptime_seconds");
  EXPECT_EQ(standalone, json::parse(R"({"healthy": true, "leader_id": null, "node_id": "node-t", "peers": [],
      "role": "Standalone", "success": true})"));
  // A start time in the future (the clock was set back) reads as no uptime.
  context_->started_at = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(call("nodeStatus")["uptime_seconds"], 0);

  auto node = std::make_shared<kyr::test::StandInNode>("node-9");
  context_->mesh_cluster = std::make_shared<kyr::test::StandInCluster>(node);
  // Not the leader itself but aware of one, which is enough for a follower to be healthy.
  node->leader.store(false);
  node->leader_id = "node-1";
  auto follower = call("nodeStatus");
  EXPECT_EQ(follower["healthy"], true);
  EXPECT_EQ(follower["leader_id"], "node-1");
  EXPECT_EQ(follower["node_id"], "node-t");  // the configured id, not the mesh node's
  EXPECT_EQ(follower["role"], "Unknown");
  EXPECT_EQ(follower["peers"], json::array());
  // Neither leading nor aware of a leader, so the node now reports itself unhealthy and leader_id
  // is null.
  node->leader_id.reset();
  auto candidate = call("nodeStatus");
  EXPECT_EQ(candidate["healthy"], false);
  EXPECT_EQ(candidate["leader_id"], nullptr);
  // Leading is enough by itself: leader_id is still empty and the node is healthy again.
  node->leader.store(true);
  EXPECT_EQ(call("nodeStatus")["healthy"], true);

  // A cluster that has no node to offer is an error, not a return to the standalone reply.
  context_->mesh_cluster = std::make_shared<kyr::test::StandInCluster>(nullptr);
  EXPECT_EQ(call("nodeStatus"), json::parse(R"({"error": "Mesh cluster has no available nodes", "success": false})"));
}

TEST_F(StatusMethodsTest, WebSessionTokensAreSignedWithTheSessionSecretAndNeverLogged) {
  // Asked before a secret is configured. The refusal still carries a token field, set to null.
  EXPECT_EQ(call("createWebSession"),
            json::parse(R"({"error": "Session secret not configured - web authentication unavailable",
                            "success": false, "token": null})"));

  SessionSecret secret{};
  secret.fill(7);
  context_->cluster_session_secret = secret;
  const auto viewer = admin_methods_testing::fresh_key();
  // The token's user is entered in the trust store because the verification below is given that
  // store as well as the secret.
  ASSERT_TRUE(trust_->add_operator(viewer, core::Role::Viewer, "", "test").has_value());
  session_.public_key = viewer;
  session_.role = core::Role::Viewer;

  // Starts before the first token is made, so the search for a leaked token covers both creations.
  core::log::ScopedLogCapture capture;
  auto first = call("createWebSession");
  auto second = call("createWebSession");
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["error"], nullptr);
  const auto token = first["token"].get<std::string>();
  // Two sessions of the same user get different tokens, even when they are requested one right
  // after the other.
  EXPECT_NE(token, second["token"].get<std::string>());

  // Verified with the secret from the context, which shows that the method signed with that one.
  // The claims then name the session's key and role.
  auto checked = core::rbac::verify_web_session_token(token, secret, *trust_, core::rbac::unix_now_secs());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->sub, viewer);
  EXPECT_EQ(checked->role, "Viewer");
  // The token lives for 3600 seconds, one hour, counted from its own issue time.
  EXPECT_EQ(checked->exp - checked->iat, 3600);
  SessionSecret other{};
  // The same token checked with another secret is refused, so acceptance does depend on the
  // signature.
  EXPECT_FALSE(core::rbac::verify_web_session_token(token, other, *trust_, core::rbac::unix_now_secs()).has_value());

  // Each creation is logged with the user's key and role. The loop below then searches every
  // captured message for the text of the first token.
  EXPECT_EQ(capture.sink().count(fmt::format("Created web session token for user: {} (role: Viewer)", viewer)), 2U);
  for (const auto& event : capture.sink().events()) {
    EXPECT_EQ(event.message.find(token), std::string::npos) << event.message;
  }
}

}  // namespace kyr::host::admin_status_test
