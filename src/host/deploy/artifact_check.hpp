#pragma once
// The check a development reload makes before it unloads the running instance: the
// directory's new artifact must load, so that a bad or half-written save leaves the old
// module running.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>

#include "core/tarn/manifest.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

class HostRuntime;

// `manifest` is the directory's kyr.tarn as just read. ModuleLoadError with the texts
// of the directory load: an artifact path outside the directory, "No {} artifact found
// in manifest", "Artifact not found: {}" (also for what is not a regular file), and
// "Failed to load {} module: {}" when a WebAssembly artifact does not compile or a
// native library does not open or fails its ABI gate. Process artifacts are checked
// as files only. Nothing is registered, started or cached.
boost::asio::awaitable<HostResult<void>> check_directory_artifact(std::shared_ptr<HostRuntime> host,
                                                                  std::filesystem::path directory,
                                                                  std::shared_ptr<const core::tarn::TarnManifest> manifest);

}  // namespace kyr::host
