#include "bundle/wasm_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>

#include "bundle/checksum.hpp"
#include "bundle/format.hpp"
#include "bundle/zip_reader.hpp"
#include "core/common/log.hpp"
#include "core/common/utf8.hpp"
#include "core/security/verification.hpp"
#include "core/tarn/manifest_toml.hpp"

namespace kyr::bundle {
namespace {

namespace fs = std::filesystem;
using Kind = WasmBundleError::Kind;
constexpr const char* kTarget = "kyr_core::runtime::wasm::bundle";

std::unexpected<WasmBundleError> failed(Kind kind, std::string detail = {}) {
  return std::unexpected(WasmBundleError(kind, std::move(detail)));
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Cut at the first NUL, backslashes as separators, only ordinary names kept.
std::string sanitized(std::string_view stored) {
  stored = stored.substr(0, stored.find('\0'));
  std::string name(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    const std::string_view part = std::string_view(name).substr(i, j - i);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

WasmBundleError from_bundle_error(const BundleError& e) {
  switch (e.kind()) {
    case BundleError::Kind::Io: return {Kind::Io, e.to_string().substr(std::strlen("IO error: "))};
    case BundleError::Kind::Zip:
    case BundleError::Kind::LimitExceeded: return {Kind::Zip, e.to_string().substr(std::strlen("ZIP error: "))};
    default: return {Kind::ExtractionFailed, e.to_string()};
  }
}

// The checks of every bundle load: listed entries match CHECKSUMS.json; the
// deprecated whole-bundle checksum is refused.
WasmBundleResult<ChecksumManifest> verify_checksums(const fs::path& bundle_path) {
  auto manifest = read_checksum_manifest(bundle_path);
  if (!manifest) return std::unexpected(from_bundle_error(manifest.error()));
  if (!*manifest) {
    std::fputs("WARNING: Bundle uses deprecated CHECKSUM.blake3 format. Please repack with new version.\n", stderr);
    auto expected = read_legacy_checksum(bundle_path);
    if (!expected) return std::unexpected(from_bundle_error(expected.error()));
    auto refused = verify_legacy_checksum(bundle_path, *expected);
    return std::unexpected(from_bundle_error(refused.error()));
  }
  if (auto r = verify_file_checksums(bundle_path, **manifest); !r) return std::unexpected(from_bundle_error(r.error()));
  return std::move(**manifest);
}

std::optional<fs::path> first_existing(const fs::path& root, const char* name) {
  if (path_exists(root / "bin/wasm/any" / name)) return root / "bin/wasm/any" / name;
  if (path_exists(root / "bin/wasm" / name)) return root / "bin/wasm" / name;
  return std::nullopt;
}

WasmBundleResult<void> extract_entries(const fs::path& bundle_path, const fs::path& root,
                                       const ChecksumManifest& checksums) {
  ExtractionLimits limits;
  limits.max_total_size = UINT64_MAX;  // the total is counted below, against MAX_EXTRACTION_SIZE
  auto zip = ZipReader::open(bundle_path, limits);
  if (!zip) {
    if (zip.error().kind() == ZipError::Kind::Io) return failed(Kind::Io, zip.error().detail());
    return failed(Kind::Zip, zip.error().to_string());
  }
  std::uint64_t total = 0;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    const ZipEntry& e = zip->entries()[i];
    if ((e.flags & 1) || e.method == 99) return failed(Kind::Zip, ZipError::encrypted(e.name).to_string());
    const std::string name = sanitized(e.name);
    if (auto r = validate_archive_path(name); !r) {
      return failed(Kind::InvalidZip, fmt::format("Invalid path in bundle: {}", r.error().to_string()));
    }
    const fs::path target = root / name;
    const auto mode = e.unix_mode();
    if (mode && (*mode & 0170000) == 0120000) return failed(Kind::InvalidZip, fmt::format("Symlink entry rejected: {}", name));
    if (e.name.ends_with('/')) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return failed(Kind::Io, fmt::format("{}: {}", target.string(), ec.message()));
    } else {
      // A second entry of one name would replace a checked file.
      if (!seen.insert(name).second) return failed(Kind::InvalidZip, fmt::format("Duplicate entry in bundle: {}", name));
      if (name.starts_with("bin/") && !checksums.files.contains(e.name) && !name.ends_with(".sig")) {
        return failed(Kind::InvalidZip,
                      fmt::format("{} is not listed in META-INF/CHECKSUMS.json (every file under bin/ must be)", name));
      }
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return failed(Kind::Io, fmt::format("{}: {}", target.parent_path().string(), ec.message()));
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return failed(Kind::Io, fmt::format("{}: {}", target.string(), std::strerror(errno)));
      std::optional<WasmBundleError> stop;
      auto read = zip->read(i, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        total += piece.size();
        if (total > MAX_EXTRACTION_SIZE) {
          stop = WasmBundleError::size_exceeded(total, MAX_EXTRACTION_SIZE);
          return std::unexpected(std::string("size limit"));
        }
        while (!piece.empty()) {
          const ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            stop = WasmBundleError(Kind::Io, fmt::format("{}: {}", target.string(), std::strerror(errno)));
            return std::unexpected(std::string("write"));
          }
          piece = piece.subspan(static_cast<std::size_t>(n));
        }
        return {};
      });
      const int closed = ::close(fd);
      if (stop) return std::unexpected(*stop);
      if (!read) {
        // Opening problems are the reader's; faults met while expanding are I/O.
        const auto k = read.error().kind();
        if (k == ZipError::Kind::UnsupportedMethod || k == ZipError::Kind::Encrypted) {
          return failed(Kind::Zip, read.error().to_string());
        }
        if (k == ZipError::Kind::LimitExceeded) return failed(Kind::Zip, read.error().to_string());
        return failed(Kind::Io, read.error().to_string());
      }
      if (closed != 0) return failed(Kind::Io, fmt::format("{}: {}", target.string(), std::strerror(errno)));
    }
    // Set-user-id, set-group-id and sticky bits from an archive are never kept.
    if (mode && ::chmod(target.c_str(), *mode & 0777) != 0) {
      return failed(Kind::Io, fmt::format("{}: {}", target.string(), std::strerror(errno)));
    }
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Extracted {} files from bundle", zip->entries().size()));
  return {};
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

WasmBundleResult<WasmBundleExtraction> extract_wasm_bundle(const fs::path& bundle_path) {
  struct stat st {};
  if (::stat(bundle_path.c_str(), &st) != 0) return failed(Kind::BundleNotFound, bundle_path.string());
  KYR_LOG_INFO(kTarget, fmt::format("Extracting WASM module bundle: {}", bundle_path.string()));
  auto checksums = verify_checksums(bundle_path);
  if (!checksums) return std::unexpected(checksums.error());

  auto temp = core::TempDir::create(".tmp");
  if (!temp) return failed(Kind::ExtractionFailed, fmt::format("Failed to create temp directory: {}", temp.error().to_string()));
  WasmBundleExtraction out(std::move(*temp));
  const fs::path root = out.temp_dir.path();
  KYR_LOG_DEBUG(kTarget, fmt::format("Created temp directory: {}", root.string()));
  if (auto r = extract_entries(bundle_path, root, *checksums); !r) return std::unexpected(r.error());

  out.manifest_path = root / "META-INF" / "MANIFEST.tarn";
  if (!path_exists(out.manifest_path)) return failed(Kind::MissingManifest);
  std::ifstream in(out.manifest_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) return failed(Kind::Io, fmt::format("{}: read failed", out.manifest_path.string()));
  if (!core::is_valid_utf8(text.str())) return failed(Kind::Io, "stream did not contain valid UTF-8");
  auto manifest = core::tarn::parse_tarn_manifest_toml(text.str());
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
                                    path_exists(out.wasm_path), out.wit_path.has_value(),
                                    out.component_path.has_value()));
  return out;
}

boost::asio::awaitable<WasmBundleResult<WasmBundleExtraction>> extract_wasm_bundle_async(core::BlockingPool& pool,
                                                                                      fs::path bundle_path,
                                                                                      WasmExtractionOptions options) {
  auto joined = co_await core::run_blocking(pool, &extract_wasm_bundle, std::move(bundle_path));
  if (!joined) co_return failed(Kind::ExtractionFailed, fmt::format("Task join error: {}", joined.error().to_string()));
  if (!*joined || !options.require_signatures) co_return std::move(*joined);

  // Code is never run unverified: the same signature check as any bundle load.
  WasmBundleExtraction extraction = std::move(**joined);
  const fs::path signature = core::security::signature_path_for(extraction.wasm_path);
  if (!path_exists(signature)) {
    co_return failed(Kind::ExtractionFailed,
                     fmt::format("Signature verification required but signature file not found: {}", signature.string()));
  }
  if (options.trust_store == nullptr) co_return failed(Kind::ExtractionFailed, "no signing-key trust store");
  const fs::path root = extraction.temp_dir.path();
  auto outcome = co_await core::security::verify_bundle(pool, root, extraction.wasm_path.lexically_relative(root),
                                                       signature, *options.trust_store);
  using core::security::VerificationResult;
  if (!outcome) co_return failed(Kind::ExtractionFailed, fmt::format("Signature verification failed: {}", outcome.error().to_string()));
  switch (outcome->kind) {
    case VerificationResult::Kind::Valid: co_return std::move(extraction);
    case VerificationResult::Kind::Invalid:
      co_return failed(Kind::ExtractionFailed, fmt::format("Signature verification failed: {}", outcome->reason));
    case VerificationResult::Kind::UntrustedKey:
    case VerificationResult::Kind::RevokedKey:
      co_return failed(Kind::ExtractionFailed, fmt::format("Module signed by untrusted key: {}", outcome->key));
  }
  co_return failed(Kind::ExtractionFailed, "unknown verification result");
}

}  // namespace kyr::bundle
