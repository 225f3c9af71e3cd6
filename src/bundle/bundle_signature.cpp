/*
 * Decides whether the signature beside a bundle's artifact is accepted, and turns each way it can
 * fail into its own refusal kind. Path checks run first and cost little; only then does the
 * coroutine await the hashing, signature and trust-store work in verify_bundle. Its error or
 * result kind is finally mapped to a refusal, or to the signer and hash.
 */
#include "bundle/bundle_signature.hpp"

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/formats/utf8.hpp"
#include "core/security/verification.hpp"

namespace kyr::bundle {

namespace fs = std::filesystem;
using core::security::VerificationResult;

std::string untrusted_key_text(std::string_view key) {
  return fmt::format("Module signed by untrusted key: {}. Trust it with: kyr policy add --key {} --name <NAME>", key,
                     key);
}

boost::asio::awaitable<std::expected<SignatureVerdict, SignatureRefusal>> verify_artifact_signature(
    core::BlockingPool& pool, fs::path root, fs::path artifact, core::security::SigningKeyTrustStore& trust_store,
    std::string log_target) {
  const fs::path signature = core::security::signature_path_for(artifact);
  if (!core::path_exists(signature)) co_return std::unexpected(SignatureRefusal::missing(signature));
  using core::log::Level;
  // Captures the by-value parameter, which lives in the coroutine frame, so the reference survives
  // the suspension below.
  auto progress = [&log_target](Level level, const std::string& message) {
    if (!log_target.empty()) core::log::event(level, log_target, message);
  };
  progress(Level::Info, fmt::format("Verifying signature for module bundle: {}", root.string()));
  progress(Level::Debug, fmt::format("Artifact: {}", artifact.string()));
  progress(Level::Debug, fmt::format("Signature file: {}", signature.string()));
  // With root /t/b, artifact /t/b/lib/x.so gives lib/x.so, while /t/c/x.so gives ../c/x.so and is
  // refused. The empty test must stay first, because an empty path has no first element to
  // dereference.
  const fs::path relative = artifact.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    co_return std::unexpected(SignatureRefusal::outside_bundle(artifact));
  }
  if (!core::is_valid_utf8(relative.native())) co_return std::unexpected(SignatureRefusal::path_encoding());
  progress(Level::Debug, "Using Raft-backed trust store for runtime verification");

  auto outcome = co_await core::security::verify_bundle(pool, root, relative, signature, trust_store);
  if (!outcome) {
    // A mismatch can arrive as an error or as a result; both end as Invalid.
    if (outcome.error().kind() == core::security::BundleVerificationError::Kind::InvalidSignature) {
      co_return std::unexpected(SignatureRefusal::invalid(outcome.error().detail()));
    }
    co_return std::unexpected(SignatureRefusal::unverifiable(outcome.error()));
  }
  switch (outcome->kind) {
    case VerificationResult::Kind::Valid: co_return SignatureVerdict{outcome->signer, outcome->hash};
    case VerificationResult::Kind::Invalid: co_return std::unexpected(SignatureRefusal::invalid(outcome->reason));
    case VerificationResult::Kind::UntrustedKey: co_return std::unexpected(SignatureRefusal::untrusted(outcome->key));
    case VerificationResult::Kind::RevokedKey:
      co_return std::unexpected(SignatureRefusal::revoked(outcome->key, outcome->policy));
  }
  // Reached only for a kind outside the enumerators, which is refused.
  co_return std::unexpected(SignatureRefusal::invalid("unknown verification result"));
}

}  // namespace kyr::bundle
