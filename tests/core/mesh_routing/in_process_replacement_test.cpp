// Re-placement in the cluster of one process: a dead node's module is loaded into the
// cluster's own runtimes on the node it moves to, and its "module:{id}" address answers
// there at once through the fast local service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh_routing/local_mesh_cluster.hpp"
#include "core/mesh_routing/mesh_router.hpp"
#include "core/mesh_routing/module_replacement.hpp"
#include "core/types/module_metadata_json.hpp"
#include "support/runtime_fixture.hpp"
#include "support/short_mesh_settings.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_paths.hpp"

namespace kyr::core::mesh_routing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ReplacementArtefact, PathComesFromTheMetadataThenTheRuntime) {
  struct Case {
    RuntimeType runtime;
    std::optional<fs::path> wasm_path;
    std::optional<std::string> path_setting;
    fs::path want;
  };
  const Case cases[] = {
      {RuntimeType::Wasm, std::nullopt, std::nullopt, "m.wasm"},
      {RuntimeType::Native, std::nullopt, std::nullopt, "m.so"},
      {RuntimeType::Process, std::nullopt, std::nullopt, "m"},
      {RuntimeType::Wasm, std::nullopt, "/opt/p.wasm", "/opt/p.wasm"},
      {RuntimeType::Process, "/w/x.wasm", "/opt/p", "/w/x.wasm"},
  };
  for (const auto& c : cases) {
    ModuleMetadata m;
    m.name = "m";
    m.runtime_type = c.runtime;
    m.wasm_path = c.wasm_path;
    if (c.path_setting) m.config.settings["path"] = *c.path_setting;
    EXPECT_EQ(replacement_artefact_path(m), c.want) << c.want;
  }
}

class InProcessReplacementTest : public core::testing::RuntimeFixture {
 protected:
  void TearDown() override {
    if (cluster_) run(cluster_->shutdown());
  }
  TempDir dir_ = *TempDir::create("in-process-replacement-");
  std::shared_ptr<LocalMeshCluster> cluster_;
};

// node-2 holds a WebAssembly module when it dies: the module is deployed on a live node
// through the cluster's runtime, and a request for "module:{id}" on that node's router is
// answered there by the echo handler.
TEST_F(InProcessReplacementTest, TheMovedModuleIsDeployedAndAnswersOnItsNewNode) {
  const auto base = test::free_loopback_ports(3);
  ASSERT_NE(base, 0);
  auto config = core::testing::loopback_cluster_config(dir_.path() / "data", base, 3);
  fs::create_directories(config.data_dir);
  const ModuleId id{"echo", "0.1.0", "default"};
  {
    auto storage = run(mesh::SqliteStorage::open_mesh_db(runtime_.blocking_pool(), config.data_dir / "coordinator.db",
                                                         config.master_key));
    ASSERT_TRUE(storage) << storage.error().to_string();
    ModuleMetadata metadata;
    metadata.name = id.name;
    metadata.version = id.version;
    metadata.runtime_type = RuntimeType::Wasm;
    metadata.wasm_path = fs::path(KYR_BINARY_DIR) / "examples" / "build" / "echo.wasm";
    ASSERT_TRUE(fs::exists(*metadata.wasm_path)) << *metadata.wasm_path;
    ASSERT_TRUE(run((*storage)->register_module(id, "node-2", metadata, mesh::UnixSeconds{100})));
    const auto json = serialize_module_metadata(metadata);
    ASSERT_TRUE(json);
    const std::string text = json->dump();
    ASSERT_TRUE(run((*storage)->kv_put("__system__", "module:" + id.to_string(),
                                       std::vector<std::uint8_t>(text.begin(), text.end()), mesh::UnixSeconds{100})));
    ASSERT_TRUE(run((*storage)->close_mesh_db()));
  }
  auto options = core::testing::short_cluster_options(&runtime_, dir_.path() / "tmp");
  options.node_router_factory = mesh_router_factory();
  auto made = run(create_cluster(config, std::move(options)));
  ASSERT_TRUE(made) << made.error().to_string();
  cluster_ = *made;
  ASSERT_EQ(cluster_->module_instances().at(id).front().node_id, "node-2");

  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(cluster_->reschedule_modules_from_dead_node("node-2")));
  const auto instances = cluster_->module_instances().at(id);
  ASSERT_EQ(instances.size(), 1u);
  const std::string target = instances.front().node_id;
  ASSERT_NE(target, "node-2");
  EXPECT_TRUE(capture.sink().find("Successfully deployed module " + id.to_string() + " on node " + target))
      << "the module was not deployed";
  EXPECT_TRUE(capture.sink().find("Registered test handler for service module:" + id.to_string() + " on node " + target +
                                  " during failover"));

  std::shared_ptr<MeshRouter> router;
  for (const auto& node : cluster_->real_nodes()) {
    if (node->id() == target) router = std::dynamic_pointer_cast<MeshRouter>(node->router());
  }
  ASSERT_TRUE(router);
  message_bus::BusMessage request;
  request.topic = "ping";
  const std::string hello = "hello";
  request.payload = std::make_shared<const std::vector<std::uint8_t>>(hello.begin(), hello.end());
  auto reply = run(router->route_message("module:" + id.to_string(), request, std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto& answer = std::get<message_bus::Response::Message>(reply->value).message;
  EXPECT_EQ(answer.topic, "reply:ping");
  ASSERT_TRUE(answer.payload);
  EXPECT_EQ(std::string(answer.payload->begin(), answer.payload->end()), "Echo from " + id.to_string() + ": hello");
}

}  // namespace
}  // namespace kyr::core::mesh_routing
