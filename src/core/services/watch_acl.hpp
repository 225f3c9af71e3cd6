#pragma once
// Who may watch whose keys: for each target module name, the module names it allows.
// Filled from the `watch_grants` of each module's manifest at load, cleared at unload;
// asked before every watch of another module's keys. Names, not ids: version and
// instance play no part in the check. Each loaded instance's grants are kept apart, so
// unloading one version (an upgrade's old one) leaves the other's. Shared by handle;
// safe for concurrent use.
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/async/sharded_map.hpp"

namespace kyr::core::services {

inline constexpr std::string_view kWatchAclLogTarget = "kyr_core::services::watch_acl";

class WatchAcl {
 public:
  // Adds `allowed` to the grants the instance `owner` (its id text) of module `target`
  // gives (they accumulate until unregister_grants). An empty list changes nothing.
  void register_grants(std::string target, std::string owner, std::vector<std::string> allowed);
  // Removes every grant that `owner` of `target` gave.
  void unregister_grants(std::string_view target, std::string_view owner);
  // A module may always watch itself; otherwise only with an exact grant.
  [[nodiscard]] bool is_allowed(std::string_view watcher, std::string_view target) const;

 private:
  using NameSet = std::unordered_set<std::string, StringKeyHash, std::equal_to<>>;
  using ByOwner = std::map<std::string, NameSet, std::less<>>;
  ShardedMap<std::string, ByOwner, StringKeyHash> grants_;
};

}  // namespace kyr::core::services
