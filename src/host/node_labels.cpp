#include "host/node_labels.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "host/startup/node_identity.hpp"

namespace kyr::host {

core::ResultOf<void, std::string> save_node_labels(const std::filesystem::path& data_dir,
                                                   const std::map<std::string, std::string>& labels) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : labels) {
    if (!core::mesh::is_reserved_label(key)) object[key] = value;
  }
  const auto text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto path = data_dir / kNodeLabelsFile;
  core::AtomicWriteOptions options;
  options.temp_path = data_dir / fmt::format("{}.tmp", kNodeLabelsFile);
  options.mode = 0600;
  auto written = core::write_file_atomic(path, text, options);
  if (written) return {};
  using Kind = core::FileError::Kind;
  switch (written.error().kind()) {
    case Kind::Rename: return core::fail(fmt::format("Failed to rename to {}: {}", path.native(), written.error().reason()));
    // The new file is in place; only its directory entry may not be on disk yet.
    case Kind::SyncDirectory: return {};
    default:
      return core::fail(fmt::format("Failed to write {}: {}", options.temp_path.native(), written.error().reason()));
  }
}

}  // namespace kyr::host
