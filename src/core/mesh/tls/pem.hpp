#pragma once
// PEM texts (RFC 7468) and the OpenSSL objects the mesh reads from them: certificates
// and private keys. Readers take text from files and peers: nothing is trusted.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core::mesh {

struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every section of `text`, in order; text outside sections is skipped. LF or CR LF
// line ends, blanks inside the Base64 body allowed. A begin line without its end line,
// an end line of another label, or bad Base64 fails, naming the section's label.
[[nodiscard]] ResultOf<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text);

// One section with 64-column Base64 lines and a final line feed.
[[nodiscard]] std::string write_pem(std::string_view label, std::span<const std::uint8_t> der);

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate and its key as this process made them, beside the PEM texts written of
// them: code given those same texts uses the objects instead of decoding the texts again
// (decoding a key costs OpenSSL milliseconds).
struct CertificateObjects {
  X509Ptr cert;
  PkeyPtr key;
  std::string cert_pem;
  std::string key_pem;

  // Whether these are the objects of exactly `cert_text` and `key_text`.
  [[nodiscard]] bool made_of(std::string_view cert_text, std::string_view key_text) const {
    return cert_pem == cert_text && key_pem == key_text;
  }
};

// Every "CERTIFICATE" section of `text`, in order; other sections are skipped. The
// error is the reader's text.
[[nodiscard]] ResultOf<std::vector<X509Ptr>, std::string> read_certificates(std::string_view text);

// The first PKCS#8 private key ("PRIVATE KEY") of `text`; without one, the first PKCS#1
// key ("RSA PRIVATE KEY"). Other kinds (SEC1 "EC PRIVATE KEY", encrypted keys) are
// skipped. None when no key reads.
[[nodiscard]] PkeyPtr read_private_key(std::string_view text);

[[nodiscard]] std::string certificate_pem(X509* cert);
// PKCS#8, unencrypted.
[[nodiscard]] std::string private_key_pem(EVP_PKEY* key);

// PEM files are small: larger ones are refused unread.
inline constexpr std::uint64_t kMaxPemFileBytes = 1 << 20;

// The text of a PEM file of at most kMaxPemFileBytes; a link at the name is refused.
// The error reads "Failed to read {path}: {reason}".
[[nodiscard]] ResultOf<std::string, std::string> read_pem_file(const std::filesystem::path& path);

}  // namespace kyr::core::mesh
