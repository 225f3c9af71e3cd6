#include "bundle/wasm_extraction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

#include "bundle/bundle_signature.hpp"
#include "bundle/checksum.hpp"
#include "bundle/format.hpp"
#include "bundle/kyrz_extraction.hpp"
#include "bundle/zip_reader.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/common/path_components.hpp"
#include "core/formats/utf8.hpp"
#include "core/tarn/manifest_toml.hpp"

namespace kyr::bundle {
namespace {

namespace fs = std::filesystem;
using Kind = WasmBundleError::Kind;
constexpr const char* kTarget = "kyr_core::runtime::wasm::bundle";

std::unexpected<WasmBundleError> failed(Kind kind, std::string detail = {}) {
  return std::unexpected(WasmBundleError(kind, std::move(detail)));
}

// Cut at the first NUL, backslashes as separators, only ordinary names kept.
std::string sanitized(std::string_view stored) {
  auto parts = core::path_components(stored.substr(0, stored.find('\0')), "/\\");
  std::erase(parts, "..");
  return core::join_components(parts);
}

// The shared extraction's error as a WasmBundleError, kind by kind.
WasmBundleError from_bundle_error(const BundleError& e) {
  switch (e.kind()) {
    case BundleError::Kind::Io: return {Kind::Io, e.message()};
    case BundleError::Kind::Zip:
    case BundleError::Kind::LimitExceeded: return {Kind::Zip, e.zip_error()->to_string()};
    case BundleError::Kind::SizeLimitExceeded: return WasmBundleError::size_exceeded(e.size_limit()->size, e.size_limit()->limit);
    case BundleError::Kind::InvalidEntry:
    case BundleError::Kind::PathTraversal: return {Kind::InvalidZip, e.message()};
    case BundleError::Kind::Checksum:
    case BundleError::Kind::InvalidStructure:
    case BundleError::Kind::MissingFile: return {Kind::ExtractionFailed, e.to_string()};
  }
  return {Kind::ExtractionFailed, e.to_string()};
}

// Sanitized names, checked with the entry-path rules; link entries are refused.
BundleResult<std::string> sanitized_entry_name(const ZipEntry& e) {
  std::string name = sanitized(e.name);
  if (auto r = validate_archive_path(name); !r) {
    return std::unexpected(BundleError::invalid_entry(fmt::format("Invalid path in bundle: {}", r.error().to_string())));
  }
  const auto mode = e.unix_mode();
  if (mode && (*mode & 0170000) == 0120000) {
    return std::unexpected(BundleError::invalid_entry(fmt::format("Symlink entry rejected: {}", name)));
  }
  return name;
}

std::optional<fs::path> first_existing(const fs::path& root, const char* name) {
  if (core::path_exists(root / "bin/wasm/any" / name)) return root / "bin/wasm/any" / name;
  if (core::path_exists(root / "bin/wasm" / name)) return root / "bin/wasm" / name;
  return std::nullopt;
}

}  // namespace

WasmBundleError WasmBundleError::size_exceeded(std::uint64_t size, std::uint64_t limit) {
  WasmBundleError e(Kind::ExtractionSizeLimitExceeded);
  e.size_ = size;
  e.limit_ = limit;
  return e;
}

std::string WasmBundleError::to_string() const {
  switch (kind_) {
    case Kind::BundleNotFound: return fmt::format("Bundle file not found: {}", detail_);
    case Kind::InvalidZip: return fmt::format("Invalid ZIP format: {}", detail_);
    case Kind::MissingManifest: return "Missing META-INF/MANIFEST.tarn in bundle";
    case Kind::ManifestParse: return fmt::format("Failed to parse manifest: {}", detail_);
    case Kind::MissingWasmBinary: return "Missing WASM binary in bundle: bin/wasm/module.wasm";
    case Kind::UnsupportedRuntime: return fmt::format("Unsupported runtime type: {} (expected 'wasm')", detail_);
    case Kind::MissingRuntimeConfig: return "Missing runtime configuration in manifest";
    case Kind::InvalidWasmConfig: return fmt::format("Invalid WASM configuration: {}", detail_);
    case Kind::Io: return fmt::format("I/O error: {}", detail_);
    case Kind::Zip: return fmt::format("ZIP error: {}", detail_);
    case Kind::ExtractionSizeLimitExceeded:
      return fmt::format("Extraction size limit exceeded: {} bytes > {} bytes", size_, limit_);
    case Kind::ExtractionFailed: return fmt::format("Extraction failed: {}", detail_);
  }
  return {};
}

WasmBundleExtraction::~WasmBundleExtraction() {
  if (!temp_dir.path().empty()) {
    KYR_LOG_DEBUG(kTarget, fmt::format("WasmBundleExtraction dropped, temp directory will be cleaned up: {}",
                                       temp_dir.path().string()));
  }
}

ProcessBundleExtraction::~ProcessBundleExtraction() {
  if (!temp_dir.path().empty()) {
    KYR_LOG_DEBUG("kyr_core::runtime::process::bundle",
                  fmt::format("ProcessBundleExtraction dropped, temp directory will be cleaned up: {}",
                              temp_dir.path().string()));
  }
}

namespace {

// Everything but the signature: the archive's entries extracted and their bytes
// verified, the manifest and its runtime section read, the module binary located.
// Blocking. Not public: a caller could run code whose signature was never checked.
WasmBundleResult<WasmBundleExtraction> extract_verified(const fs::path& bundle_path) {
  struct stat st {};
  if (::stat(bundle_path.c_str(), &st) != 0) return failed(Kind::BundleNotFound, bundle_path.string());
  KYR_LOG_INFO(kTarget, fmt::format("Extracting WASM module bundle: {}", bundle_path.string()));
  ExtractionLimits limits;
  limits.max_total_size = UINT64_MAX;  // the bytes written are counted against MAX_EXTRACTION_SIZE
  auto zip = open_bundle_archive(bundle_path, limits);
  if (!zip) return std::unexpected(from_bundle_error(zip.error()));

  auto temp = core::TempDir::create(".tmp");
  if (!temp) return failed(Kind::ExtractionFailed, fmt::format("Failed to create temp directory: {}", temp.error().to_string()));
  WasmBundleExtraction out(std::move(*temp));
  const fs::path root = out.temp_dir.path();
  KYR_LOG_DEBUG(kTarget, fmt::format("Created temp directory: {}", root.string()));
  KyrzExtractionOptions options;
  options.entry_rule = &sanitized_entry_name;
  options.max_written = MAX_EXTRACTION_SIZE;
  options.directory_modes = true;
  auto extracted = extract_kyrz(*zip, bundle_path, root, options);
  if (!extracted) return std::unexpected(from_bundle_error(extracted.error()));
  KYR_LOG_DEBUG(kTarget, fmt::format("Extracted {} files from bundle", extracted->entry_count));

  out.manifest_path = root / "META-INF" / "MANIFEST.tarn";
  if (!core::path_exists(out.manifest_path)) return failed(Kind::MissingManifest);
  auto text = core::read_file(out.manifest_path);
  if (!text) return failed(Kind::Io, fmt::format("{}: read failed", entry_name(root, out.manifest_path)));
  if (!core::is_valid_utf8(*text)) return failed(Kind::Io, "stream did not contain valid UTF-8");
  auto manifest = core::tarn::parse_tarn_manifest_toml(*text);
  if (!manifest) return failed(Kind::ManifestParse, manifest.error().to_string());
  out.manifest = std::move(*manifest);

  const auto runtime = out.manifest.ext.find("runtime");
  if (runtime == out.manifest.ext.end()) return failed(Kind::MissingRuntimeConfig);
  std::string type = "wasm";
  if (runtime->second.is_object()) {
    auto t = runtime->second.find("type");
    if (t != runtime->second.end() && t->is_string()) type = t->get<std::string>();
  }
  if (type != "wasm") return failed(Kind::UnsupportedRuntime, type);
  auto config = core::runtime::wasm::parse_wasm_runtime_section(runtime->second);
  if (!config) return failed(Kind::InvalidWasmConfig, config.error());
  out.config = std::move(*config);
  // The module's relative directories are found in its own extraction.
  out.config.wasi.base_dir = root;

  auto wasm = first_existing(root, "module.wasm");
  if (!wasm) return failed(Kind::MissingWasmBinary);
  out.wasm_path = *wasm;
  out.wit_path = first_existing(root, "module.wit");
  out.component_path = first_existing(root, "module.component.wasm");
  KYR_LOG_INFO(kTarget, fmt::format("WASM bundle extracted successfully: wasm={}, wit={}, component={}",
                                    core::path_exists(out.wasm_path), out.wit_path.has_value(),
                                    out.component_path.has_value()));
  return out;
}

}  // namespace

boost::asio::awaitable<WasmBundleResult<WasmBundleExtraction>> extract_wasm_bundle_async(core::BlockingPool& pool,
                                                                                      fs::path bundle_path,
                                                                                      WasmExtractionOptions options) {
  auto joined = co_await core::run_blocking(pool, &extract_verified, std::move(bundle_path));
  if (!joined) co_return failed(Kind::ExtractionFailed, fmt::format("Task join error: {}", joined.error().to_string()));
  if (!*joined || !options.require_signatures) co_return std::move(*joined);

  // Code is never run unverified: the signature step of every bundle load.
  WasmBundleExtraction extraction = std::move(**joined);
  if (options.trust_store == nullptr) co_return failed(Kind::ExtractionFailed, "no signing-key trust store");
  auto verdict = co_await verify_artifact_signature(pool, extraction.temp_dir.path(), extraction.wasm_path,
                                                    *options.trust_store);
  if (verdict) co_return std::move(extraction);
  const SignatureRefusal& refusal = verdict.error();
  switch (refusal.kind()) {
    case SignatureRefusal::Kind::SignatureMissing:
      co_return failed(Kind::ExtractionFailed,
                       fmt::format("Signature verification required but signature file not found: {}",
                                   entry_name(extraction.temp_dir.path(), refusal.path())));
    case SignatureRefusal::Kind::OutsideBundle:
      co_return failed(Kind::ExtractionFailed, fmt::format("Artifact path {} is not within bundle directory",
                                                           entry_name(extraction.temp_dir.path(), refusal.path())));
    case SignatureRefusal::Kind::PathEncoding: co_return failed(Kind::ExtractionFailed, "Invalid artifact path encoding");
    case SignatureRefusal::Kind::Invalid:
      co_return failed(Kind::ExtractionFailed, fmt::format("Signature verification failed: {}", refusal.text()));
    case SignatureRefusal::Kind::UntrustedKey:
      co_return failed(Kind::ExtractionFailed, untrusted_key_text(refusal.text()));
    case SignatureRefusal::Kind::RevokedKey:
      co_return failed(Kind::ExtractionFailed,
                       fmt::format("Module signed by revoked key: {} (revocation policy: {})", refusal.text(),
                                   core::on_revoke_policy_name(refusal.policy())));
    case SignatureRefusal::Kind::Unverifiable:
      co_return failed(Kind::ExtractionFailed,
                       fmt::format("Signature verification failed: {}", refusal.error()->to_string()));
  }
  co_return failed(Kind::ExtractionFailed, "unknown verification result");
}

}  // namespace kyr::bundle
