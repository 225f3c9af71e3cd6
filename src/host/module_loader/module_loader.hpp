#pragma once
// Loading a module from a bundle: unpacking, manifest and artifact checks, artifact
// selection, the signature check when required, and the capability declaration.
// The module is not started.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "core/async/blocking_pool.hpp"
#include "core/registry/registry_records.hpp"
#include "core/security/trust_store.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"
#include "core/types/runtime_type.hpp"
#include "host/module_loader/bundle_unpacker.hpp"
#include "host/module_loader/loader_error.hpp"

namespace kyr::host {

// Owns the unpacked bundle: its directory lives exactly as long as this record.
struct LoadedModule {
  core::registry::ModuleCapabilities capabilities;
  core::registry::ModuleMetadata metadata;
  core::ModuleId module_id;
  std::filesystem::path artifact_path;
  core::tarn::TarnManifest manifest;
  UnpackedBundle bundle;
  std::optional<std::filesystem::path> docs_dir;
  core::RuntimeType runtime_type = core::RuntimeType::Native;
};

struct LoadOptions {
  bool require_signatures = false;
  bundle::ExtractionLimits limits = {};
};

// File work (unpacking, digests, parsing) runs on `pool`; the trust-store lookup is
// awaited only when signatures are required. `unpacked`, when given, must come from
// the same bundle file and is owned by the call.
boost::asio::awaitable<LoaderResult<LoadedModule>> load_module_from_bundle(
    core::BlockingPool& pool, std::filesystem::path bundle_path, std::optional<UnpackedBundle> unpacked,
    core::RuntimeType runtime_type, LoadOptions options, core::security::SigningKeyTrustStore& trust_store);

}  // namespace kyr::host
