#pragma once
// Reading one module's capability override as the replicated commands left it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

struct CapabilityOverride {
  std::vector<std::string> grants;   // stored order
  std::vector<std::string> revokes;  // stored order
  std::optional<std::int64_t> expires_at;
  bool operator==(const CapabilityOverride&) const = default;
};

// The row of (name, version); without a version the module-wide row (version NULL).
// Nothing when there is no row; a grant or revoke list that is no JSON array of texts
// is a Serialization error.
boost::asio::awaitable<StorageResult<std::optional<CapabilityOverride>>> get_capability_override(
    SqliteStorage& storage, std::string module_name, std::optional<std::string> module_version);

struct CapabilityOverrideRow {
  std::string module_name;
  std::optional<std::string> module_version;  // none: the module-wide row
  CapabilityOverride value;
};

// Every row of `module_name`, or of every module without one. A row whose lists are not
// lists of names is a Serialization error.
boost::asio::awaitable<StorageResult<std::vector<CapabilityOverrideRow>>> list_capability_overrides(
    SqliteStorage& storage, std::optional<std::string> module_name);

}  // namespace kyr::core::mesh
