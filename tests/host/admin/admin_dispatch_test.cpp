#include "host/admin/admin_dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "admin_test_support.hpp"
#include "core/log/log_capture.hpp"
#include "host/admin/admin_roles.hpp"

namespace kyr::host::admin_dispatch_test {

using namespace kyr::host::admin_test;
using core::Role;

// The methods each role adds, written out here so a slip in the server's table shows.
const std::vector<std::string> kViewerMethods = {
    "getStatus",          "listModules",    "getModuleInfo",      "createWebSession", "nodeStatus",
    "clusterInfo",        "clusterHealth",  "clusterMetrics",     "queryTrustPolicies", "getTrustPolicy",
    "queryTrustAuditLog", "getNodeLabels",  "capabilityList"};
const std::vector<std::string> kOperatorMethods = {
    "registerModule", "unregisterModule", "registerDeployment", "nodeJoin",        "nodeLeave",
    "clusterValidate", "addNode",         "removeNode",         "setNodeLabels",   "removeNodeLabels",
    "capabilityGrant", "capabilityRevoke", "sendMessage"};
// proposeCommand can rewrite the session secret: Admin only.
const std::vector<std::string> kAdminMethods = {"trustAdd",  "trustRemove",     "trustUpdate",
                                                "trustList", "capabilityClear", "proposeCommand"};

class AdminDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_calls();
    store_ = std::make_shared<core::rbac::TrustStore>(
        core::rbac::TrustStore::open(dir_.path() / "trust_store.toml").value());
    for (const auto& [op, role] :
         {std::pair{&viewer_, Role::Viewer}, std::pair{&operator_, Role::Operator}, std::pair{&admin_, Role::Admin}}) {
      ASSERT_TRUE(store_->add_operator(op->hex, role, "test", "test"));
    }
    context_->trust_store = store_;
    context_->audit_logger = core::rbac::AuditLogger::open(audit_path()).value();
  }

  Json dispatch(const Json& request, const AdminSession& session, AdminMethodLookup lookup = recording_lookup) {
    asio::io_context io;
    auto reply = asio::co_spawn(io, handle_admin_request(request, session, context_, std::move(lookup)),
                                asio::use_future);
    io.run();
    return reply.get();
  }

  static AdminSession session_of(const Operator& op, Role role) {
    return AdminSession{.public_key = op.hex, .role = role, .session_id = core::Uuid::new_v4().to_string(),
                        .authenticated_at = std::chrono::system_clock::now()};
  }

  fs::path audit_path() const { return dir_.path() / "audit.jsonl"; }
  std::vector<Json> events() const { return audit_events(audit_path()); }

  core::TempDir dir_ = core::TempDir::create("kyr-dispatch-").value();
  Operator viewer_, operator_, admin_;
  std::shared_ptr<core::rbac::TrustStore> store_;
  std::shared_ptr<AdminContext> context_ = std::make_shared<AdminContext>();
};

TEST_F(AdminDispatchTest, TheRoleTableHoldsEachMethodOnceAtItsRole) {
  const auto& table = admin_method_roles();
  std::set<std::string> expected;
  for (const auto* group : {&kViewerMethods, &kOperatorMethods, &kAdminMethods}) expected.insert(group->begin(), group->end());
  EXPECT_EQ(table.size(), 32U);
  EXPECT_EQ(expected.size(), 32U);
  for (const auto& [name, role] : table) EXPECT_TRUE(expected.contains(name)) << name;
}

