#include "bundle/format.hpp"

#include <fmt/format.h>

#include "core/formats/utf8.hpp"

namespace kyr::bundle {

Platform Platform::current() {
  const auto dash = CURRENT.find('-');
  return Platform{std::string(CURRENT.substr(0, dash)), std::string(CURRENT.substr(dash + 1))};
}

std::string bundle_extension(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return {};
  return ext;
}

std::expected<BundleKind, std::string> bundle_kind(const std::filesystem::path& file) {
  const std::string ext = bundle_extension(file);
  if (ext == "kyrz") return BundleKind::Kyrz;
  if (ext == "gz" || ext == "tar") return BundleKind::Legacy;
  return std::unexpected(fmt::format("Unsupported bundle format (extension: {}). Expected .kyrz or .tar.gz", ext));
}

std::string entry_name(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return path.filename().string();
  return relative.string();
}

}  // namespace kyr::bundle
