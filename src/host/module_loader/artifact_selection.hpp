#pragma once
// Choosing the artifact file this host runs for a runtime on its own platform.
#include <filesystem>

#include "core/tarn/manifest.hpp"
#include "core/types/runtime_type.hpp"
#include "host/module_loader/bundle_unpacker.hpp"
#include "host/module_loader/loader_error.hpp"

namespace kyr::host {

// Inspects paths only. A missing or undeclared artifact is ArtifactNotFound; the
// chosen path must then pass confine_artifact (SecurityViolation).
LoaderResult<std::filesystem::path> select_artifact(const core::tarn::TarnManifest& manifest,
                                                    const UnpackedBundle& bundle, core::RuntimeType runtime_type);

// What an artifact path really is, links followed: it must lie under the bundle's
// artifacts directory and be a regular file whose bytes matched the bundle's
// META-INF/CHECKSUMS.json (a legacy bundle has none: that rule is skipped), or, when
// `directory_allowed`, a directory (one that holds per-platform files). Returns the
// resolved path; a refusal is SecurityViolation, a path that cannot be resolved Io.
// Reads metadata only, never the file.
LoaderResult<std::filesystem::path> confine_artifact(const UnpackedBundle& bundle, const std::filesystem::path& path,
                                                     bool directory_allowed = false);

}  // namespace kyr::host
