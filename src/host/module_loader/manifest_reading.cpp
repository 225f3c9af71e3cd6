#include "host/module_loader/manifest_reading.hpp"

#include <fmt/format.h>

#include "bundle/format.hpp"
#include "core/common/files.hpp"
#include "core/log/log.hpp"
#include "core/formats/utf8.hpp"
#include "core/tarn/manifest_validation.hpp"

namespace kyr::host {
namespace {

constexpr const char* kTarget = "kyr_host::module_loader";

core::RuntimeType runtime_of(core::tarn::RuntimeTarget target) {
  switch (target) {
    case core::tarn::RuntimeTarget::Native: return core::RuntimeType::Native;
    case core::tarn::RuntimeTarget::Wasm: return core::RuntimeType::Wasm;
    case core::tarn::RuntimeTarget::Process: return core::RuntimeType::Process;
  }
  return core::RuntimeType::Native;
}

}  // namespace

std::string_view runtime_artifact_key(core::RuntimeType type) {
  switch (type) {
    case core::RuntimeType::Native: return "native";
    case core::RuntimeType::Wasm: return "wasm";
    case core::RuntimeType::Process: return "process";
  }
  return "native";
}

LoaderResult<core::tarn::TarnManifest> parse_tarn_manifest(const std::filesystem::path& path, std::string_view shown) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Parsing TARN manifest: {}", path.string()));
  const std::string name = shown.empty() ? path.string() : std::string(shown);
  auto read = core::read_file(path);
  if (!read) {
    if (read.error().kind() == core::FileError::Kind::Open) {
      return std::unexpected(LoaderError::io(fmt::format("{}: {}", name, read.error().code().message())));
    }
    return std::unexpected(LoaderError::io(fmt::format("{}: read failed", name)));
  }
  const std::string text = std::move(*read);
  if (!core::is_valid_utf8(text)) return std::unexpected(LoaderError::io("stream did not contain valid UTF-8"));

  auto manifest = core::tarn::validate_tarn_manifest(text);
  if (!manifest) return std::unexpected(LoaderError::tarn(manifest.error().to_string()));
  const std::string& schema = manifest->schema_version;
  if (schema.size() <= 1 || !schema.starts_with("3.")) {
    return std::unexpected(
        LoaderError::validation(fmt::format("Unsupported TARN schema version: {} (expected 3.x)", schema)));
  }
  if (manifest->module.name.empty()) return std::unexpected(LoaderError::validation("Module name cannot be empty"));
  if (manifest->module.version.empty()) return std::unexpected(LoaderError::validation("Module version cannot be empty"));
  if (manifest->module.runtime_targets.empty()) {
    return std::unexpected(LoaderError::validation("Module must declare at least one runtime target"));
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("TARN manifest parsed successfully: {} v{}", manifest->module.name,
                                     manifest->module.version));
  return std::move(*manifest);
}

LoaderResult<std::pair<core::RuntimeType, UnpackedBundle>> detect_runtime_type(const std::filesystem::path& bundle_path,
                                                                             const bundle::ExtractionLimits& limits) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Detecting runtime type from bundle: {}", bundle_path.string()));
  auto unpacked = unpack_bundle(bundle_path, limits);
  if (!unpacked) return std::unexpected(unpacked.error());
  auto manifest = parse_tarn_manifest(unpacked->manifest_path,
                                      bundle::entry_name(unpacked->temp_dir.path(), unpacked->manifest_path));
  if (!manifest) return std::unexpected(manifest.error());
  const core::RuntimeType type = runtime_of(manifest->module.runtime_targets.front());
  KYR_LOG_INFO(kTarget, fmt::format("Detected runtime type: {} for module {}", core::runtime_type_name(type),
                                    manifest->module.name));
  return std::pair<core::RuntimeType, UnpackedBundle>(type, std::move(*unpacked));
}

boost::asio::awaitable<LoaderResult<std::pair<core::RuntimeType, UnpackedBundle>>> detect_runtime_type_async(
    core::BlockingPool& pool, std::filesystem::path bundle_path, bundle::ExtractionLimits limits) {
  auto joined = co_await core::run_blocking(pool, &detect_runtime_type, std::move(bundle_path), limits);
  if (!joined) co_return std::unexpected(LoaderError::io(fmt::format("unpacking stopped: {}", joined.error().to_string())));
  co_return std::move(*joined);
}

}  // namespace kyr::host
