/*
 * Builds client and server TLS contexts from PEM texts or freshly generated certificates and
 * proves them by running real handshakes in memory, with no sockets. Tests of bad input compare
 * the start of the error text, while tests of trust look at whether both ends complete the
 * handshake. The profile test takes the certificates apart through OpenSSL instead. Keys and
 * certificates are made anew in each test, so two sets of material never share a CA unless the
 * test signs them with the same one.
 */
#include "core/mesh/tls/mesh_tls.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/mesh/tls/mesh_certificates.hpp"
#include "core/mesh/tls/pem.hpp"

namespace kyr::core::mesh::mesh_tls_test {

// Unwraps a result that the test needs in order to go on. It throws instead of asserting because
// ASSERT macros work only in functions returning void, and this is also used in member
// initialisers. GoogleTest reports the exception as a failure of the test.
template <class T>
T must(TransportResult<T> made) {
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

// A TLS handshake between two contexts over an in-memory pipe, the client asking for
// "localhost" as the transport does. True when both ends complete it.
bool handshake(const TlsContext& client_ctx, const TlsContext& server_ctx) {
  SSL* client = SSL_new(client_ctx->native_handle());
  SSL* server = SSL_new(server_ctx->native_handle());
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  // Size 0 selects OpenSSL's default buffer size for each direction. What one end writes, the
  // other reads.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Each SSL takes over its half of the pair, used for both reading and writing, so SSL_free below
  // releases the BIOs too and they must not be freed separately.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  SSL_set_tlsext_host_name(client, "localhost");
  bool client_done = false;
  bool server_done = false;
  bool failed = false;
  // Advances one end as far as the bytes at hand allow. WANT_READ and WANT_WRITE only mean that
  // the other end has to move first; any other error ends the handshake for both.
  const auto step = [&](SSL* ssl, bool& done) {
    if (done || failed) return;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
    } else if (const int e = SSL_get_error(ssl, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      failed = true;
    }
  };
  // Both ends run in turn on this thread. The limit of 20 rounds keeps two ends that wait for each
  // other from looping forever. Both must be done: in TLS 1.3 the client completes before the
  // server has checked the client's certificate, so the client's success alone would hide a
  // refusal.
  for (int i = 0; i < 20 && !failed && !(client_done && server_done); ++i) {
    step(client, client_done);
    step(server, server_done);
  }
  // SSL_get_error also consults the thread's error queue, so entries left by a refused handshake
  // could make a later one look failed.
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  return client_done && server_done && !failed;
}

// i2d_PrivateKey writes the key type's traditional form, PKCS#1 for RSA and SEC1 for EC, so the
// label must match the key. With a null `der` OpenSSL allocates the buffer, which is released here
// once the PEM text is made.
std::string der_pem(std::string_view label, EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  std::string out = write_pem(label, std::span(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// The text must hold at least one certificate. The first is moved out of the temporary list, and
// the others are released with it.
X509Ptr first_cert(const std::string& pem) { return std::move(read_certificates(pem).value().front()); }

// The order of the members matters: `ca` is initialised first because `node` is signed with it.
// Two Material objects have unrelated CAs, though both nodes are named n1.
struct Material {
  CertifiedKey ca = must(generate_mesh_ca());
  CertifiedKey node = must(issue_node_certificate(ca, "n1"));
};

TEST(MeshTls, ReaderCases) {
  const Material m;
  const CertifiedKey other_node = must(issue_node_certificate(m.ca, "n2"));
  // This key has nothing to do with the node's certificate. It only has to be readable as PKCS#1,
  // so that a case can tell which key was picked.
  PkeyPtr rsa(EVP_RSA_gen(1024));
  ASSERT_TRUE(rsa);
  const std::string pkcs1 = der_pem("RSA PRIVATE KEY", rsa.get());
  const std::string sec1 = der_pem("EC PRIVATE KEY", read_private_key(m.node.key_pem).get());
  // Well-formed PEM lines around a body that is not Base64. Read as certificates it fails on the
  // body; read as a key it fails because it has no key section.
  const std::string garbage = "\x01\xff junk\n-----BEGIN CERTIFICATE-----\n\x80\x81!!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string ca;
    std::string cert;
    std::string key;
    std::string error;  // empty: built
  };
  // The key cases fix the order of choice: a PKCS#8 section wins over PKCS#1 wherever it stands,
  // and among several PKCS#8 sections the first is taken without trying the next. A lone PKCS#1
  // key is accepted by the reader and fails only later, when it does not fit the certificate.
  const std::vector<Case> cases = {
      {"the generated material", m.ca.cert_pem, m.node.cert_pem, m.node.key_pem, ""},
      {"PKCS#8 key before a PKCS#1 key", m.ca.cert_pem, m.node.cert_pem, m.node.key_pem + pkcs1, ""},
      {"PKCS#8 key after a PKCS#1 key", m.ca.cert_pem, m.node.cert_pem, pkcs1 + m.node.key_pem, ""},
      {"two PKCS#8 keys: the first is used", m.ca.cert_pem, m.node.cert_pem, m.node.key_pem + other_node.key_pem, ""},
      {"two PKCS#8 keys, the wrong one first", m.ca.cert_pem, m.node.cert_pem, other_node.key_pem + m.node.key_pem,
       "TLS error: Failed to create client config: "},
      {"only a PKCS#1 key is used", m.ca.cert_pem, m.node.cert_pem, pkcs1, "TLS error: Failed to create client config: "},
      {"only a SEC1 key", m.ca.cert_pem, m.node.cert_pem, sec1, "TLS error: Failed to parse node private key"},
      {"no key", m.ca.cert_pem, m.node.cert_pem, m.node.cert_pem, "TLS error: Failed to parse node private key"},
      {"garbage key", m.ca.cert_pem, m.node.cert_pem, garbage, "TLS error: Failed to parse node private key"},
      {"CA text without certificates", pkcs1, m.node.cert_pem, m.node.key_pem,
       "TLS error: Failed to create client verifier: no CA certificate"},
      {"garbage CA", garbage, m.node.cert_pem, m.node.key_pem,
       "TLS error: Failed to parse CA cert: section CERTIFICATE is not valid Base64"},
      {"truncated node section after a whole one", m.ca.cert_pem,
       m.node.cert_pem + m.ca.cert_pem.substr(0, m.ca.cert_pem.size() / 2), m.node.key_pem,
       "TLS error: Failed to parse node cert: section CERTIFICATE has no end line"},
      {"garbage node certificate", m.ca.cert_pem, garbage, m.node.key_pem,
       "TLS error: Failed to parse node cert: section CERTIFICATE is not valid Base64"},
      {"no node certificate", m.ca.cert_pem, "", m.node.key_pem, "TLS error: Failed to create client config: "},
      {"another node's certificate", m.ca.cert_pem, other_node.cert_pem, other_node.key_pem,
       "TLS error: certificate does not name node n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_tls_configs(c.ca, c.cert, c.key, "n1");
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().to_string();
      // The node talks to itself, so one certificate has to serve as both client and server
      // certificate.
      EXPECT_TRUE(handshake(built->client_config, built->server_config));
    } else {
      ASSERT_FALSE(built);
      // Only the start is compared: the entries ending in "client config: " leave the reason that
      // follows open.
      EXPECT_TRUE(built.error().to_string().starts_with(c.error)) << built.error().to_string();
    }
  }
}

// Each node is signed by a different root of the joined text. If only the first root were loaded,
// the node signed by the second would be refused.
TEST(MeshTls, EveryRootOfTheCaTextIsTrusted) {
  const Material one;
  const Material two;
  const std::string both = one.ca.cert_pem + two.ca.cert_pem;
  const auto server = must(build_tls_configs(both, one.node.cert_pem, one.node.key_pem, "n1"));
  const auto client = must(build_tls_configs(both, two.node.cert_pem, two.node.key_pem, "n1"));
  EXPECT_TRUE(handshake(client.client_config, server.server_config));
  EXPECT_TRUE(handshake(server.client_config, client.server_config));
}

TEST(MeshTls, TheChainIsPresentedLeafFirst) {
  const CertifiedKey root = must(generate_mesh_ca());
  // The same CA profile, but signed by the root rather than by itself, which gives the chain root,
  // intermediate, leaf.
  const CertifiedKey intermediate = must(sign_certificate(mesh_ca_profile(), &root));
  const CertifiedKey leaf = must(issue_node_certificate(intermediate, "n1"));
  const CertifiedKey peer = must(issue_node_certificate(root, "n2"));
  // The peer trusts the root only: the intermediate must come with the leaf.
  const auto with_chain = must(build_tls_configs(root.cert_pem, leaf.cert_pem + intermediate.cert_pem, leaf.key_pem, "n1"));
  // This builds even though the chain is incomplete; the gap shows only when a peer that knows
  // just the root tries to verify the leaf.
  const auto leaf_only = must(build_tls_configs(root.cert_pem, leaf.cert_pem, leaf.key_pem, "n1"));
  const auto other = must(build_tls_configs(root.cert_pem, peer.cert_pem, peer.key_pem, "n2"));
  EXPECT_TRUE(handshake(other.client_config, with_chain.server_config));
  EXPECT_TRUE(handshake(with_chain.client_config, other.server_config));
  EXPECT_FALSE(handshake(other.client_config, leaf_only.server_config));
  // Leaf second is no chain of n1.
  EXPECT_FALSE(build_tls_configs(root.cert_pem, intermediate.cert_pem + leaf.cert_pem, leaf.key_pem, "n1"));
}

// Each call makes a CA of its own, so a and b trust only themselves. Both directions are tried
// because each end verifies the other.
TEST(MeshTls, MaterialOfAnotherCaOrNoneIsRefused) {
  const auto a = must(generate_mesh_certificates("n1"));
  const auto b = must(generate_mesh_certificates("n2"));
  EXPECT_TRUE(handshake(a.client_config, a.server_config));
  EXPECT_FALSE(handshake(a.client_config, b.server_config));
  EXPECT_FALSE(handshake(b.client_config, a.server_config));
  // A client without a certificate of its own.
  auto bare = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  // This context loads no CA and keeps OpenSSL's default of not verifying the server, so the
  // refusal has to come from the server's demand for a client certificate.
  EXPECT_FALSE(handshake(bare, a.server_config));
}

TEST(MeshTls, ContextsFromTheObjectsMadeHereServeOnlyTheirOwnTexts) {
  const Material m;
  const Material other;
  // Without the objects, the build from `m.ca` and `m.node` below would say nothing about using
  // them.
  ASSERT_TRUE(m.ca.objects && m.node.objects);
  const auto from_texts = must(build_tls_configs(m.ca.cert_pem, m.node.cert_pem, m.node.key_pem, "n1"));
  const auto from_objects = must(build_tls_configs(m.ca, m.node, "n1"));
  EXPECT_TRUE(handshake(from_objects.client_config, from_texts.server_config));
  EXPECT_TRUE(handshake(from_texts.client_config, from_objects.server_config));

  auto misnamed = build_tls_configs(m.ca, m.node, "n2");
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().to_string(), "TLS error: certificate does not name node n2");

  // The other CA's node texts under this node's objects: the texts are what is presented,
  // so this CA's server refuses them.
  const CertifiedKey swapped{other.node.cert_pem, other.node.key_pem, m.node.objects};
  // The build succeeds because the swapped certificate and key fit each other and name n1. That
  // another CA signed them comes out only in the handshake.
  const auto from_swapped = must(build_tls_configs(m.ca, swapped, "n1"));
  EXPECT_FALSE(handshake(from_swapped.client_config, from_texts.server_config));
}

// Reads one extension of `cert` into `out`; false when absent.
template <class T>
T* extension(X509* cert, int nid, int* critical = nullptr) {
  // T must be the OpenSSL structure that belongs to `nid`, since the cast is unchecked. The caller
  // owns the result and releases it with that structure's own free function.
  return static_cast<T*>(X509_get_ext_d2i(cert, nid, critical, nullptr));
}

// Keeps the order of the certificate, so comparing the lists checks the order as well. A
// certificate without the extension gives an empty list, and GENERAL_NAMES_free accepts the null
// pointer.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = extension<GENERAL_NAMES>(cert, NID_subject_alt_name);
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      // ASN.1 strings carry their own length, so a zero byte inside a name stays in the result
      // instead of cutting it short.
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back(ASN1_STRING_length(n->d.iPAddress) == 4 ? fmt::format("IP:{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3])
                                                            : "IP:?");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Also checks that the subject is a single common name stored as UTF8String. The pointers read
// here belong to the certificate, so the text is copied out.
std::string common_name(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
  EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_UTF8STRING);
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v))};
}

