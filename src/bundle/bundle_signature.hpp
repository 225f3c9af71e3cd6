#pragma once
// The signature step of every bundle load, run when the host requires signatures:
// the signature file beside the chosen artifact, its BLAKE3 digest over the artifact,
// the manifest and the declared assets, the Ed25519 check and the signing-key trust
// store's answer. Callers word a refusal in their own error.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/blocking_pool.hpp"
#include "core/security/trust_store.hpp"
#include "core/types/trust_policy.hpp"

namespace kyr::bundle {

// Why a signature was not accepted; the payload accessors say what each kind carries.
class SignatureRefusal {
 public:
  enum class Kind {
    SignatureMissing,  // path: the signature file expected beside the artifact
    OutsideBundle,     // path: the artifact, which does not lie under the unpacked root
    PathEncoding,      // the artifact's path within the root is not UTF-8
    Invalid,           // text: the digest or the signature does not match
    UntrustedKey,      // text: the public key (hex); no trust policy, or an expired one
    RevokedKey,        // text: the public key (hex); policy: the key's revocation policy
    Unverifiable,      // error: the check could not complete (unreadable file, malformed
                       // signature file or manifest, trust-store failure)
  };

  static SignatureRefusal missing(std::filesystem::path signature) { return {Kind::SignatureMissing, std::move(signature)}; }
  static SignatureRefusal outside_bundle(std::filesystem::path artifact) { return {Kind::OutsideBundle, std::move(artifact)}; }
  static SignatureRefusal path_encoding() { return {Kind::PathEncoding, {}}; }
  static SignatureRefusal invalid(std::string reason) { return {Kind::Invalid, {}, std::move(reason)}; }
  static SignatureRefusal untrusted(std::string key) { return {Kind::UntrustedKey, {}, std::move(key)}; }
  static SignatureRefusal revoked(std::string key, core::OnRevokePolicy policy) {
    SignatureRefusal r{Kind::RevokedKey, {}, std::move(key)};
    r.policy_ = policy;
    return r;
  }
  static SignatureRefusal unverifiable(core::security::BundleVerificationError e) {
    SignatureRefusal r{Kind::Unverifiable, {}};
    r.error_ = std::move(e);
    return r;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] core::OnRevokePolicy policy() const { return policy_; }
  // Set for Unverifiable only.
  [[nodiscard]] const std::optional<core::security::BundleVerificationError>& error() const { return error_; }

 private:
  SignatureRefusal(Kind kind, std::filesystem::path path, std::string text = {})
      : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string text_;
  core::OnRevokePolicy policy_ = core::OnRevokePolicy::BlockFuture;
  std::optional<core::security::BundleVerificationError> error_;
};

struct SignatureVerdict {
  std::string signer;  // public key, 64 lower-case hex
  std::string hash;    // digest, 64 lower-case hex
};

// "Module signed by untrusted key: {}" with the key, and the command that trusts it:
// the bundle is signed already, what it lacks is a trust policy for its key.
std::string untrusted_key_text(std::string_view key);

// Checks the signature file of `artifact` (the artifact's path with the extension
// "sig") inside the unpacked `root`. File work and the Ed25519 check run on `pool`;
// the trust-store lookup is the other suspension point. With a `log_target`, the
// step's progress is logged there (the outcome is the caller's to log).
boost::asio::awaitable<std::expected<SignatureVerdict, SignatureRefusal>> verify_artifact_signature(
    core::BlockingPool& pool, std::filesystem::path root, std::filesystem::path artifact,
    core::security::SigningKeyTrustStore& trust_store, std::string log_target = {});

}  // namespace kyr::bundle
