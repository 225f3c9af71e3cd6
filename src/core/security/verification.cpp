#include "core/security/verification.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "core/formats/encoding.hpp"
#include "core/common/files.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core::security {
namespace {

namespace fs = std::filesystem;
using Error = BundleVerificationError;
using Kind = BundleVerificationError::Kind;

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::unexpected<Error> fail_with(Kind kind, std::string detail) { return std::unexpected(Error(kind, std::move(detail))); }

// Streams a file into the hasher; the error text is "{path}: {reason}".
std::expected<void, std::string> hash_file(Blake3Hasher& hasher, const fs::path& path) {
  if (auto read = hasher.update_from_file(path); !read) {
    return std::unexpected(fmt::format("{}: {}", path.string(), read.error()));
  }
  return {};
}

// The file's text; the error is "{path}: {reason}" when it cannot be opened.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto text = read_file(path);
  if (text) return std::move(*text);
  if (text.error().kind() == FileError::Kind::Open) {
    return std::unexpected(fmt::format("{}: {}", path.string(), text.error().code().message()));
  }
  return std::unexpected(fmt::format("{}: read failed", path.string()));
}

std::optional<std::string> field_value(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return trim(line.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

VerificationOutcome<SignatureCheck> check_on_pool(const fs::path& root, const fs::path& relative_artifact,
                                                  const fs::path& signature_path) {
  auto digest = compute_bundle_digest(root, relative_artifact);
  if (!digest) return std::unexpected(digest.error());
  auto text = read_text(signature_path);
  if (!text) return fail_with(Kind::FileRead, text.error());
  auto sig = parse_signature_file(*text);
  if (!sig) return std::unexpected(sig.error());
  SignatureCheck out;
  out.key = sig->public_key;
  out.digest = *digest;
  if (!equal_constant_time(sig->hash, *digest)) {
    out.invalid = "Hash mismatch: artifact has been tampered with";
    return out;
  }
  auto key = Ed25519PublicKey::from_bytes(sig->public_key);
  if (!key) {
    out.invalid = fmt::format("Invalid public key: {}", key.error().to_string());
    return out;
  }
  if (auto v = key->verify(*digest, sig->signature); !v) {
    out.invalid = fmt::format("Invalid signature: {}", v.error().to_string());
  }
  return out;
}

}  // namespace

VerificationOutcome<SignatureFile> parse_signature_file(std::string_view text) {
  auto format = [](std::string d) { return fail_with(Kind::InvalidSignatureFormat, std::move(d)); };
  if (trim(text).empty()) return format("empty file");
  if (text.find("-----BEGIN KYR SIGNATURE-----") == std::string_view::npos) return format("missing BEGIN marker");
  if (text.find("-----END KYR SIGNATURE-----") == std::string_view::npos) return format("missing END marker");
  SignatureFile out;

  auto hash = field_value(text, "Hash");
  if (!hash) return format("missing Hash field");
  std::string_view hex = *hash;
  if (hex.starts_with("blake3:")) hex.remove_prefix(7);
  auto hash_bytes = hex_decode(hex);
  if (!hash_bytes) return format(fmt::format("invalid hash hex: {}", hash_bytes.error().to_string()));
  if (hash_bytes->size() != out.hash.size()) return format(fmt::format("hash must be 32 bytes, got {}", hash_bytes->size()));
  std::copy(hash_bytes->begin(), hash_bytes->end(), out.hash.begin());

  auto signature = field_value(text, "Signature");
  if (!signature) return format("missing Signature field");
  auto sig_bytes = base64_decode(*signature);
  if (!sig_bytes) return format(fmt::format("invalid signature base64: {}", sig_bytes.error().to_string()));
  if (sig_bytes->size() != out.signature.size()) {
    return format(fmt::format("signature must be 64 bytes, got {}", sig_bytes->size()));
  }
  std::copy(sig_bytes->begin(), sig_bytes->end(), out.signature.begin());

  auto key = field_value(text, "PublicKey");
  if (!key) return format("missing PublicKey field");
  auto key_bytes = base64_decode(*key);
  if (!key_bytes) return format(fmt::format("invalid public key base64: {}", key_bytes.error().to_string()));
  if (key_bytes->size() != out.public_key.size()) {
    return format(fmt::format("public key must be 32 bytes, got {}", key_bytes->size()));
  }
  std::copy(key_bytes->begin(), key_bytes->end(), out.public_key.begin());

  auto signed_at = field_value(text, "SignedAt");
  if (!signed_at) return format("missing SignedAt field");
  if (signed_at->empty()) return format("empty timestamp");
  out.signed_at = std::move(*signed_at);
  return out;
}

VerificationOutcome<SignatureCheck> check_signature_file(const fs::path& root, const fs::path& relative_artifact,
                                                        const fs::path& signature_path) {
  return check_on_pool(root, relative_artifact, signature_path);
}

std::string format_signature_file(const SignatureFile& file) {
  return fmt::format(
      "-----BEGIN KYR SIGNATURE-----\nHash: blake3:{}\nSignature: {}\nPublicKey: {}\nSignedAt: {}\n"
      "-----END KYR SIGNATURE-----\n",
      hex_encode(file.hash), base64_encode(file.signature), base64_encode(file.public_key), file.signed_at);
}

fs::path signature_path_for(const fs::path& artifact) {
  fs::path p = artifact;
  p.replace_extension("sig");
  return p;
}

VerificationOutcome<Blake3Digest> compute_bundle_digest(const fs::path& root, const fs::path& relative_artifact) {
  Blake3Hasher hasher;
  if (auto r = hash_file(hasher, root / relative_artifact); !r) return fail_with(Kind::FileRead, r.error());

  fs::path manifest = root / "META-INF/MANIFEST.tarn";
  std::error_code ec;
  if (!fs::exists(manifest, ec)) manifest = fs::exists(root / "kyr.tarn", ec) ? root / "kyr.tarn" : root / "kyr.toml";
  auto text = read_text(manifest);
  if (!text) return fail_with(Kind::FileRead, text.error());
  hasher.update(*text);
  if (!is_valid_utf8(*text)) return fail_with(Kind::ManifestParse, "Invalid UTF-8: stream did not contain valid UTF-8");
  auto doc = toml::parse(*text);
  if (!doc) return fail_with(Kind::ManifestParse, fmt::format("Invalid TOML: {}", doc.error().to_string()));

  const toml::Value* assets = doc->as_table()->find("assets");
  if (assets && assets->is_table()) {
    // Table entries are kept in ascending key order.
    for (const auto& entry : *assets->as_table()) {
      const toml::Value* path_value = entry.value.is_table() ? entry.value.as_table()->find("path") : nullptr;
      const std::string* path = path_value ? path_value->as_string() : nullptr;
      if (!path) return fail_with(Kind::ManifestParse, fmt::format("Asset '{}' missing 'path' field", entry.key));
      if (path->find("..") != std::string::npos || path->starts_with("/")) {
        return fail_with(Kind::AssetPathInvalid,
                         fmt::format("Asset '{}' has invalid path '{}': path must be relative and not contain '..'",
                                     entry.key, *path));
      }
      const fs::path file = root / *path;
      if (!fs::exists(file, ec)) return fail_with(Kind::AssetMissing, entry.key);
      if (auto r = hash_file(hasher, file); !r) return fail_with(Kind::FileRead, r.error());
    }
  }
  return hasher.finalize();
}

boost::asio::awaitable<VerificationOutcome<VerificationResult>> verify_bundle(BlockingPool& pool, fs::path root,
                                                                              fs::path relative_artifact,
                                                                              fs::path signature_path,
                                                                              SigningKeyTrustStore& trust_store) {
  auto joined = co_await run_blocking(pool, &check_on_pool, std::move(root), std::move(relative_artifact),
                                      std::move(signature_path));
  if (!joined) co_return fail_with(Kind::Io, joined.error().to_string());
  if (!*joined) co_return std::unexpected(joined->error());
  const SignatureCheck checked = std::move(**joined);
  VerificationResult result;
  if (checked.invalid) {
    result.kind = VerificationResult::Kind::Invalid;
    result.reason = *checked.invalid;
    co_return result;
  }
  auto status = co_await trust_store.check_key(checked.key);
  if (!status) co_return fail_with(Kind::Io, fmt::format("Trust source error: {}", status.error().to_string()));
  const std::string key_hex = hex_encode(checked.key);
  switch (status->kind) {
    case KeyTrustStatus::Kind::Trusted:
      result.kind = VerificationResult::Kind::Valid;
      result.signer = key_hex;
      result.hash = hex_encode(checked.digest);
      break;
    case KeyTrustStatus::Kind::Revoked:
      result.kind = VerificationResult::Kind::RevokedKey;
      result.key = key_hex;
      result.policy = status->on_revoke;
      break;
    case KeyTrustStatus::Kind::Expired:
    case KeyTrustStatus::Kind::NoPolicy:
      result.kind = VerificationResult::Kind::UntrustedKey;
      result.key = key_hex;
      break;
  }
  co_return result;
}

}  // namespace kyr::core::security
