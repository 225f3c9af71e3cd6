/*
 * Builds an X.509 certificate around a new P-256 key and signs it either with that key or with a
 * CA handed in. The mesh-level calls check their arguments, turn them into a profile of names and
 * dates, and pass it to sign_certificate, which reads the issuer, fills the certificate, adds the
 * extensions and signs last. The result carries PEM texts beside the live OpenSSL objects, so a CA
 * made here can sign nodes without its key being decoded again.
 */
#include "core/mesh/tls/mesh_certificates.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/tls/pem.hpp"
#include "core/mesh/transport/handshake.hpp"

namespace kyr::core::mesh {

namespace {

// Reports the oldest error in OpenSSL's per-thread queue and drops the rest, so that a later
// failure is not blamed on this one.
std::string openssl_error() {
  const auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

TransportError failed(std::string_view what, std::string_view why) {
  return TransportError::tls(fmt::format("{}: {}", what, why));
}

// The serial derives from the key, not from a counter, so no state is kept between certificates.
// An uncompressed P-256 point is 65 bytes and fits the buffer.
bool set_serial(X509* cert, EVP_PKEY* key) {
  std::array<unsigned char, 133> point{};
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) != 1) {
    return false;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(point.data(), len, digest.data(), &digest_len, EVP_sha256(), nullptr) != 1 || digest_len < 20) {
    return false;
  }
  // A set top bit would need a leading zero octet to keep the DER integer positive, making 21
  // octets where X.509 allows 20. A first byte of 0xe5 becomes 0x65.
  digest[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(digest.data(), 20, nullptr);
  const bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

bool set_time(ASN1_TIME* field, std::chrono::system_clock::time_point at) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(at)) != nullptr;
}

// IP literals become IP entries, the rest DNS entries (ASCII only).
bool add_alt_names(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
  if (list == nullptr) return false;
  bool ok = true;
  for (const auto& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) {
      ok = false;
      break;
    }
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
    } else {
      ERR_clear_error();
      // Bytes above 0x7e fail whether char is signed (negative) or unsigned (too large); spaces
      // and control characters fail as well.
      const bool ascii = !name.empty() && std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7f; });
      ASN1_IA5STRING* dns = ascii ? ASN1_IA5STRING_new() : nullptr;
      if (dns == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        ok = false;
        break;
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(list, entry) == 0) {
      GENERAL_NAME_free(entry);
      ok = false;
      break;
    }
  }
  ok = ok && (names.empty() || X509_add1_ext_i2d(cert, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT) == 1);
  GENERAL_NAMES_free(list);
  return ok;
}

