#include "host/module_loader/artifact_selection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "bundle/format.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "host/module_loader/manifest_reading.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "kyr_host::module_loader";

std::string_view fallback_name(core::RuntimeType type) {
  switch (type) {
    case core::RuntimeType::Native: return "module.so";
    case core::RuntimeType::Wasm: return "module.wasm";
    case core::RuntimeType::Process: return "module";
  }
  return "module";
}

// The path's real location (links followed), or the errno of the failure.
std::expected<fs::path, int> resolved(const fs::path& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(errno);
  fs::path out(real);
  std::free(real);
  return out;
}

// Whether `path` is `dir` or lies under it, component by component.
bool lies_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Errors name a file by its place in the bundle, not the host's unpack directory.
std::string in_bundle(const UnpackedBundle& bundle, const fs::path& path) {
  return bundle::entry_name(bundle.temp_dir.path(), path);
}

}  // namespace

LoaderResult<fs::path> confine_artifact(const UnpackedBundle& bundle, const fs::path& path, bool directory_allowed) {
  auto real = resolved(path);
  if (!real) {
    return std::unexpected(
        LoaderError::io(fmt::format("{}: {}", in_bundle(bundle, path), std::strerror(real.error()))));
  }
  auto artifacts = resolved(bundle.artifacts_dir);
  if (!artifacts) {
    return std::unexpected(LoaderError::io(
        fmt::format("{}: {}", in_bundle(bundle, bundle.artifacts_dir), std::strerror(artifacts.error()))));
  }
  if (!lies_under(*real, *artifacts)) {
    return std::unexpected(LoaderError::security_violation(
        fmt::format("Artifact path {} leads outside the bundle's artifacts directory", in_bundle(bundle, path))));
  }
  struct stat st {};
  const bool known = ::lstat(real->c_str(), &st) == 0;
  if (known && directory_allowed && S_ISDIR(st.st_mode)) return std::move(*real);
  if (!known || !S_ISREG(st.st_mode)) {
    return std::unexpected(LoaderError::security_violation(
        fmt::format("Artifact path {} is not a regular file", in_bundle(bundle, path))));
  }
  if (bundle.verified_files) {
    auto root = resolved(bundle.temp_dir.path());
    const std::string relative = root ? real->lexically_relative(*root).generic_string() : std::string();
    if (!bundle.verified_files->contains(relative)) {
      return std::unexpected(LoaderError::security_violation(
          fmt::format("Artifact path {} is not a file listed in META-INF/CHECKSUMS.json", in_bundle(bundle, path))));
    }
  }
  return std::move(*real);
}

LoaderResult<fs::path> select_artifact(const core::tarn::TarnManifest& manifest, const UnpackedBundle& bundle,
                                       core::RuntimeType runtime_type) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Selecting artifact for runtime type: {}", core::runtime_type_name(runtime_type)));
  const std::string key(runtime_artifact_key(runtime_type));
  const auto spec = manifest.artifacts.find(key);
  if (spec == manifest.artifacts.end()) {
    return std::unexpected(LoaderError::artifact_not_found(fmt::format("No {} artifact declared in manifest", key)));
  }
  const std::string platform(bundle::CURRENT);
  fs::path path;
  const auto per_platform = spec->second.platforms.find(platform);
  if (per_platform != spec->second.platforms.end()) {
    const std::string& file = per_platform->second.file;
    if (file.find("..") != std::string::npos || file.starts_with("/") || file.starts_with("\\")) {
      return std::unexpected(LoaderError::artifact_not_found(fmt::format("Invalid platform artifact filename: {}", file)));
    }
    path = bundle.artifacts_dir / spec->second.path / platform / file;
    KYR_LOG_DEBUG(kTarget, fmt::format("Using per-platform artifact for {}: {}", platform, path.string()));
    if (!core::path_exists(path)) {
      return std::unexpected(LoaderError::artifact_not_found(
          fmt::format("Declared platform artifact not found at {} (platform: {})", in_bundle(bundle, path), platform)));
    }
  } else {
    path = bundle.artifacts_dir / spec->second.path;
    if (!core::path_exists(path)) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Artifact not found at {}, trying platform-specific .kyrz path", path.string()));
      const fs::path fallback = bundle.artifacts_dir / key / platform / fallback_name(runtime_type);
      if (!core::path_exists(fallback)) {
        return std::unexpected(LoaderError::artifact_not_found(
            fmt::format("Artifact file not found at {} or {}", in_bundle(bundle, path), in_bundle(bundle, fallback))));
      }
      KYR_LOG_DEBUG(kTarget, fmt::format("Found artifact at platform-specific path: {}", fallback.string()));
      path = fallback;
    }
  }
  if (auto confined = confine_artifact(bundle, path); !confined) return std::unexpected(confined.error());
  const std::string ext = bundle::bundle_extension(path);
  switch (runtime_type) {
    case core::RuntimeType::Process:
      KYR_LOG_DEBUG(kTarget, fmt::format("Process artifact selected: {}", path.string()));
      break;
    case core::RuntimeType::Native:
      if (ext != "so" && ext != "dll" && ext != "dylib") {
        KYR_LOG_WARN(kTarget, fmt::format("Native artifact has unexpected extension: {}", path.string()));
      }
      break;
    case core::RuntimeType::Wasm:
      if (ext != "wasm") KYR_LOG_WARN(kTarget, fmt::format("WASM artifact does not have .wasm extension: {}", path.string()));
      break;
  }
  KYR_LOG_INFO(kTarget, fmt::format("Selected artifact: {}", path.string()));
  return path;
}

}  // namespace kyr::host
