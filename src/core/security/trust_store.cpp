#include "core/security/trust_store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/security/crypto_sha256.hpp"

namespace kyr::core::security {

std::string key_fingerprint(std::span<const std::uint8_t, kEd25519PublicKeyLen> public_key) {
  return sha256_hex(std::span<const std::uint8_t>(public_key.data(), public_key.size()));
}

std::int64_t unix_now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

boost::asio::awaitable<Result<KeyTrustStatus>> PolicySigningKeyTrustStore::check_key(
    Ed25519PublicKeyBytes public_key) {
  const auto now = now_();
  auto status = co_await lookup_(key_fingerprint(public_key), now);
  if (!status) co_return fail(status.error().to_core_error());
  co_return *status;
}

std::string SigningTrustError::to_string() const {
  switch (kind_) {
    case Kind::Database: return fmt::format("Database error: {}", detail_);
    case Kind::Storage: return fmt::format("Storage error: {}", detail_);
    case Kind::Io: return fmt::format("IO error: {}", detail_);
    case Kind::PolicyNotFound: return fmt::format("Trust policy not found for fingerprint: {}", detail_);
    case Kind::InvalidPublicKey: return "Invalid public key format";
    case Kind::Serialization: return fmt::format("Serialization error: {}", detail_);
    case Kind::TaskJoin: return fmt::format("Task join error: {}", detail_);
  }
  return {};
}

CoreError SigningTrustError::to_core_error() const {
  return CoreError::configuration(fmt::format("Trust store error: {}", to_string()));
}

std::string BundleVerificationError::to_string() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("File read error: {}", detail_);
    case Kind::InvalidSignatureFormat: return fmt::format("Invalid signature format: {}", detail_);
    case Kind::InvalidSignature: return fmt::format("Invalid signature: {}", detail_);
    case Kind::Io: return fmt::format("IO error: {}", detail_);
    case Kind::ManifestParse: return fmt::format("Manifest parse error: {}", detail_);
    case Kind::AssetMissing:
      return fmt::format("Asset missing: asset '{}' declared in manifest but not found in bundle", detail_);
    case Kind::AssetPathInvalid: return fmt::format("Asset path invalid: {}", detail_);
  }
  return {};
}

}  // namespace kyr::core::security
