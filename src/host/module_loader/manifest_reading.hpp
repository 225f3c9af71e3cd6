#pragma once
// Reading and checking the manifest of an unpacked bundle, and naming the runtime
// that runs a bundle.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/tarn/manifest.hpp"
#include "core/types/runtime_type.hpp"
#include "host/module_loader/bundle_unpacker.hpp"
#include "host/module_loader/loader_error.hpp"

namespace kyr::host {

// The manifest at `path`, validated, with a 3.x schema version, a name, a version
// and at least one runtime target. Errors name the file `shown` (default: `path`), so
// that a manifest unpacked from a bundle is named by its entry, not the unpack directory.
LoaderResult<core::tarn::TarnManifest> parse_tarn_manifest(const std::filesystem::path& path,
                                                           std::string_view shown = {});

// Unpacks the bundle and names the runtime of its manifest's first runtime target;
// the unpacked contents go back to the caller for loading. Blocking.
LoaderResult<std::pair<core::RuntimeType, UnpackedBundle>> detect_runtime_type(const std::filesystem::path& bundle,
                                                                             const bundle::ExtractionLimits& limits = {});

// detect_runtime_type on the blocking pool.
boost::asio::awaitable<LoaderResult<std::pair<core::RuntimeType, UnpackedBundle>>> detect_runtime_type_async(
    core::BlockingPool& pool, std::filesystem::path bundle, bundle::ExtractionLimits limits = {});

// "native", "wasm" or "process": the key of the manifest's artifacts map.
std::string_view runtime_artifact_key(core::RuntimeType type);

}  // namespace kyr::host
