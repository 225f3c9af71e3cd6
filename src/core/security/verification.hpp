#pragma once
// Verification of a module bundle's signature file: a BLAKE3 digest over the
// selected artifact, the manifest and the declared assets, signed with Ed25519 by a
// key that the signing-key trust store trusts.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/blocking_pool.hpp"
#include "core/security/blake3.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/security/trust_store.hpp"

namespace kyr::core::security {

template <class T>
using VerificationOutcome = std::expected<T, BundleVerificationError>;

// The text file beside an artifact:
//   -----BEGIN KYR SIGNATURE-----
//   Hash: blake3:<64 hex>
//   Signature: <base64, 64 bytes>
//   PublicKey: <base64, 32 bytes>
//   SignedAt: <any text>
//   -----END KYR SIGNATURE-----
struct SignatureFile {
  Blake3Digest hash{};
  Ed25519Signature signature{};
  Ed25519PublicKeyBytes public_key{};
  std::string signed_at;
};

VerificationOutcome<SignatureFile> parse_signature_file(std::string_view text);
// The text parse_signature_file reads back, "blake3:" before the hash.
std::string format_signature_file(const SignatureFile& file);

// The artifact's path with its extension replaced by "sig" (appended when it has none).
std::filesystem::path signature_path_for(const std::filesystem::path& artifact);

// BLAKE3 over the artifact (relative to `root`), then the manifest (META-INF/MANIFEST.tarn,
// else kyr.tarn, else kyr.toml), then the files of the manifest's `assets` table in
// ascending name order. Blocking; files are streamed.
VerificationOutcome<Blake3Digest> compute_bundle_digest(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative_artifact);

// What the file checks found, before any trust store is asked: the key the file names
// and the digest, and why the signature does not hold when it does not.
struct SignatureCheck {
  std::optional<std::string> invalid;
  Ed25519PublicKeyBytes key{};
  Blake3Digest digest{};
};

// The digest, the signature file and the Ed25519 check of verify_bundle, blocking and
// without the trust store; errors as verify_bundle's before a verdict.
VerificationOutcome<SignatureCheck> check_signature_file(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative_artifact,
                                                        const std::filesystem::path& signature_path);

struct VerificationResult {
  enum class Kind { Valid, Invalid, UntrustedKey, RevokedKey };
  Kind kind = Kind::Invalid;
  std::string signer;  // Valid: public key, 64 lower-case hex
  std::string hash;    // Valid: digest, 64 lower-case hex
  std::string reason;  // Invalid
  std::string key;     // UntrustedKey, RevokedKey: public key hex
  OnRevokePolicy policy = OnRevokePolicy::BlockFuture;  // RevokedKey
};

// Digest, signature file and Ed25519 check on the blocking pool, then the trust
// store's answer. Errors are the failures before a verdict (unreadable files, a
// malformed signature file or manifest, a trust-store failure as Io).
boost::asio::awaitable<VerificationOutcome<VerificationResult>> verify_bundle(
    BlockingPool& pool, std::filesystem::path root, std::filesystem::path relative_artifact,
    std::filesystem::path signature_path, SigningKeyTrustStore& trust_store);

}  // namespace kyr::core::security
