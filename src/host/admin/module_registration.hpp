#pragma once
// registerModule: deploying a module on this node from a bundle file the operator names.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tarn/manifest.hpp"
#include "core/types/placement_constraint.hpp"
#include "host/admin/admin_context.hpp"

namespace kyr::host::admin {

// The form a sandbox path is compared in: absolute (against the working directory),
// its existing part resolved, the rest normalised without leaving the root ("/.." is "/").
[[nodiscard]] std::filesystem::path sandbox_comparison_path(const std::filesystem::path& path);

// The first sandbox path (fs_read, then fs_write) lying in a protected directory of the
// data directory (D/data, D/tls, D/trust, D/raft, D, D resolved), with that directory.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> sandbox_protected_hit(
    const core::tarn::SandboxConfig& sandbox, const std::filesystem::path& data_dir);

// The manifest's placement label map as one NodeLabels constraint ("key=value"), else
// its ext "placement_constraints" when that reads as a list of constraints, else none.
[[nodiscard]] std::vector<core::PlacementConstraint> placement_constraints_from_manifest(
    const core::tarn::TarnManifest& manifest);

// Reads "bundle_path"; loads, checks, registers, loads into its runtime and readies the
// module. Every failure is a reply {"error", "module_id": null, "success": false}; a
// failure after the registration unregisters the module (and unloads it when it was
// loaded).
boost::asio::awaitable<nlohmann::json> register_module_from_bundle(const nlohmann::json& request,
                                                                  std::shared_ptr<AdminContext> context);

}  // namespace kyr::host::admin
