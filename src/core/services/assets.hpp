#pragma once
// Read-only access of one module to the asset files it ships and declares: a request
// must name a declared path, the path is cleaned of directory escapes, and the file it
// leads to must lie inside the module's unpacked bundle once links are resolved.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/errors/core_error.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::services {

inline constexpr std::string_view kAssetsLogTarget = "kyr_core::services::assets";

class AssetResolver {
 public:
  virtual ~AssetResolver() = default;

  // The canonical file path of a declared asset, or nothing (every refusal is logged).
  [[nodiscard]] virtual std::optional<std::filesystem::path> resolve_asset(std::string_view path) const = 0;
  // The whole file. `path` is read before the first suspension.
  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::string_view path) const = 0;
  // The declared paths under `directory`, sorted; the file system is not consulted.
  [[nodiscard]] virtual Result<std::vector<std::string>> list(std::string_view directory) const = 0;
};

// Why a requested path fails the cleaning, or nothing when it passes.
std::optional<std::string> asset_path_problem(std::string_view path);

class AssetService final : public AssetResolver {
 public:
  // File reads go to `pool`, the process-wide blocking pool when none is given.
  AssetService(ModuleId module_id, std::filesystem::path bundle_root, std::unordered_set<std::string> declared,
               BlockingPool* pool = nullptr);

  [[nodiscard]] std::optional<std::filesystem::path> resolve_asset(std::string_view path) const override;
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::string_view path) const override;
  [[nodiscard]] Result<std::vector<std::string>> list(std::string_view directory) const override;

  [[nodiscard]] const ModuleId& module_id() const { return module_id_; }
  [[nodiscard]] const std::filesystem::path& bundle_root() const { return bundle_root_; }
  [[nodiscard]] const std::unordered_set<std::string>& declared() const { return declared_; }

 private:
  ModuleId module_id_;
  std::filesystem::path bundle_root_;
  std::unordered_set<std::string> declared_;
  BlockingPool* pool_;
};

}  // namespace kyr::core::services