TEST_F(AdminDispatchTest, RoleByMethodMatrix) {
  struct Caller {
    const Operator* op;
    Role role;
  };
  const Caller callers[] = {{&viewer_, Role::Viewer}, {&operator_, Role::Operator}, {&admin_, Role::Admin}};
  struct Method {
    std::string name;
    int least;  // 1 Viewer, 2 Operator, 3 Admin, 4 nobody
  };
  std::vector<Method> methods;
  for (const auto& m : kViewerMethods) methods.push_back({m, 1});
  for (const auto& m : kOperatorMethods) methods.push_back({m, 2});
  for (const auto& m : kAdminMethods) methods.push_back({m, 3});
  // Names are matched exactly: no variant of a name reaches a method, not even for an Admin.
  for (const char* m : {"GetStatus", "getstatus", "getStatus ", " trustList", "noSuchMethod", ""}) methods.push_back({m, 4});

  for (const auto& caller : callers) {
    const auto session = session_of(*caller.op, caller.role);
    const std::string role(core::role_name(caller.role));
    for (const auto& method : methods) {
      SCOPED_TRACE(role + " calls '" + method.name + "'");
      forget_calls();
      const bool allowed = static_cast<int>(caller.role) >= method.least;
      const std::string outcome = allowed ? "allowed" : "denied";
      const double counted = permission_checks(role, method.name, outcome);
      const Json reply = dispatch({{"method", method.name}, {"x", 1}}, session);

      EXPECT_EQ(permission_checks(role, method.name, outcome), counted + 1);
      const auto audited = events();
      ASSERT_FALSE(audited.empty());
      const Json& last = audited.back();
      EXPECT_EQ(last["operation"], method.name);
      EXPECT_EQ(last["role"], role);
      EXPECT_EQ(last["public_key"], caller.op->hex);
      EXPECT_EQ(last["session_id"], session.session_id);
      if (allowed) {
        EXPECT_EQ(called_methods(), std::vector<std::string>{method.name});
        EXPECT_EQ(reply, (Json{{"error", nullptr}, {"success", true}}));
        EXPECT_EQ(last["result"], "success");
        EXPECT_EQ(last["details"], "operation completed");
      } else {
        EXPECT_TRUE(called_methods().empty());
        EXPECT_EQ(reply, (Json{{"error", "Permission denied: operation '" + method.name + "' requires higher privileges"},
                               {"success", false}}));
        EXPECT_EQ(last["result"], "denied");
        EXPECT_EQ(last["details"],
                  "Insufficient permissions (effective_role=" + role + ", session_role=" + role + ")");
      }
    }
  }
}

TEST_F(AdminDispatchTest, WithoutATrustStoreTheSessionRoleDecidesAndNothingIsReread) {
  context_->trust_store.reset();
  // A key no store knows: with RBAC off the handshake made it Admin.
  const Operator stranger;
  const auto session = session_of(stranger, Role::Admin);
  for (const auto* group : {&kViewerMethods, &kOperatorMethods, &kAdminMethods}) {
    for (const auto& method : *group) {
      forget_calls();
      EXPECT_EQ(dispatch({{"method", method}}, session)["success"], true) << method;
      EXPECT_EQ(called_methods(), std::vector<std::string>{method});
    }
  }
  EXPECT_EQ(dispatch({{"method", "GetStatus"}}, session)["success"], false);
  // A Viewer session stays a Viewer: the role check still applies.
  EXPECT_EQ(dispatch({{"method", "trustList"}}, session_of(stranger, Role::Viewer))["success"], false);
}

TEST_F(AdminDispatchTest, RequestsWithoutAMethodAreRefusedBeforeAnyCheck) {
  const auto session = session_of(admin_, Role::Admin);
  const auto before = events().size();
  for (const Json& request : {Json{{"method", 5}}, Json::array({1, 2}), Json("getStatus"), Json::object(),
                              Json{{"Method", "getStatus"}}, Json(nullptr)}) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(dispatch(request, session),
              (Json{{"error", "Missing 'method' field in request"}, {"success", false}}));
  }
  EXPECT_EQ(events().size(), before);
  EXPECT_TRUE(called_methods().empty());
}

TEST_F(AdminDispatchTest, ARegradedOperatorIsJudgedByTheStoreOnTheNextRequest) {
  core::log::ScopedLogCapture logs;
  const auto session = session_of(viewer_, Role::Viewer);
  EXPECT_EQ(dispatch({{"method", "trustList"}}, session)["success"], false);

  ASSERT_TRUE(store_->update_role(viewer_.hex, Role::Admin));
  const auto before = events().size();
  EXPECT_EQ(dispatch({{"method", "trustList"}}, session)["success"], true);
  EXPECT_EQ(called_methods(), std::vector<std::string>{"trustList"});
  auto audited = events();
  ASSERT_EQ(audited.size(), before + 2);
  EXPECT_EQ(audited[before]["result"], "role_changed");
  EXPECT_EQ(audited[before]["role"], "Viewer");
  EXPECT_EQ(audited[before]["details"], "Session role Viewer differs from current role Admin");
  EXPECT_EQ(audited[before + 1]["result"], "success");
  EXPECT_EQ(audited[before + 1]["role"], "Admin");
  EXPECT_EQ(logs.sink().count("Role changed mid-session: public_key=" + viewer_.hex +
                              ", session_role=Viewer, current_role=Admin"),
            1U);

  // Demoted below its session's role: refused under the store's role.
  ASSERT_TRUE(store_->update_role(viewer_.hex, Role::Viewer));
  const auto admin_session = session_of(viewer_, Role::Admin);
  const Json refused = dispatch({{"method", "setNodeLabels"}}, admin_session);
  EXPECT_EQ(refused["error"], "Permission denied: operation 'setNodeLabels' requires higher privileges");
  EXPECT_EQ(events().back()["details"], "Insufficient permissions (effective_role=Viewer, session_role=Admin)");
  EXPECT_EQ(called_methods(), std::vector<std::string>{"trustList"});
}