// ASN1_TIME_diff splits the span into days and leftover seconds. Requiring 0 seconds means the
// validity is an exact number of days.
int valid_days(X509* cert) {
  int days = 0;
  int secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_EQ(secs, 0);
  return days;
}

TEST(MeshTls, CertificatesFollowTheProfile) {
  const CertifiedKey ca = must(generate_mesh_ca());
  const CertifiedKey node = must(issue_node_certificate(ca, "alpha-1", 30));
  // The Expect entries below hold raw pointers into these two, so both must live to the end of the
  // test.
  const X509Ptr ca_cert = first_cert(ca.cert_pem);
  const X509Ptr node_cert = first_cert(node.cert_pem);
  struct Expect {
    X509* cert;
    std::string cn;
    std::vector<std::string> names;
    bool is_ca;
    int days;
  };
  for (const auto& e : {Expect{ca_cert.get(), "KYR Mesh CA", {"DNS:ca.kyr.internal"}, true, 3650},
                        Expect{node_cert.get(), "KYR Mesh Node",
                               {"DNS:alpha-1.node.kyr.internal", "DNS:localhost", "IP:127.0.0.1"}, false, 30}}) {
    SCOPED_TRACE(e.cn);
    EXPECT_EQ(X509_get_version(e.cert), X509_VERSION_3);
    EXPECT_EQ(common_name(e.cert), e.cn);
    EXPECT_EQ(alt_names(e.cert), e.names);
    EXPECT_EQ(valid_days(e.cert), e.days);
    EXPECT_EQ(X509_get_signature_nid(e.cert), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(e.cert);
    std::array<char, 32> group{};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), nullptr), 1);
    EXPECT_STREQ(group.data(), "prime256v1");
    // Serial: SHA-256 of the uncompressed public point, 20 bytes, top bit clear.
    std::array<unsigned char, 65> point{};
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len), 1);
    ASSERT_EQ(len, 65u);
    EXPECT_EQ(point[0], 4);
    std::array<unsigned char, 32> digest{};
    EVP_Digest(point.data(), len, digest.data(), nullptr, EVP_sha256(), nullptr);
    // A set top bit would make the DER integer need an extra leading zero byte. Clearing it turns
    // a first byte of 0xC3 into 0x43, so the serial stays positive and within 20 bytes.
    digest[0] &= 0x7f;
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(e.cert), nullptr);
    BIGNUM* expected = BN_bin2bn(digest.data(), 20, nullptr);
    // Compared as numbers, so leading zero bytes, which DER drops, make no difference.
    EXPECT_EQ(BN_cmp(serial, expected), 0);
    BN_free(serial);
    BN_free(expected);
    int critical = 0;
    auto* bc = extension<BASIC_CONSTRAINTS>(e.cert, NID_basic_constraints, &critical);
    // The node certificate must lack the extension altogether, not merely say that it is no CA.
    // For the CA it must be critical and set no limit on the path length.
    EXPECT_EQ(bc != nullptr, e.is_ca);
    if (bc != nullptr) {
      EXPECT_NE(bc->ca, 0);
      EXPECT_EQ(bc->pathlen, nullptr);
      EXPECT_EQ(critical, 1);
    }
    BASIC_CONSTRAINTS_free(bc);
    for (int nid : {NID_key_usage, NID_ext_key_usage, NID_name_constraints, NID_crl_distribution_points}) {
      // The search starts before the first extension and gives a negative index when none is
      // found.
      EXPECT_LT(X509_get_ext_by_NID(e.cert, nid, -1), 0) << OBJ_nid2sn(nid);
    }
  }
  // X509_verify checks only the signature against a key, so the link by name from the node to its
  // CA is compared separately. The CA verifies with its own key because it is self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(node_cert.get()), X509_get_subject_name(ca_cert.get())), 0);
  EXPECT_EQ(X509_verify(node_cert.get(), X509_get0_pubkey(ca_cert.get())), 1);
  EXPECT_EQ(X509_verify(ca_cert.get(), X509_get0_pubkey(ca_cert.get())), 1);
}

