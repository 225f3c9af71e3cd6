#include "core/endpoints/in_memory_endpoint_registry.hpp"

#include <chrono>
#include <utility>

namespace kyr::core::endpoints {

std::optional<EndpointRecord> InMemoryEndpointRegistry::find(const std::string& endpoint_id) const {
  auto record = endpoints_.get(endpoint_id);
  if (!record || record->is_expired(std::chrono::steady_clock::now())) return std::nullopt;
  return record;
}

boost::asio::awaitable<std::optional<EndpointRecord>> InMemoryEndpointRegistry::get(std::string endpoint_id) {
  co_return find(endpoint_id);
}

void InMemoryEndpointRegistry::insert(EndpointRecord record) {
  auto owner = record.owner.to_string();
  auto id = record.endpoint_id;
  auto replaced = endpoints_.insert(id, std::move(record));
  if (!replaced) endpoint_count_.fetch_add(1);
  std::lock_guard lock(owners_mutex_);
  // A replaced record of another owner must not stay in that owner's entry, or unloading
  // that owner would remove this one.
  if (replaced) {
    auto old_owner = by_owner_.find(replaced->owner.to_string());
    if (old_owner != by_owner_.end() && old_owner->first != owner) old_owner->second.erase(id);
  }
  by_owner_[std::move(owner)].insert(std::move(id));
}

std::vector<std::string> InMemoryEndpointRegistry::remove_owner_endpoints(const ModuleId& owner) {
  std::set<std::string> ids;
  {
    std::lock_guard lock(owners_mutex_);
    auto node = by_owner_.extract(owner.to_string());
    if (node.empty()) return {};
    ids = std::move(node.mapped());
  }
  std::vector<std::string> removed;
  for (const auto& id : ids) {
    // An id whose record is already gone was removed by someone else.
    if (!endpoints_.remove(id)) continue;
    endpoint_count_.fetch_sub(1);
    removed.push_back(id);
  }
  for (const auto& id : removed) publish_endpoint_removed(id, kOwnerUnloadedReason);
  return removed;
}

void InMemoryEndpointRegistry::publish_endpoint_removed(const std::string& endpoint_id,
                                                        std::string_view reason) const {
  auto hook = hook_.load();
  if (hook && *hook) (*hook)(kEndpointRemovedTopic, endpoint_id, reason);
}

void InMemoryEndpointRegistry::set_event_hook(EndpointEventHook hook) {
  hook_.store(std::make_shared<const EndpointEventHook>(std::move(hook)));
}

}  // namespace kyr::core::endpoints
