#pragma once
// `kyr mesh ca` and `kyr mesh cert`: the mesh CA and the node certificates it signs, as
// PEM files. Keys are written 0600 and no file is ever overwritten.
#include <filesystem>
#include <string>

#include "cli/identity.hpp"

namespace kyr::cli {

struct MeshFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Writes out_dir/ca.crt and out_dir/ca.key (creating out_dir 0700 when missing).
[[nodiscard]] TextResult<MeshFiles> write_mesh_ca(const std::filesystem::path& out_dir, int days);

// Reads ca_dir/ca.crt and ca_dir/ca.key and writes out_dir/{node_id}.crt and .key.
[[nodiscard]] TextResult<MeshFiles> write_node_certificate(const std::filesystem::path& ca_dir,
                                                           const std::string& node_id,
                                                           const std::filesystem::path& out_dir, int days);

}  // namespace kyr::cli
