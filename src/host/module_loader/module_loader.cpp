#include "host/module_loader/module_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bundle/format.hpp"
#include "core/formats/encoding.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/security/crypto_sha256.hpp"
#include "host/module_loader/artifact_selection.hpp"
#include "host/module_loader/capability_declaration.hpp"
#include "host/module_loader/manifest_reading.hpp"
#include "host/module_loader/signature_check.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "kyr_host::module_loader";

// What the blocking part hands to the asynchronous rest.
struct Prepared {
  UnpackedBundle bundle;
  core::tarn::TarnManifest manifest;
  fs::path artifact;
};

// SHA-256 of a regular file, streamed: never the whole file in memory, and nothing
// but a regular file is read (a FIFO or a device would never end).
std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  core::security::Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return core::hex_encode(hasher.finalize());
}

LoaderResult<Prepared> prepare(const fs::path& bundle_path, std::optional<UnpackedBundle> unpacked,
                               core::RuntimeType runtime_type, const bundle::ExtractionLimits& limits) {
  const std::string file_name = bundle_path.filename().string();
  if (!file_name.empty() && file_name != "." && file_name != ".." && core::is_valid_utf8(file_name)) {
    if (auto r = bundle::validate_archive_path(file_name); !r) {
      return std::unexpected(
          LoaderError::security_violation(fmt::format("Invalid bundle path: {}", r.error().to_string())));
    }
  }
  if (unpacked) {
    KYR_LOG_DEBUG(kTarget, "Reusing pre-unpacked bundle contents");
  } else {
    auto fresh = unpack_bundle(bundle_path, limits);
    if (!fresh) return std::unexpected(fresh.error());
    unpacked.emplace(std::move(*fresh));
  }
  auto manifest = parse_tarn_manifest(unpacked->manifest_path,
                                      bundle::entry_name(unpacked->temp_dir.path(), unpacked->manifest_path));
  if (!manifest) return std::unexpected(manifest.error());

  KYR_LOG_DEBUG(kTarget, "Validating bundle structure");
  for (const auto& [name, spec] : manifest->artifacts) {
    const fs::path path = unpacked->artifacts_dir / spec.path;
    if (!core::path_exists(path)) {
      return std::unexpected(
          LoaderError::validation(fmt::format("Declared artifact '{}' not found at path: {}", name,
                                              bundle::entry_name(unpacked->temp_dir.path(), path))));
    }
    // Links followed, it must stay a listed file under bin/ (or a directory of
    // per-platform files) before anything is read.
    auto confined = confine_artifact(*unpacked, path, /*directory_allowed=*/true);
    if (!confined) return std::unexpected(confined.error());
    if (spec.sha256.empty()) continue;
    auto digest = sha256_file(*confined);
    if (!digest) {
      return std::unexpected(LoaderError::validation(
          fmt::format("Failed to read artifact '{}' for checksum verification: {}", name, digest.error())));
    }
    if (*digest != spec.sha256) {
      return std::unexpected(LoaderError::validation(
          fmt::format("SHA256 checksum mismatch for artifact '{}': expected {}, got {} ({})", name, spec.sha256,
                      *digest, bundle::entry_name(unpacked->temp_dir.path(), path))));
    }
    KYR_LOG_DEBUG(kTarget, fmt::format("SHA256 checksum verified for artifact '{}'", name));
  }
  if (unpacked->config_dir) {
    const fs::path defaults = *unpacked->config_dir / "defaults.toml";
    if (core::path_exists(defaults)) {
      auto text = core::read_file(defaults);
      if (!text) {
        return std::unexpected(LoaderError::io(
            fmt::format("{}: read failed", bundle::entry_name(unpacked->temp_dir.path(), defaults))));
      }
      if (auto doc = core::toml::parse(*text); !doc) {
        return std::unexpected(LoaderError::validation(fmt::format("Invalid defaults.toml: {}", doc.error().to_string())));
      }
    }
  }
  KYR_LOG_DEBUG(kTarget, "Bundle validation successful");
  auto artifact = select_artifact(*manifest, *unpacked, runtime_type);
  if (!artifact) return std::unexpected(artifact.error());
  return Prepared{std::move(*unpacked), std::move(*manifest), std::move(*artifact)};
}

}  // namespace

boost::asio::awaitable<LoaderResult<LoadedModule>> load_module_from_bundle(
    core::BlockingPool& pool, fs::path bundle_path, std::optional<UnpackedBundle> unpacked,
    core::RuntimeType runtime_type, LoadOptions options, core::security::SigningKeyTrustStore& trust_store) {
  KYR_LOG_INFO(kTarget, fmt::format("Loading module from bundle: {}", bundle_path.string()));
  auto joined = co_await core::run_blocking(pool, &prepare, bundle_path, std::move(unpacked), runtime_type,
                                            options.limits);
  if (!joined) co_return std::unexpected(LoaderError::io(fmt::format("loading stopped: {}", joined.error().to_string())));
  if (!*joined) co_return std::unexpected(joined->error());
  Prepared prepared = std::move(**joined);

  if (options.require_signatures) {
    KYR_LOG_INFO(kTarget, "Signature verification is required by configuration");
    auto verified = co_await verify_bundle_signature(pool, prepared.bundle.temp_dir.path(), prepared.artifact, trust_store);
    if (!verified) co_return std::unexpected(verified.error());
  } else {
    KYR_LOG_DEBUG(kTarget, "Signature verification is disabled (require_signatures=false)");
  }

  const auto& info = prepared.manifest.module;
  core::registry::ModuleMetadata metadata;
  metadata.name = info.name;
  metadata.version = info.version;
  metadata.description = info.description;
  metadata.author = info.author;
  metadata.runtime = runtime_type;
  metadata.health_check = prepared.manifest.health.check_service;
  if (prepared.manifest.metadata) metadata.tags = prepared.manifest.metadata->tags;
  // The manifest's `[placement] replicas`; none (or 0) is one instance.
  metadata.replication_factor = std::max<std::uint32_t>(1, prepared.manifest.placement.replicas.value_or(1));

  core::ModuleId id{info.name, info.version, core::Uuid::new_v4().to_string()};
  auto capabilities = derive_requires_from_capabilities(prepared.manifest);
  KYR_LOG_INFO(kTarget, fmt::format("Successfully loaded module: {} v{}", info.name, info.version));

  std::optional<fs::path> docs;
  std::error_code ec;
  if (fs::is_directory(prepared.bundle.temp_dir.path() / "META-INF/docs/", ec)) {
    docs = prepared.bundle.temp_dir.path() / "META-INF/docs/";
  }
  co_return LoadedModule{std::move(capabilities), std::move(metadata),        std::move(id),
                         std::move(prepared.artifact), std::move(prepared.manifest), std::move(prepared.bundle),
                         std::move(docs),               runtime_type};
}

}  // namespace kyr::host