TEST_F(AdminDispatchTest, ARemovedOperatorIsRefusedOnEveryLaterRequest) {
  const auto session = session_of(operator_, Role::Operator);
  EXPECT_EQ(dispatch({{"method", "getStatus"}}, session)["success"], true);
  ASSERT_TRUE(store_->remove_operator(operator_.hex));
  forget_calls();
  const double denied = permission_checks("Operator", "getStatus", "denied");
  const double allowed = permission_checks("Operator", "getStatus", "allowed");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dispatch({{"method", "getStatus"}}, session),
              (Json{{"error",
                     "Access revoked: your operator credentials have been removed. Please contact an administrator."},
                    {"success", false}}));
    const Json last = events().back();
    EXPECT_EQ(last["result"], "revoked");
    EXPECT_EQ(last["role"], "Operator");
    EXPECT_EQ(last["details"], "Operator removed from trust store during active session");
  }
  EXPECT_TRUE(called_methods().empty());
  // No role check was made.
  EXPECT_EQ(permission_checks("Operator", "getStatus", "denied"), denied);
  EXPECT_EQ(permission_checks("Operator", "getStatus", "allowed"), allowed);
}

TEST_F(AdminDispatchTest, TheOperationAuditFollowsTheReply) {
  const auto session = session_of(admin_, Role::Admin);
  struct Case {
    const char* name;
    Json reply;
    std::string result;
    std::string details;
  };
  const Case cases[] = {
      {"result fields alone", {{"modules", Json::array()}, {"uptime_secs", 5}}, "success", "operation completed"},
      {"success with null error", {{"error", nullptr}, {"success", true}}, "success", "operation completed"},
      {"failure", {{"error", "boom"}, {"success", false}}, "failed", "boom"},
      {"module id", {{"module_id", "m@1.0.0/x"}, {"success", true}}, "success", "module_id: m@1.0.0/x"},
      {"error wins over module id", {{"error", "e"}, {"module_id", "m"}, {"success", false}}, "failed", "e"},
      {"found but an error", {{"error", "not there"}, {"found", false}}, "failed", "not there"},
      {"success not a boolean", {{"success", "true"}}, "failed", "operation completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch({{"method", "getModuleInfo"}, {"reply", c.reply}}, session), c.reply);
    const Json last = events().back();
    EXPECT_EQ(last["result"], c.result);
    EXPECT_EQ(last["details"], c.details);
  }
}

TEST_F(AdminDispatchTest, AMissingOrThrowingHandlerIsAnsweredAndAudited) {
  const auto session = session_of(admin_, Role::Admin);
  const Json unknown = dispatch({{"method", "getStatus"}}, session, [](std::string_view) -> AdminMethodHandler {
    return nullptr;
  });
  EXPECT_EQ(unknown, (Json{{"error", "Unknown method: getStatus"}, {"success", false}}));
  EXPECT_EQ(events().back()["result"], "failed");

  const Json thrown = dispatch({{"method", "nodeStatus"}}, session, [](std::string_view) -> AdminMethodHandler {
    return &throwing_method;
  });
  EXPECT_EQ(thrown, (Json{{"error", "Internal error"}, {"success", false}}));
  EXPECT_EQ(events().back()["details"], "Internal error");
}

TEST_F(AdminDispatchTest, LogCopiesHideCredentialsAtAnyDepth) {
  const Json value = {{"token", "t1"},
                      {"nested", {{"session_secret", "s"}, {"list", Json::array({Json{{"Token", "t2"}}})}}},
                      {"seed_hex", "00"},
                      {"name", "kept"}};
  EXPECT_EQ(redacted_for_log(value),
            (Json{{"token", "<redacted>"},
                  {"nested", {{"session_secret", "<redacted>"}, {"list", Json::array({Json{{"Token", "<redacted>"}}})}}},
                  {"seed_hex", "<redacted>"},
                  {"name", "kept"}}));
}

}  // namespace kyr::host::admin_dispatch_test
