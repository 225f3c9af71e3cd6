#pragma once
// What tests of host clusters send through one host's admin socket, as an operator would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/types/kyr_command.hpp"
#include "core/types/kyr_command_json.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::test {

// The operator client, with `home` as HOME, against the host `node` of `cluster`.
inline KyrRun kyr_on(const MeshHostCluster& cluster, const std::filesystem::path& home, const std::string& node,
                     std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", cluster.data_dir(node).native()});
  return run_kyr_process(home, home, std::move(args), {"NO_COLOR=1"});
}

// `kyr cluster status --json` on `node`: the reply, or an empty object while the verb
// fails (a member mid-election).
inline nlohmann::json cluster_status_on(const MeshHostCluster& cluster, const std::filesystem::path& home,
                                        const std::string& node) {
  const auto run = kyr_on(cluster, home, node, {"cluster", "status", "--json"});
  auto reply = run.status == 0 ? nlohmann::json::parse(run.out, nullptr, false) : nlohmann::json::object();
  return reply.is_object() ? reply : nlohmann::json::object();
}

// The leader `node` names ("" for none); nullopt when it did not answer.
inline std::optional<std::string> leader_named_by(const MeshHostCluster& cluster, const std::filesystem::path& home,
                                                  const std::string& node) {
  const auto status = cluster_status_on(cluster, home, node).value("nodeStatus", nlohmann::json::object());
  if (status.empty()) return std::nullopt;
  const auto leader = status.value("leader_id", nlohmann::json());
  return leader.is_string() ? leader.get<std::string>() : std::string();
}

// The leader every host of `cluster` names once they agree (an election on a loaded
// machine may move it between tests); "" when they do not agree within `limit`.
inline std::string agreed_leader(const MeshHostCluster& cluster, const std::filesystem::path& home,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string leader;
  const bool agreed = eventually(
      [&] {
        std::set<std::string> named;
        for (const auto& id : cluster.ids()) named.insert(leader_named_by(cluster, home, id).value_or(""));
        if (named.size() != 1 || named.begin()->empty()) return false;
        leader = *named.begin();
        return true;
      },
      limit);
  return agreed ? leader : std::string();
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

  // The operator's client on the host `node`.
  KyrRun kyr(const std::string& node, std::vector<std::string> args) const {
    return kyr_on(*cluster_, home_.path(), node, std::move(args));
  }
  nlohmann::json status_of(const std::string& node) const { return cluster_status_on(*cluster_, home_.path(), node); }
  std::string agreed_leader() const { return test::agreed_leader(*cluster_, home_.path()); }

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