TEST(MeshTls, NodeCertificatesAreIssuedOnlyForNodeIdsByACa) {
  const Material m;
  const Material other;
  struct Case {
    std::string name;
    CertifiedKey ca;
    std::string node_id;
    int days;
    std::string error;
  };
  // The cases with only two texts in braces leave `objects` empty, so they go through the texts
  // alone. The last two repeat bad texts beside valid objects and must fail with the same
  // messages. Most messages are given only up to the part that identifies the failure.
  const std::vector<Case> cases = {
      {"a 64-byte node id", m.ca, std::string(64, 'a'), 365,
       "TLS error: Failed to create node params: Node ID '" + std::string(64, 'a') +
           "' is not a DNS label (1-63 lower-case letters, digits and hyphens)"},
      {"upper case", m.ca, "N1", 365, "TLS error: Failed to create node params: Node ID 'N1'"},
      {"a name of two labels", m.ca, "n1.evil", 365, "TLS error: Failed to create node params: Node ID 'n1.evil'"},
      {"days out of range", m.ca, "n1", 0, "TLS error: Failed to create node params: days must be 1 to 36500"},
      {"a CA key of another CA", {m.ca.cert_pem, other.ca.key_pem}, "n1", 365,
       "TLS error: Failed to create issuer: the CA key does not belong to the CA certificate"},
      {"a node certificate as CA", m.node, "n2", 365,
       "TLS error: Failed to create issuer: the certificate is not a CA certificate"},
      {"garbage as CA", {"garbage", "garbage"}, "n2", 365, "TLS error: Failed to create issuer: no CA certificate"},
      // Objects kept beside texts that changed are not used: the texts are read.
      {"another CA's key beside this CA's objects", {m.ca.cert_pem, other.ca.key_pem, m.ca.objects}, "n1", 365,
       "TLS error: Failed to create issuer: the CA key does not belong to the CA certificate"},
      {"garbage beside a CA's objects", {"garbage", "garbage", m.ca.objects}, "n2", 365,
       "TLS error: Failed to create issuer: no CA certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issued = issue_node_certificate(c.ca, c.node_id, c.days);
    ASSERT_FALSE(issued);
    EXPECT_TRUE(issued.error().to_string().starts_with(c.error)) << issued.error().to_string();
  }
  // The longest id allowed: 63 letters pass where the first case's 64 do not.
  const auto last = issue_node_certificate(m.ca, std::string(63, 'a'));
  EXPECT_TRUE(last) << last.error().to_string();
}

}  // namespace kyr::core::mesh::mesh_tls_test
