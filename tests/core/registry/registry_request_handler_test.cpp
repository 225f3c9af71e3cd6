// The control plane's answers to workers: lookups from the registry's view, and
// writes applied only for known senders and, for removals and health reports, only
// for modules that run on the sender.
#include "core/registry/registry_request_handler.hpp"

#include <gtest/gtest.h>

#include "core/mesh/registry/forwarded_submission.hpp"
#include "core/registry/registry_write_operation.hpp"
#include "distributed_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

class RegistryRequestHandlerTest : public DistributedFixture {
 protected:
  mesh::RegistryQueryOutcome query(std::string text) { return run(registry_query_handler(registry_)(std::move(text))); }
  mesh::HandlerOutcome write(const std::string& payload, const std::string& sender) {
    auto handler = registry_write_handler(
        registry_, [](const std::string& id) { return id == "worker-1" || id == "worker-2"; },
        [this](std::string payload, std::string) -> boost::asio::awaitable<mesh::HandlerOutcome> {
          submissions_.push_back(std::move(payload));
          co_return mesh::HandlerOutcome{true, {}};
        });
    return run(handler(payload, sender));
  }
  static std::string op_text(const WriteOperation& op) { return write_operation_json(op).value(); }
  static std::string register_text(const ModuleId& id, std::vector<std::string> provides) {
    ModuleCapabilities caps;
    caps.provides = std::move(provides);
    ModuleMetadata meta;
    meta.name = id.name;
    meta.version = id.version;
    meta.description = "from a worker";
    return op_text(WriteOperation::register_module(id, capabilities_json(caps).value(), registry_metadata_json(meta).value()));
  }
  bool listed(const ModuleId& id) {
    auto modules = run(registry_->list_modules());
    return modules && std::ranges::find(*modules, id) != modules->end();
  }
  std::vector<std::string> submissions_;
};

TEST_F(RegistryRequestHandlerTest, LookupsAnswerFromTheView) {
  const ModuleId id{"kv", "1.0.0", "one"};
  add(id, caps({"kv.get"}));
  auto found = query(R"({"name":"kv","version":"1.0.0","instance":"one","extra":true})");
  ASSERT_TRUE(found.result);
  EXPECT_FALSE(found.error);
  auto record = deserialize_module_metadata(*found.result);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->provides_services, std::vector<std::string>{"kv.get"});
  EXPECT_TRUE(found.result->starts_with(R"({"name":"kv","version":"1.0.0","runtime_type":"Native","config":)"));

  auto other_instance = query(R"({"name":"kv","version":"1.0.0","instance":"two"})");
  EXPECT_FALSE(other_instance.result);
  EXPECT_FALSE(other_instance.error);

  for (const auto* bad : {"", "not json", R"({"name":"kv","version":"1.0.0"})"}) {
    auto refused = query(bad);
    EXPECT_FALSE(refused.result) << bad;
    ASSERT_TRUE(refused.error) << bad;
    EXPECT_TRUE(refused.error->starts_with("Failed to deserialize module_id: ")) << *refused.error;
  }
  EXPECT_NE(query(R"({"name":"kv","version":"1.0.0"})").error->find("missing field `instance`"), std::string::npos);
}

TEST_F(RegistryRequestHandlerTest, AWorkerRegistersReportsAndRemovesItsOwnModule) {
  const ModuleId id{"echo", "1.0.0", "w1"};
  auto registered = write(register_text(id, {"echo.v1"}), "worker-1");
  ASSERT_TRUE(registered.success) << registered.error.value_or("");
  ASSERT_TRUE(listed(id));
  auto placed = state_->placements.get(id);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->size(), 1U);
  EXPECT_EQ(placed->front().node_id, "worker-1");
  auto stored = state_->modules.get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config.settings["description"], "from a worker");
  EXPECT_EQ(stored->provides_services, std::vector<std::string>{"echo.v1"});

  EXPECT_TRUE(write(op_text(WriteOperation::update_health(id, HealthStatus::degraded("slow"))), "worker-1").success);
  auto removed = write(op_text(WriteOperation::unregister_module(id)), "worker-1");
  EXPECT_TRUE(removed.success) << removed.error.value_or("");
  EXPECT_FALSE(listed(id));
}

