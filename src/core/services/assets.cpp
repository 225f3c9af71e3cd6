#include "core/services/assets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/common/files.hpp"
#include "core/log/log.hpp"

namespace kyr::core::services {

namespace fs = std::filesystem;

namespace {

// The path without its leading slashes.
std::string_view strip_leading_slashes(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : path.substr(first);
}

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> asset_path_problem(std::string_view path) {
  const auto rest = strip_leading_slashes(path);
  if (rest.empty()) return std::string("Empty asset path");
  std::size_t start = 0;
  for (;;) {
    const auto end = rest.find('/', start);
    const auto component = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty()) return fmt::format("Invalid path: empty component in '{}'", rest);
    if (component == "..") return fmt::format("Invalid path: parent directory reference '..' in '{}'", rest);
    if (component == ".") return fmt::format("Invalid path: current directory reference '.' in '{}'", rest);
    if (component.front() == '.') return fmt::format("Invalid path: hidden file '{}' in '{}'", component, rest);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

AssetService::AssetService(ModuleId module_id, fs::path bundle_root, std::unordered_set<std::string> declared,
                           BlockingPool* pool)
    : module_id_(std::move(module_id)),
      bundle_root_(std::move(bundle_root)),
      declared_(std::move(declared)),
      pool_(pool ? pool : &shared_blocking_pool()) {}

std::optional<fs::path> AssetService::resolve_asset(std::string_view path) const {
  if (!declared_.contains(std::string(path))) {
    KYR_LOG_WARN(kAssetsLogTarget, "Asset not declared in manifest - access denied",
                 {{"module_id", module_id_}, {"path", path}});
    return std::nullopt;
  }
  if (auto problem = asset_path_problem(path)) {
    KYR_LOG_ERROR(kAssetsLogTarget, "Path sanitization failed - potential security violation",
                  {{"module_id", module_id_}, {"path", path}, {"error", *problem}});
    return std::nullopt;
  }
  // The sanitised components joined by "/" are the path without its leading slashes.
  const fs::path joined = bundle_root_ / fs::path(strip_leading_slashes(path));

  std::error_code ec;
  const fs::path root = fs::canonical(bundle_root_, ec);
  if (ec) {
    KYR_LOG_ERROR(kAssetsLogTarget, "Failed to canonicalize bundle root",
                  {{"module_id", module_id_}, {"bundle_root", bundle_root_}, {"error", ec.message()}});
    return std::nullopt;
  }
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) {
    KYR_LOG_DEBUG(kAssetsLogTarget, "Asset file does not exist",
                  {{"module_id", module_id_}, {"path", path}, {"resolved", joined}});
    return std::nullopt;
  }
  if (!within(resolved, root)) {
    KYR_LOG_ERROR(kAssetsLogTarget, "Path traversal attempt detected - access denied",
                  {{"module_id", module_id_}, {"path", path}, {"resolved", resolved}, {"bundle_root", root}});
    return std::nullopt;
  }
  if (!fs::is_regular_file(resolved, ec) || ec) {
    KYR_LOG_DEBUG(kAssetsLogTarget, "Asset not found or is not a file", {{"module_id", module_id_}, {"path", path}});
    return std::nullopt;
  }
  KYR_LOG_TRACE(kAssetsLogTarget, "Asset resolved successfully",
                {{"module_id", module_id_}, {"path", path}, {"resolved", resolved}});
  return resolved;
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> AssetService::read(std::string_view path) const {
  std::string requested(path);
  auto resolved = resolve_asset(requested);
  if (!resolved) {
    co_return fail(CoreError::runtime(
        fmt::format("Asset not found or access denied: {} (module: {})", requested, module_id_.to_string())));
  }
  // A link planted after resolution is not followed.
  auto job = [file = std::move(*resolved)] { return read_file<std::vector<std::uint8_t>>(file, FollowLinks::No); };
  auto joined = co_await run_blocking(*pool_, std::move(job));
  std::string error;
  if (!joined) {
    error = joined.error().to_string();
  } else if (!*joined) {
    error = joined->error().code().message();
  } else {
    co_return std::move(**joined);
  }
  KYR_LOG_ERROR(kAssetsLogTarget, "Failed to read asset file",
                {{"module_id", module_id_}, {"path", requested}, {"error", error}});
  co_return fail(CoreError::runtime(fmt::format("Failed to read asset {}: {}", requested, error)));
}

Result<std::vector<std::string>> AssetService::list(std::string_view directory) const {
  if (directory.find("..") != std::string_view::npos) {
    KYR_LOG_ERROR(kAssetsLogTarget, "Path traversal attempt detected in list_assets",
                  {{"module_id", module_id_}, {"directory", directory}});
    return fail(CoreError::runtime(fmt::format("Invalid directory path: '{}' (contains '..')", directory)));
  }
  std::string prefix;
  if (!directory.empty()) {
    prefix = directory;
    if (prefix.back() != '/') prefix += '/';
  }
  std::vector<std::string> found;
  for (const auto& declared : declared_) {
    if (declared.starts_with(prefix)) found.push_back(declared);
  }
  std::sort(found.begin(), found.end());
  KYR_LOG_TRACE(kAssetsLogTarget, "Listed assets in directory",
                {{"module_id", module_id_}, {"directory", directory}, {"count", found.size()}});
  return found;
}

}  // namespace kyr::core::services
