#include "core/endpoints/in_memory_endpoint_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "core/endpoints/system_event_codec.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core::endpoints {

// The sweep's timer, cancelled when the registry goes so that the task does not sit on
// the run time for a whole period after it.
struct InMemoryEndpointRegistry::SweepTimer {
  explicit SweepTimer(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  boost::asio::steady_timer timer;
};

namespace {

std::string new_endpoint_id(const ModuleId& owner) {
  auto uuid = Uuid::new_v4().to_string();
  std::erase(uuid, '-');
  return fmt::format("{}.endpoints.{}", owner.name, uuid);
}

bool same_module(const ModuleId& a, const ModuleId& b) {
  return a.name == b.name && a.version == b.version && a.instance == b.instance;
}

boost::asio::awaitable<void> run_sweep(std::weak_ptr<InMemoryEndpointRegistry> weak,
                                       std::shared_ptr<InMemoryEndpointRegistry::SweepTimer> sweep,
                                       std::chrono::steady_clock::duration period) {
  auto* timer = &sweep->timer;
  for (;;) {
    {
      auto registry = weak.lock();
      if (!registry) co_return;
      (void)registry->cleanup_expired_endpoints();
    }
    timer->expires_after(period);
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) co_return;
  }
}

}  // namespace

bool provides_capability(const std::vector<std::string>& provides, std::string_view capability) {
  return std::ranges::any_of(provides, [&](const std::string& entry) {
    if (entry == capability) return true;
    if (entry.empty() || entry.back() != '*') return false;
    return capability.starts_with(std::string_view(entry).substr(0, entry.size() - 1));
  });
}

InMemoryEndpointRegistry::InMemoryEndpointRegistry(SteadyNow now) : now_(std::move(now)) {}

InMemoryEndpointRegistry::~InMemoryEndpointRegistry() {
  // The task owns the timer; once the run time is gone, so is the task and nothing is
  // left to cancel. Timers are not thread-safe: cancel on the timer's own executor.
  auto sweep = sweep_.lock();
  if (!sweep) return;
  boost::asio::post(sweep->timer.get_executor(), [sweep] { sweep->timer.cancel(); });
}

void InMemoryEndpointRegistry::start_sweep(const std::shared_ptr<InMemoryEndpointRegistry>& registry,
                                           boost::asio::any_io_executor executor,
                                           std::chrono::steady_clock::duration period) {
  if (!registry->sweep_.expired()) return;
  auto sweep = std::make_shared<SweepTimer>(executor);
  registry->sweep_ = sweep;
  boost::asio::co_spawn(executor, run_sweep(registry, std::move(sweep), period), boost::asio::detached);
}

std::chrono::steady_clock::time_point InMemoryEndpointRegistry::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::optional<EndpointRecord> InMemoryEndpointRegistry::find(const std::string& endpoint_id) const {
  auto record = endpoints_.get(endpoint_id);
  if (!record || record->is_expired(now())) return std::nullopt;
  return record;
}

boost::asio::awaitable<std::optional<EndpointRecord>> InMemoryEndpointRegistry::get(std::string endpoint_id) {
  co_return find(endpoint_id);
}

EndpointInfo InMemoryEndpointRegistry::info(const EndpointRecord& record) const {
  EndpointInfo out;
  if (record.ttl) {
    const auto at = now();
    const auto elapsed = at < record.registered_at ? std::chrono::steady_clock::duration::zero()
                                                   : at - record.registered_at;
    if (elapsed <= *record.ttl) {
      out.expires_in_secs =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*record.ttl - elapsed).count());
    }
  }
  out.endpoint_id = record.endpoint_id;
  out.owner = record.owner.to_string();
  out.node_id = record.node_id;
  out.topic_pattern = record.topic_pattern;
  out.required_capability = record.required_capability;
  out.description = record.description;
  return out;
}

Result<void> InMemoryEndpointRegistry::take_registration_slot(const std::string& owner) {
  const auto at = now();
  const bool granted = registration_windows_.modify(owner, [&](auto& windows) {
    auto [it, fresh] = windows.try_emplace(owner, Window{0, at});
    auto& window = it->second;
    if (window.over(at)) {
      window = Window{0, at};
    } else if (window.count >= kMaxRegistrationsPerWindow) {
      return false;
    }
    ++window.count;
    return true;
  });
  if (granted) return {};
  return fail(CoreError::rate_limit_exceeded(
      fmt::format("Endpoint registration rate limit exceeded ({}/sec)", kMaxRegistrationsPerWindow)));
}

