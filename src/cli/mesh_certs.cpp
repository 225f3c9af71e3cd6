/*
 * Creates a mesh CA, or a node certificate signed by one, and stores it as a certificate file and
 * a key file. Both entry points end in write_pair, which refuses to start if either name is taken.
 * Errors come back as text, and private key buffers are overwritten with zeros once they have been
 * used.
 */
#include "cli/mesh_certs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cli/key_file.hpp"
#include "core/common/files.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/tls/mesh_certificates.hpp"
#include "core/mesh/tls/pem.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;

namespace {

// An existing directory is taken as it stands, its mode unchanged. Missing parents get default
// permissions; only the last component is made private.
TextResult<void> make_out_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return core::fail(fmt::format("Failed to create {}: {}", dir.parent_path().native(), ec.message()));
  }
  // mkdir sets the mode in the same step that makes the directory, so it is never open to others
  // in between. EEXIST covers a directory that appeared since the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::fail(fmt::format("Failed to create {}: {}", dir.native(), std::strerror(errno)));
  }
  return {};
}

// Both names must be free before either is written; the key goes first and is removed
// again when its certificate cannot be written.
TextResult<MeshFiles> write_pair(const MeshFiles& files, const core::mesh::CertifiedKey& pair) {
  for (const auto& path : {files.cert, files.key}) {
    if (core::path_exists(path, core::FollowLinks::No)) {
      return core::fail(fmt::format("Refusing to overwrite existing file {}", path.native()));
    }
  }
  if (auto written = write_new_file(files.key, pair.key_pem, 0600); !written) return core::fail(written.error());
  if (auto written = write_new_file(files.cert, pair.cert_pem, 0644); !written) {
    ::unlink(files.key.c_str());
    return core::fail(written.error());
  }
  return files;
}

}  // namespace

TextResult<MeshFiles> write_mesh_ca(const fs::path& out_dir, int days) {
  if (auto made = make_out_dir(out_dir); !made) return core::fail(made.error());
  auto ca = core::mesh::generate_mesh_ca(days);
  if (!ca) return core::fail(ca.error().to_string());
  auto written = write_pair({out_dir / "ca.crt", out_dir / "ca.key"}, *ca);
  // `written` holds paths or an error, not key text, so the buffer can be cleared whether or not
  // the files were written.
  std::fill(ca->key_pem.begin(), ca->key_pem.end(), '\0');
  return written;
}

TextResult<MeshFiles> write_node_certificate(const fs::path& ca_dir, const std::string& node_id, const fs::path& out_dir,
                                             int days) {
  // The id names the files: it is checked before it touches a path.
  if (auto checked = core::mesh::check_node_id(node_id); !checked) return core::fail(checked.error().message());
  core::mesh::CertifiedKey ca;
  // Each pointer leads into `ca`, so the loop fills both fields. A file that cannot be read ends
  // the command before anything is written.
  for (auto [name, into] : {std::pair{"ca.crt", &ca.cert_pem}, std::pair{"ca.key", &ca.key_pem}}) {
    auto text = core::mesh::read_pem_file(ca_dir / name);
    if (!text) return core::fail(text.error());
    *into = std::move(*text);
  }
  auto node = core::mesh::issue_node_certificate(ca, node_id, days);
  std::fill(ca.key_pem.begin(), ca.key_pem.end(), '\0');
  if (!node) return core::fail(node.error().to_string());
  // Made only after the certificate was issued: a bad CA or a failed issue leaves no new directory
  // behind.
  if (auto made = make_out_dir(out_dir); !made) return core::fail(made.error());
  auto written = write_pair({out_dir / (node_id + ".crt"), out_dir / (node_id + ".key")}, *node);
  std::fill(node->key_pem.begin(), node->key_pem.end(), '\0');
  return written;
}

}  // namespace kyr::cli
