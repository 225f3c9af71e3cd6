#include "host/module_loader/signature_check.hpp"

#include <fmt/format.h>

#include "bundle/bundle_signature.hpp"
#include "bundle/format.hpp"
#include "core/log/log.hpp"

namespace kyr::host {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "kyr_host::module_loader";
}

boost::asio::awaitable<LoaderResult<void>> verify_bundle_signature(core::BlockingPool& pool, fs::path root,
                                                                   fs::path artifact,
                                                                   core::security::SigningKeyTrustStore& trust_store) {
  // Refusals name files as the bundle's author knows them, not the unpack directory.
  const fs::path unpacked_root = root;
  std::string log_target(kTarget);
  auto verdict = co_await bundle::verify_artifact_signature(pool, std::move(root), std::move(artifact), trust_store,
                                                            std::move(log_target));
  if (verdict) {
    KYR_LOG_INFO(kTarget, "Signature verification successful");
    KYR_LOG_DEBUG(kTarget, fmt::format("Signer: {}", verdict->signer));
    KYR_LOG_DEBUG(kTarget, fmt::format("Hash: {}", verdict->hash));
    co_return LoaderResult<void>{};
  }
  const bundle::SignatureRefusal& refusal = verdict.error();
  using Kind = bundle::SignatureRefusal::Kind;
  switch (refusal.kind()) {
    case Kind::SignatureMissing:
      // The error's own display says the signature file was not found.
      co_return std::unexpected(LoaderError::signature_required(fmt::format(
          "{}. Module loading requires signatures.", bundle::entry_name(unpacked_root, refusal.path()))));
    case Kind::OutsideBundle:
      co_return std::unexpected(LoaderError::security_violation(
          fmt::format("Artifact path {} is not within the bundle", bundle::entry_name(unpacked_root, refusal.path()))));
    case Kind::PathEncoding: co_return std::unexpected(LoaderError::security_violation("Invalid artifact path encoding"));
    case Kind::Invalid:
      KYR_LOG_ERROR(kTarget, fmt::format("Signature verification failed: {}", refusal.text()));
      co_return std::unexpected(LoaderError::signature_failed(refusal.text()));
    case Kind::UntrustedKey:
      KYR_LOG_ERROR(kTarget, fmt::format("Module signed by untrusted key: {}", refusal.text()));
      co_return std::unexpected(LoaderError::untrusted_signer(bundle::untrusted_key_text(refusal.text())));
    case Kind::RevokedKey: {
      const auto policy = core::on_revoke_policy_name(refusal.policy());
      KYR_LOG_ERROR(kTarget, fmt::format("Module signed by revoked key: {} (policy: {})", refusal.text(), policy));
      co_return std::unexpected(LoaderError::untrusted_signer(
          fmt::format("Module signed by revoked key: {} (revocation policy: {})", refusal.text(), policy)));
    }
    case Kind::Unverifiable:
      co_return std::unexpected(LoaderError::security_violation(
          fmt::format("Trust store verification error: {}", refusal.error()->to_string())));
  }
  co_return std::unexpected(LoaderError::security_violation("unknown verification result"));
}

}  // namespace kyr::host
