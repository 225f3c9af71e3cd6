#pragma once
// The signing-key trust store: whether an Ed25519 key may sign module bundles, and
// the error texts of the store and of bundle verification.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/errors/core_error.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/types/trust_policy.hpp"

namespace kyr::core::security {

// SHA-256 of the 32 public-key bytes, 64 lower-case hexadecimal characters.
[[nodiscard]] std::string key_fingerprint(std::span<const std::uint8_t, kEd25519PublicKeyLen> public_key);

struct KeyTrustStatus {
  enum class Kind { Trusted, Expired, Revoked, NoPolicy };
  Kind kind = Kind::NoPolicy;
  OnRevokePolicy on_revoke = OnRevokePolicy::BlockFuture;  // meaningful for Revoked only

  static KeyTrustStatus trusted() { return {Kind::Trusted}; }
  static KeyTrustStatus expired() { return {Kind::Expired}; }
  static KeyTrustStatus no_policy() { return {Kind::NoPolicy}; }
  static KeyTrustStatus revoked(OnRevokePolicy policy) { return {Kind::Revoked, policy}; }
};

class SigningTrustError {
 public:
  enum class Kind { Database, Storage, Io, PolicyNotFound, InvalidPublicKey, Serialization, TaskJoin };
  SigningTrustError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  // The configuration error the key check returns: "Trust store error: {}".
  [[nodiscard]] CoreError to_core_error() const;

 private:
  Kind kind_;
  std::string detail_;
};

class BundleVerificationError {
 public:
  enum class Kind { FileRead, InvalidSignatureFormat, InvalidSignature, Io, ManifestParse, AssetMissing, AssetPathInvalid };
  BundleVerificationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Asked by the bundle loader whether a signing key may be used. Implementations do
// their lookups on the blocking pool; every failure is a CoreError of the
// configuration kind whose text begins "Trust store error: ".
class SigningKeyTrustStore {
 public:
  virtual ~SigningKeyTrustStore() = default;
  virtual boost::asio::awaitable<Result<KeyTrustStatus>> check_key(Ed25519PublicKeyBytes public_key) = 0;
};

// The trust-policy status of a fingerprint at `now` (whole Unix seconds), read where
// the policies are kept, or the store's error. Must not block the calling task.
using KeyStatusLookup = std::function<boost::asio::awaitable<ResultOf<KeyTrustStatus, SigningTrustError>>(
    std::string fingerprint, std::int64_t now)>;

// The current UTC time in whole seconds since the Unix epoch, fraction dropped.
[[nodiscard]] std::int64_t unix_now_seconds();

// The key check over a policy lookup: fingerprints the key, takes the time, asks the
// lookup and maps its failures to "Trust store error: {}" around the store's error.
// Several checks may be in flight.
class PolicySigningKeyTrustStore final : public SigningKeyTrustStore {
 public:
  PolicySigningKeyTrustStore(KeyStatusLookup lookup, std::function<std::int64_t()> now)
      : lookup_(std::move(lookup)), now_(std::move(now)) {}

  boost::asio::awaitable<Result<KeyTrustStatus>> check_key(Ed25519PublicKeyBytes public_key) override;

 private:
  KeyStatusLookup lookup_;
  std::function<std::int64_t()> now_;
};

}  // namespace kyr::core::security
