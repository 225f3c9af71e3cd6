#pragma once
// An in-process certificate authority for the mesh TLS tests: a fresh EC P-256 CA and
// node certificates it signs, with the node's DNS name, another name, none, or already
// expired. Everything lives in memory as PEM texts.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/mesh/transport/handshake.hpp"
#include "core/mesh/transport/tls_config.hpp"

namespace kyr::test {

class TestCa {
 public:
  struct Options {
    // The DNS names the certificate carries; empty for none.
    std::vector<std::string> dns_names;
    bool expired = false;
  };

  explicit TestCa(const std::string& common_name = "Kyr Test Mesh CA") : key_(new_key()), cert_(X509_new(), X509_free) {
    X509* c = cert_.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial_++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
    X509_set_pubkey(c, key_.get());
    set_name(X509_get_subject_name(c), common_name);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
    if (X509_sign(c, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("CA signing failed");
  }

  [[nodiscard]] std::string ca_pem() const { return cert_pem(cert_.get()); }

  // A node certificate naming `node_id` as the mesh expects.
  [[nodiscard]] core::mesh::TlsMaterial node(const std::string& node_id) const {
    return issue({{core::mesh::node_dns_name(node_id), "localhost"}, false});
  }

  [[nodiscard]] core::mesh::TlsMaterial issue(const Options& options) const {
    auto key = new_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial_++);
    if (options.expired) {
      X509_gmtime_adj(X509_getm_notBefore(c), -7200);
      X509_gmtime_adj(X509_getm_notAfter(c), -3600);
    } else {
      X509_gmtime_adj(X509_getm_notBefore(c), -3600);
      X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
    }
    X509_set_pubkey(c, key.get());
    set_name(X509_get_subject_name(c), options.dns_names.empty() ? "anonymous" : options.dns_names.front());
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    add_ext(cert_.get(), c, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert_.get(), c, NID_key_usage, "critical,digitalSignature");
    add_ext(cert_.get(), c, NID_ext_key_usage, "serverAuth,clientAuth");
    if (!options.dns_names.empty()) {
      std::string san;
      for (const auto& n : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
      add_ext(cert_.get(), c, NID_subject_alt_name, san);
    }
    if (X509_sign(c, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("node signing failed");
    return core::mesh::TlsMaterial{ca_pem(), cert_pem(c), key_pem(key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
  }
  static void set_name(X509_NAME* name, const std::string& cn) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  }
  static void add_ext(X509* issuer, X509* subject, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static std::string cert_pem(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    return drain(bio);
  }
  static std::string key_pem(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
  mutable long next_serial_ = 1;
};

}  // namespace kyr::test
