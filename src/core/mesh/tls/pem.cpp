/*
 * Converts between PEM text and OpenSSL certificates and keys. read_pem_sections splits text into
 * labelled DER blobs, and the certificate and key readers pick sections by label and decode them;
 * the writers run the other way, from object to DER to write_pem. Decoding failures come back as
 * error text for certificates and as null for keys, while the object writers return an empty
 * string.
 */
#include "core/mesh/tls/pem.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"

namespace kyr::core::mesh {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The label of an encapsulation boundary line "{prefix}{label}-----", if it is one.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  // "-----BEGIN CERTIFICATE-----" has 27 characters; less 11 for the prefix and 5 for the dashes
  // leaves the 11 of "CERTIFICATE". The size test above keeps this subtraction from wrapping.
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

}  // namespace

// Walks the text line by line with open_label as the state: unset outside a section, where other
// lines are skipped, and set inside, where lines gather in body until the matching end line.
ResultOf<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
  std::vector<PemSection> sections;
  std::optional<std::string> open_label;
  std::string body;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = trim(text.substr(0, eol));
    // A last line without a line feed takes the rest of the text, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!open_label) {
      if (auto label = boundary_label(line, kBegin)) {
        open_label = std::string(*label);
        body.clear();
      }
      continue;
    }
    if (auto label = boundary_label(line, kEnd)) {
      if (*label != *open_label) {
        return fail(fmt::format("section {} ends with the end line of {}", *open_label, *label));
      }
      auto der = base64_decode(body);
      if (!der) return fail(fmt::format("section {} is not valid Base64", *open_label));
      sections.push_back({std::move(*open_label), std::move(*der)});
      // Moving out of the optional leaves it engaged, so without the reset the next line would
      // count as inside this section.
      open_label.reset();
      continue;
    }
    if (line.starts_with(kBegin)) return fail(fmt::format("section {} has no end line", *open_label));
    for (char c : line) {
      if (!is_blank(c)) body.push_back(c);
    }
  }
  if (open_label) return fail(fmt::format("section {} has no end line", *open_label));
  return sections;
}

std::string write_pem(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // 100 bytes of DER give 136 characters and so lines of 64, 64 and 8. Empty input gives the two
  // boundary lines alone.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

ResultOf<std::vector<X509Ptr>, std::string> read_certificates(std::string_view text) {
  auto sections = read_pem_sections(text);
  if (!sections) return fail(std::move(sections.error()));
  std::vector<X509Ptr> certs;
  for (const auto& s : *sections) {
    if (s.label != "CERTIFICATE") continue;
    // d2i_X509 moves p past what it decoded, which is how leftover bytes are found.
    const unsigned char* p = s.der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
    // Trailing bytes after the certificate are refused too.
    if (!cert || p != s.der.data() + s.der.size()) {
      // The number counts certificates from one, leaving out skipped sections.
      return fail(fmt::format("certificate {} is not valid DER", certs.size() + 1));
    }
    certs.push_back(std::move(cert));
  }
  return certs;
}

PkeyPtr read_private_key(std::string_view text) {
  auto sections = read_pem_sections(text);
  if (!sections) return nullptr;
  const auto first = [&](std::string_view label) -> const PemSection* {
    for (const auto& s : *sections) {
      if (s.label == label) return &s;
    }
    return nullptr;
  };
  // A PKCS#8 section decides the outcome: if it does not decode, no RSA section is tried.
  if (const auto* s = first("PRIVATE KEY")) {
    const unsigned char* p = s->der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(s->der.size()));
    if (info == nullptr) return nullptr;
    PkeyPtr key(EVP_PKCS82PKEY(info));
    // EVP_PKCS82PKEY builds a separate key, so info is still ours to free, even when the key came
    // out null.
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
  if (const auto* s = first("RSA PRIVATE KEY")) {
    const unsigned char* p = s->der.data();
    return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(s->der.size())));
  }
  return nullptr;
}

std::string certificate_pem(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which is freed below after the text is made.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out = write_pem("CERTIFICATE", std::span(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string private_key_pem(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string out = write_pem("PRIVATE KEY", std::span(der, static_cast<std::size_t>(n)));
  // The buffer holds the unencrypted private key, so it is wiped before the memory is given back.
  OPENSSL_cleanse(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

ResultOf<std::string, std::string> read_pem_file(const std::filesystem::path& path) {
  auto text = read_file_bounded<std::string>(path, kMaxPemFileBytes, FollowLinks::No);
  if (!text) return fail(fmt::format("Failed to read {}: {}", path.native(), text.error().reason()));
  return std::move(*text);
}

}  // namespace kyr::core::mesh