TEST_F(RegistryRequestHandlerTest, AttacksAreRefusedAndChangeNothing) {
  const ModuleId theirs{"echo", "1.0.0", "w1"};
  ASSERT_TRUE(write(register_text(theirs, {"echo.v1"}), "worker-1").success);
  const ModuleId cp_module{"sys", "1.0.0", "cp"};
  add(cp_module, caps({"sys"}));
  const auto before = submitter_->submitted().size();

  struct Case {
    std::string name;
    std::string payload;
    std::string sender;
    std::string error;
  };
  const std::vector<Case> cases{
      {"non-member", register_text({"evil", "1.0.0", "x"}, {"*"}), "mallory",
       "Registry write refused: node mallory is not a known node of the cluster"},
      {"empty sender", op_text(WriteOperation::unregister_module(theirs)), "",
       "Registry write refused: node  is not a known node of the cluster"},
      {"another worker's removal", op_text(WriteOperation::unregister_module(theirs)), "worker-2",
       "Registry write refused: module echo@1.0.0/w1 is not placed on node worker-2"},
      {"another worker's health", op_text(WriteOperation::update_health(theirs, HealthStatus::unhealthy("x"))),
       "worker-2", "Registry write refused: module echo@1.0.0/w1 is not placed on node worker-2"},
      {"a control-plane module's removal", op_text(WriteOperation::unregister_module(cp_module)), "worker-1",
       "Registry write refused: module sys@1.0.0/cp is not placed on node worker-1"},
      {"taking over a registration", register_text(theirs, {"*"}), "worker-2",
       "Registry write refused: module echo@1.0.0/w1 is not placed on node worker-2"},
      {"metadata of another module",
       op_text(WriteOperation::register_module({"evil", "1.0.0", "x"}, capabilities_json(ModuleCapabilities{}).value(),
                                               registry_metadata_json(ModuleMetadata{.name = "echo", .version = "1.0.0"})
                                                   .value())),
       "worker-1", "Registry write refused: metadata names echo@1.0.0, not module evil@1.0.0/x"},
      {"4 MiB of garbage", std::string(4 << 20, '['), "worker-1", "Registry write refused: invalid write operation: "},
      {"unknown operation", R"({"Drop":{"module_id":{"name":"a","version":"1","instance":"i"}}})", "worker-1",
       "Registry write refused: invalid write operation: unknown write operation `Drop`"},
      {"bad health text",
       R"({"UpdateHealth":{"module_id":{"name":"echo","version":"1.0.0","instance":"w1"},"status":"fine"}})",
       "worker-1", "Registry write refused: invalid write operation: unknown health status `fine`"},
      {"bad capabilities",
       R"({"Register":{"module_id":{"name":"n","version":"1","instance":"i"},"capabilities_json":"[]","metadata_json":"{}"}})",
       "worker-1", "Registry write refused: invalid capabilities_json: "},
  };
  for (const auto& c : cases) {
    auto outcome = write(c.payload, c.sender);
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_TRUE(outcome.error.value_or("").starts_with(c.error)) << c.name << ": " << outcome.error.value_or("");
  }
  EXPECT_EQ(submitter_->submitted().size(), before);
  EXPECT_TRUE(listed(theirs));
  EXPECT_TRUE(listed(cp_module));
  EXPECT_TRUE(submissions_.empty());
}

TEST_F(RegistryRequestHandlerTest, FollowerProposalsStillReachTheirHandler) {
  const std::string proposal = std::string(mesh::registry::kForwardedSubmissionPrefix) + "AAAA";
  EXPECT_TRUE(write(proposal, "anyone").success);
  EXPECT_EQ(submissions_, std::vector<std::string>{proposal});
}

}  // namespace
}  // namespace kyr::core::registry::testing
