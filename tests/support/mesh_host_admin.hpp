#pragma once
// What tests of host clusters send through one host's admin socket, as an operator would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/files.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/kyr_command_json.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::test {

// The operator client, with `home` as HOME, against the host `node` of `cluster`.
inline KyrRun kyr_on(const MeshHostCluster& cluster, const std::filesystem::path& home, const std::string& node,
                     std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", cluster.data_dir(node).native()});
  return run_kyr_process(home, home, std::move(args), {"NO_COLOR=1"});
}

// An operator (`kyr identity init` in a home of its own) and hosts with RBAC on that admit
// it and require no signatures: the cluster tests drive as an operator would.
class OperatorMesh {
 public:
  using Prepare = std::function<void(const std::string& id, const std::filesystem::path& data_dir)>;

  // Makes the operator and the hosts' cluster (not started).
  void form(std::vector<std::string> ids = {"node-a", "node-b", "node-c"}, Prepare prepare = {}) {
    const auto identity = run_kyr_process(home_.path(), home_.path(), {"identity", "init"}, {"NO_COLOR=1"});
    EXPECT_EQ(identity.status, 0) << identity.err;
    cluster_.emplace(MeshHostCluster::Options{
        .ids = std::move(ids),
        .args = {},
        .env = {"KYR_ENABLE_RBAC=true", "HOME=" + home_.path().native(), "KYR_REQUIRE_SIGNATURES=false"},
        .ready_limit = std::chrono::seconds(120),
        .environment_settings = true,
        .prepare = std::move(prepare)});
  }

  MeshHostCluster& cluster() { return *cluster_; }
  const std::filesystem::path& home() const { return home_.path(); }

 protected:
  // The home outlives the hosts that read it.
  core::TempDir home_ = core::TempDir::create("kyr-mesh-operator-").value();
  std::optional<MeshHostCluster> cluster_;
};

// An AddAnnotation command as `proposeCommand` takes it: a replicated write a test reads
// back from each node's `annotations` table.
inline std::string annotation_command(const std::string& target_type, const std::string& target_id,
                                      const std::string& content) {
  const auto json = core::serialize_kyr_command(
      core::KyrCommand{core::KyrCommand::AddAnnotation{target_type, target_id, "note", content, {}}});
  EXPECT_TRUE(json.has_value());
  return json ? json->dump() : std::string("{}");
}

}  // namespace kyr::test
