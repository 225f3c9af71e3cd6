#pragma once
// What tests of host clusters send through one host's admin socket, as an operator would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
