// `kyr mesh ca` and `kyr mesh cert`: files, modes, refusals, and material a node takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/kyr_command.hpp"
#include "core/common/files.hpp"
#include "core/mesh/tls/mesh_tls.hpp"
#include "core/mesh/tls/pem.hpp"

namespace kyr::cli::mesh_certs_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string text_of(const fs::path& path) { return core::read_file(path).value_or("<unreadable>"); }

class MeshCertsTest : public ::testing::Test {
 protected:
  Outcome kyr(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = run_kyr(args, out, err, KyrEnvironment{dir_.path(), std::nullopt});
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  core::TempDir dir_ = core::TempDir::create("kyr-mesh-").value();
};

TEST_F(MeshCertsTest, CaAndNodeCertificatesAreWrittenOnce) {
  ASSERT_EQ(kyr({"mesh", "ca", "--out", at("ca").native()}).status, kExitOk);
  const auto node = kyr({"mesh", "cert", "--ca", at("ca").native(), "--node-id", "n1", "--out", at("n1").native()});
  ASSERT_EQ(node.status, kExitOk) << node.err;
  EXPECT_EQ(node.out, "Wrote the certificate of node n1 " + at("n1/n1.crt").native() + " and its key " +
                          at("n1/n1.key").native() + "\n");
  EXPECT_EQ(mode_of(at("ca/ca.key")), 0600u);
  EXPECT_EQ(mode_of(at("n1/n1.key")), 0600u);
  EXPECT_EQ(mode_of(at("ca")) & 0077, 0u);

  // The files are what a node of that id starts with, and no other node.
  const std::string ca = text_of(at("ca/ca.crt"));
  const std::string cert = text_of(at("n1/n1.crt"));
  const std::string key = text_of(at("n1/n1.key"));
  EXPECT_TRUE(core::mesh::build_tls_configs(ca, cert, key, "n1"));
  EXPECT_EQ(core::mesh::build_tls_configs(ca, cert, key, "n2").error().to_string(),
            "TLS error: certificate does not name node n2");

  // Never overwritten, whichever file is in the way.
  const std::string ca_key = text_of(at("ca/ca.key"));
  const auto again = kyr({"mesh", "ca", "--out", at("ca").native()});
  EXPECT_EQ(again.status, kExitFailed);
  EXPECT_EQ(again.err, "Error: Refusing to overwrite existing file " + at("ca/ca.crt").native() + "\n");
  EXPECT_EQ(text_of(at("ca/ca.key")), ca_key);
  ASSERT_EQ(::unlink(at("n1/n1.crt").c_str()), 0);
  const auto reissue = kyr({"mesh", "cert", "--ca", at("ca").native(), "--node-id", "n1", "--out", at("n1").native()});
  EXPECT_EQ(reissue.err, "Error: Refusing to overwrite existing file " + at("n1/n1.key").native() + "\n");
  EXPECT_FALSE(core::path_exists(at("n1/n1.crt"), core::FollowLinks::No));
  EXPECT_EQ(text_of(at("n1/n1.key")), key);
}

TEST_F(MeshCertsTest, DaysSetTheValidity) {
  ASSERT_EQ(kyr({"mesh", "ca", "--out", at("ca").native(), "--days", "20"}).status, kExitOk);
  ASSERT_EQ(kyr({"mesh", "cert", "--ca", at("ca").native(), "--node-id", "n1", "--out", at("ca").native(), "--days",
                 "2"})
                .status,
            kExitOk);
  for (const auto& [file, days] : {std::pair{"ca/ca.crt", 20}, std::pair{"ca/n1.crt", 2}}) {
    auto certs = core::mesh::read_certificates(text_of(at(file)));
    ASSERT_TRUE(certs && certs->size() == 1) << file;
    int d = 0;
    int s = 0;
    ASSERT_EQ(ASN1_TIME_diff(&d, &s, X509_get0_notBefore(certs->front().get()), X509_get0_notAfter(certs->front().get())),
              1);
    EXPECT_EQ(d, days) << file;
  }
  EXPECT_EQ(kyr({"mesh", "ca", "--out", at("x").native(), "--days", "0"}).status, kExitUsage);
  EXPECT_EQ(kyr({"mesh", "ca", "--out", at("x").native(), "--days", "36501"}).status, kExitUsage);
}

TEST_F(MeshCertsTest, HostileInputsWriteNothing) {
  ASSERT_EQ(kyr({"mesh", "ca", "--out", at("ca").native()}).status, kExitOk);
  fs::create_directory(at("bad"));
  std::ofstream(at("bad/ca.crt")) << "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n";
  std::ofstream(at("bad/ca.key")) << text_of(at("ca/ca.key"));
  fs::create_directory(at("linked"));
  fs::copy_file(at("ca/ca.crt"), at("linked/ca.crt"));
  fs::create_symlink(at("ca/ca.key"), at("linked/ca.key"));
  struct Case {
    std::string name;
    std::string ca;
    std::string node_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a path as node id", "ca", "../evil", "Error: Node ID '../evil' is not a DNS label"},
      {"a 64-byte node id", "ca", std::string(64, 'a'), "Error: Node ID '" + std::string(64, 'a') + "' is not"},
      {"garbage CA certificate", "bad", "n1",
       "Error: TLS error: Failed to create issuer: section CERTIFICATE is not valid Base64"},
      {"a linked CA key", "linked", "n1", "Error: Failed to read " + at("linked/ca.key").native() + ": "},
      {"no CA", "none", "n1", "Error: Failed to read " + at("none/ca.crt").native() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = kyr({"mesh", "cert", "--ca", at(c.ca).native(), "--node-id", c.node_id, "--out", at("out").native()});
    EXPECT_EQ(o.status, kExitFailed);
    EXPECT_TRUE(o.err.starts_with(c.error)) << o.err;
    EXPECT_FALSE(core::path_exists(at("evil.crt"), core::FollowLinks::No));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(at("out"), ec) || fs::is_empty(at("out"), ec));
  }
}

}  // namespace kyr::cli::mesh_certs_test
