/*
 * Creates a temporary directory, empties it and then registers it as the temp root, in that order,
 * so the sweep cannot hit anything made under the new root.
 */
#include "host/startup/temp_directory.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/common/files.hpp"
#include "core/log/log.hpp"

namespace kyr::host {

namespace {
constexpr std::string_view kTarget = "kyr_host";
}  // namespace

core::ResultOf<void, std::string> prepare_temp_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  // The result is an error code, so true means the sweep failed.
  if (auto swept = core::empty_directory(dir)) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to clean temporary directory {}: {}", dir.string(), swept.message()));
  }
  // Absolute: paths under it are handed to children that start elsewhere.
  const auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return core::fail(ec.message());
  core::set_temp_root(absolute);
  return {};
}

}  // namespace kyr::host
