/*
 * Grants are kept per target and then per owner, so a check takes the union over a target's owners
 * while an unload drops just one owner's set.
 */
#include "core/services/watch_acl.hpp"

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"

namespace kyr::core::services {

void WatchAcl::register_grants(std::string target, std::string owner, std::vector<std::string> allowed) {
  if (allowed.empty()) return;
  // Logged first, because the lambda below moves the target and the names away.
  KYR_LOG_DEBUG(kWatchAclLogTarget, "Registered watch grants",
                {{"target_module", target}, {"allowed", debug_list(allowed)}});
  grants_.modify(target, [&](auto& map) {
    auto it = map.find(target);
    if (it == map.end()) it = map.emplace(std::move(target), ByOwner{}).first;
    // A repeated owner reuses its set, so new names merge and duplicates collapse.
    auto& names = it->second[std::move(owner)];
    for (auto& name : allowed) names.insert(std::move(name));
  });
}

void WatchAcl::unregister_grants(std::string_view target, std::string_view owner) {
  bool gone = false;
  grants_.modify(target, [&](auto& map) {
    auto it = map.find(target);
    if (it == map.end()) return;
    if (auto own = it->second.find(owner); own != it->second.end()) {
      it->second.erase(own);
      gone = true;
    }
    // The target's entry goes with its last owner, so no empty entries pile up.
    if (it->second.empty()) map.erase(it);
  });
  if (gone) KYR_LOG_DEBUG(kWatchAclLogTarget, "Unregistered watch grants", {{"module", target}});
}

bool WatchAcl::is_allowed(std::string_view watcher, std::string_view target) const {
  if (watcher == target) return true;
  return grants_.visit(target, [&](const auto& map) {
    auto it = map.find(target);
    if (it == map.end()) return false;
    // One owner's grant is enough: if owner A lists x and B lists y, both may watch until their
    // owner is unregistered.
    for (const auto& [_, names] : it->second) {
      if (names.contains(watcher)) return true;
    }
    return false;
  });
}

}  // namespace kyr::core::services