boost::asio::awaitable<Result<EndpointInfo>> InMemoryEndpointRegistry::register_endpoint(
    EndpointRegistration registration, ProvidesLookup provides) {
  std::vector<std::string> provided;
  if (provides) provided = co_await provides(registration.owner);
  const auto owner = registration.owner.to_string();
  if (!provides_capability(provided, registration.required_capability)) {
    co_return fail(CoreError::capability_denied(
        fmt::format("Module {} does not provide capability '{}'. Cannot register endpoint requiring it.", owner,
                    registration.required_capability)));
  }
  auto slot = take_registration_slot(owner);
  if (!slot) co_return fail(std::move(slot.error()));
  std::size_t held = 0;
  {
    std::lock_guard lock(owners_mutex_);
    auto it = by_owner_.find(owner);
    if (it != by_owner_.end()) held = it->second.size();
  }
  if (held >= kMaxEndpointsPerOwner) {
    co_return fail(CoreError::rate_limit_exceeded(
        fmt::format("Module {} has reached maximum endpoint limit ({})", owner, kMaxEndpointsPerOwner)));
  }

  EndpointRecord record;
  record.endpoint_id = new_endpoint_id(registration.owner);
  record.owner = std::move(registration.owner);
  record.node_id = std::move(registration.node_id);
  record.topic_pattern = std::move(registration.topic_pattern);
  record.required_capability = std::move(registration.required_capability);
  record.description = std::move(registration.description);
  record.registered_at = now();
  if (registration.ttl_secs) {
    // Clamp so a huge ttl cannot overflow the clock's nanoseconds when compared (2^32 s,
    // about 136 years, is 4.3e18 ns).
    constexpr std::uint64_t kMaxTtl = std::uint64_t{1} << 32;
    record.ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min(*registration.ttl_secs, kMaxTtl)));
  }
  auto out = info(record);
  std::optional<std::vector<std::uint8_t>> payload;
  if (auto hook = hook_.load(); hook && *hook) {
    payload = encode_endpoint_registered(system_event_seconds(std::chrono::system_clock::now()), record);
  }
  insert(std::move(record));
  publish(kEndpointRegisteredTopic, std::move(payload));
  co_return out;
}

Result<void> InMemoryEndpointRegistry::unregister(const std::string& endpoint_id, const ModuleId& caller) {
  auto record = endpoints_.get(endpoint_id);
  if (!record) return fail(CoreError::endpoint_not_found(endpoint_id));
  if (!same_module(record->owner, caller)) {
    return fail(CoreError::permission_denied("Only the owning module can unregister an endpoint"));
  }
  if (endpoints_.remove(endpoint_id)) {
    endpoint_count_.fetch_sub(1);
    unindex(record->owner.to_string(), endpoint_id);
    publish_endpoint_removed(endpoint_id, kUnregisteredReason);
  }
  return {};
}

std::vector<EndpointInfo> InMemoryEndpointRegistry::list(const std::optional<std::string>& capability,
                                                         const std::optional<ModuleId>& owner) const {
  const auto at = now();
  std::vector<EndpointInfo> out;
  endpoints_.for_each([&](const std::string&, const EndpointRecord& record) {
    if (record.is_expired(at)) return;
    if (capability && record.required_capability != *capability) return;
    if (owner && !same_module(record.owner, *owner)) return;
    out.push_back(info(record));
  });
  return out;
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

void InMemoryEndpointRegistry::unindex(const std::string& owner, const std::string& id) {
  std::lock_guard lock(owners_mutex_);
  auto it = by_owner_.find(owner);
  if (it != by_owner_.end()) it->second.erase(id);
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

std::size_t InMemoryEndpointRegistry::cleanup_expired_endpoints() {
  const auto at = now();
  std::vector<std::string> expired;
  endpoints_.for_each([&](const std::string& id, const EndpointRecord& record) {
    if (record.is_expired(at)) expired.push_back(id);
  });
  std::vector<std::string> removed;
  for (const auto& id : expired) {
    auto record = endpoints_.remove(id);
    if (!record) continue;
    endpoint_count_.fetch_sub(1);
    unindex(record->owner.to_string(), id);
    removed.push_back(id);
  }
  for (const auto& id : removed) publish_endpoint_removed(id, kExpiredReason);
  // Under the shard's write lock, as a registration's check is: a window that a
  // registration renews meanwhile is seen renewed and stays. One dropped is the same as
  // one reset, since the next registration starts it afresh.
  (void)registration_windows_.remove_if([&](const std::string&, const Window& window) { return window.over(at); });
  if (!expired.empty()) KYR_LOG_DEBUG(kEndpointsLogTarget, "Cleaned up expired endpoints", {{"removed", expired.size()}});
  return expired.size();
}

void InMemoryEndpointRegistry::publish(std::string_view topic, std::optional<std::vector<std::uint8_t>> payload) const {
  if (!payload) return;
  auto hook = hook_.load();
  if (hook && *hook) (*hook)(topic, std::move(*payload));
}

void InMemoryEndpointRegistry::publish_endpoint_removed(const std::string& endpoint_id,
                                                        std::string_view reason) const {
  auto hook = hook_.load();
  if (!hook || !*hook) return;
  publish(kEndpointRemovedTopic,
          encode_endpoint_removed(system_event_seconds(std::chrono::system_clock::now()), endpoint_id, reason));
}

void InMemoryEndpointRegistry::set_event_hook(EndpointEventHook hook) {
  hook_.store(std::make_shared<const EndpointEventHook>(std::move(hook)));
}

}  // namespace kyr::core::endpoints