// The "hash" and "keyid" values are computed from the subject's public key and the issuer's key
// identifier, so those must be set before the call. X509_add_ext stores a copy; the extension made
// here is freed in both outcomes.
bool add_conf_ext(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  const bool ok = ext != nullptr && X509_add_ext(subject, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool mark_ca(X509* cert) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  if (bc == nullptr) return false;
  bc->ca = 1;  // no path-length limit
  const bool ok = X509_add1_ext_i2d(cert, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1;
  BASIC_CONSTRAINTS_free(bc);
  return ok;
}

struct Issuer {
  X509Ptr cert;
  PkeyPtr key;
};

// Prefers the live objects if they still match the texts, else decodes the PEM. Either way the
// pair must belong together and the certificate must be a CA, or the node certificates signed with
// it would not verify.
TransportResult<Issuer> read_issuer(const CertifiedKey& ca) {
  X509Ptr cert;
  PkeyPtr key;
  // The smart pointers free one reference each, so a reference is added before they take the
  // shared pointers.
  if (ca.objects && ca.objects->made_of(ca.cert_pem, ca.key_pem) && X509_up_ref(ca.objects->cert.get()) == 1) {
    cert.reset(ca.objects->cert.get());
    if (EVP_PKEY_up_ref(ca.objects->key.get()) == 1) key.reset(ca.objects->key.get());
  }
  // The key is set only after the certificate was, so this one test covers both. If only the key's
  // reference failed, the certificate taken above is replaced below.
  if (!key) {
    auto certs = read_certificates(ca.cert_pem);
    if (!certs) return std::unexpected(failed("Failed to create issuer", certs.error()));
    if (certs->empty()) return std::unexpected(failed("Failed to create issuer", "no CA certificate"));
    key = read_private_key(ca.key_pem);
    if (!key) return std::unexpected(failed("Failed to create issuer", "no CA private key"));
    cert = std::move(certs->front());
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(failed("Failed to create issuer", "the CA key does not belong to the CA certificate"));
  }
  if (X509_check_ca(cert.get()) == 0) {
    return std::unexpected(failed("Failed to create issuer", "the certificate is not a CA certificate"));
  }
  return Issuer{std::move(cert), std::move(key)};
}

}  // namespace

CertificateProfile mesh_ca_profile(int days) {
  const auto now = std::chrono::system_clock::now();
  return {"KYR Mesh CA", {std::string(kMeshCaDnsName)}, true, now, now + std::chrono::days(days)};
}

CertificateProfile mesh_node_profile(std::string_view node_id, int days) {
  const auto now = std::chrono::system_clock::now();
  return {"KYR Mesh Node", {node_dns_name(node_id), "localhost", "127.0.0.1"}, false, now,
          now + std::chrono::days(days)};
}

TransportResult<CertifiedKey> sign_certificate(const CertificateProfile& profile, const CertifiedKey* issuer_pem) {
  ERR_clear_error();
  Issuer issuer;
  if (issuer_pem != nullptr) {
    auto read = read_issuer(*issuer_pem);
    if (!read) return std::unexpected(read.error());
    issuer = std::move(*read);
  }
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(failed("Failed to generate key", openssl_error()));
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(failed("Failed to sign certificate", openssl_error()));
  X509* c = cert.get();
  X509_NAME* subject = X509_get_subject_name(c);
  const auto* cn = reinterpret_cast<const unsigned char*>(profile.common_name.data());
  bool ok = X509_set_version(c, X509_VERSION_3) == 1 && set_serial(c, key.get()) &&
            set_time(X509_getm_notBefore(c), profile.not_before) && set_time(X509_getm_notAfter(c), profile.not_after) &&
            X509_set_pubkey(c, key.get()) == 1 &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING, cn,
                                       static_cast<int>(profile.common_name.size()), -1, 0) == 1;
  // Without an issuer the certificate signs itself, and the issuer name below copies the subject
  // name just filled in.
  X509* signer_cert = issuer.cert ? issuer.cert.get() : c;
  EVP_PKEY* signer_key = issuer.key ? issuer.key.get() : key.get();
  ok = ok && X509_set_issuer_name(c, X509_get_subject_name(signer_cert)) == 1;
  if (!ok) return std::unexpected(failed("Failed to sign certificate", openssl_error()));
  if (!add_alt_names(c, profile.alt_names)) {
    ERR_clear_error();
    return std::unexpected(failed("Failed to sign certificate", "a name is not ASCII"));
  }
  // The order matters: a self-signed certificate's authority identifier is taken from the subject
  // identifier added just before it, and the signature covers all earlier fields, so it comes
  // last. With "always", an issuer without a key identifier makes this fail.
  ok = (!profile.is_ca || mark_ca(c)) && add_conf_ext(signer_cert, c, NID_subject_key_identifier, "hash") &&
       add_conf_ext(signer_cert, c, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(c, signer_key, EVP_sha256()) > 0;
  if (!ok) return std::unexpected(failed("Failed to sign certificate", openssl_error()));
  CertifiedKey out{certificate_pem(c), private_key_pem(key.get()), nullptr};
  if (out.cert_pem.empty() || out.key_pem.empty()) {
    return std::unexpected(failed("Failed to sign certificate", openssl_error()));
  }
  // The objects keep their own copy of both texts; made_of compares against it to notice a
  // CertifiedKey whose texts were changed since.
  out.objects = std::make_shared<const CertificateObjects>(
      CertificateObjects{std::move(cert), std::move(key), out.cert_pem, out.key_pem});
  return out;
}

TransportResult<CertifiedKey> generate_mesh_ca(int days) {
  if (days < 1 || days > kMaxValidityDays) {
    return std::unexpected(failed("Failed to generate CA cert", fmt::format("days must be 1 to {}", kMaxValidityDays)));
  }
  return sign_certificate(mesh_ca_profile(days), nullptr);
}

TransportResult<CertifiedKey> issue_node_certificate(const CertifiedKey& ca, std::string_view node_id, int days) {
  if (auto checked = check_node_id(node_id); !checked) {
    return std::unexpected(failed("Failed to create node params", checked.error().message()));
  }
  if (days < 1 || days > kMaxValidityDays) {
    return std::unexpected(failed("Failed to create node params", fmt::format("days must be 1 to {}", kMaxValidityDays)));
  }
  return sign_certificate(mesh_node_profile(node_id, days), &ca);
}

}  // namespace kyr::core::mesh
