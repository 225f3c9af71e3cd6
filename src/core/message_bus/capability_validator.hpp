#pragma once
// Decides whether a module may send to a target: the target becomes one name (a service,
// a target module's first provided service, a broadcast pattern or the capability a
// dynamic endpoint demands) and that name must be admitted by one of the patterns the
// sender declared in its `requires` list.
//
// Each sender's `requires` list and each target module's first provided service are
// cached until invalidated: by module name when capability overrides change, and by
// module id when the registry reports the module registered or unregistered.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/sharded_map.hpp"
#include "core/endpoints/endpoint_registry.hpp"
#include "core/errors/core_error.hpp"
#include "core/registry/registry_records.hpp"
#include "core/types/message_target.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::registry {
class ModuleRegistry;
}  // namespace kyr::core::registry

namespace kyr::core::message_bus {

inline constexpr std::string_view kCapabilityLogTarget = "kyr_core::message_bus::capability";

// How a `requires` pattern admits names, chosen by its shape.
enum class PatternRule : std::uint8_t {
  Global,     // exactly "*": every name
  Namespace,  // "<prefix>.*": names that begin with the prefix and a dot
  Exact,      // anything else: only the same bytes
};

[[nodiscard]] PatternRule pattern_rule(std::string_view pattern);
// Matching is byte for byte and case-sensitive; a "*" elsewhere is an ordinary byte.
[[nodiscard]] bool pattern_admits(std::string_view pattern, std::string_view name);

using RequiresList = std::shared_ptr<const std::vector<std::string>>;

class CapabilityValidator {
 public:
  // `endpoint_registry` may be null: every dynamic endpoint is then unknown.
  CapabilityValidator(std::shared_ptr<registry::ModuleRegistry> registry,
                      std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry);
  CapabilityValidator(const CapabilityValidator&) = delete;
  CapabilityValidator& operator=(const CapabilityValidator&) = delete;

  // Ok when `sender` may send to `target`. Errors: the registry's own error, Registry
  // ("Sender module {} not registered", "Target module {} not registered"), Configuration
  // ("Module {} provides no services"), EndpointNotFound (the endpoint id), Capability.
  // A Reply target is always allowed. Both arguments must outlive the returned operation
  // (await it at once). Safe to call from any task concurrently.
  boost::asio::awaitable<Result<void>> validate(const ModuleId& sender, const MessageTarget& target);

  // validate() for a module target decided from the caches alone, with the same logs and
  // errors; nothing when the sender's list or the target's service is not cached yet.
  [[nodiscard]] std::optional<Result<void>> validate_cached(const ModuleId& sender, const ModuleId& module);
  // The same with the sender's list given (as cached_requires returned it).
  [[nodiscard]] std::optional<Result<void>> validate_cached(const ModuleId& sender, const RequiresList& declared,
                                                            const ModuleId& module);
  // The same with `module_hash` = std::hash<ModuleId>{}(module) taken by the caller.
  [[nodiscard]] std::optional<Result<void>> validate_cached(const ModuleId& sender, const RequiresList& declared,
                                                            const ModuleId& module, std::size_t module_hash);
  // The sender's cached list; null when not cached.
  [[nodiscard]] RequiresList cached_requires(const ModuleId& sender) const {
    auto cached = capability_cache_.get(sender);
    return cached ? std::move(*cached) : nullptr;
  }
  // The same for any target: nothing when an answer needs the registry (a list or a
  // service not cached yet, or a dynamic endpoint).
  [[nodiscard]] std::optional<Result<void>> validate_cached(const ModuleId& sender, const MessageTarget& target);

  // Drops everything cached for every version and instance of the module named
  // `module_name` (byte for byte). Called when the module's capability overrides change.
  void invalidate_capability_cache(std::string_view module_name);
  // Drops everything cached for exactly this module.
  void invalidate_module(const ModuleId& module);
  // A module registered (again) or unregistered loses its entries; health changes are
  // ignored. Never blocks and never calls the registry.
  void on_registry_event(const registry::RegistryEvent& event);

  // A listener for the registry's change events that forwards them to the validator
  // while it lives; it holds no strong reference, so the registry does not keep the
  // validator (and through it the registry) alive.
  [[nodiscard]] static std::shared_ptr<registry::RegistryListener> registry_listener(
      std::weak_ptr<CapabilityValidator> validator);

  // Changed when an invalidation starts and again when it ends: a decision taken from
  // the caches while this stayed at one value holds for as long as it still does.
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  [[nodiscard]] std::size_t cached_senders() const { return capability_cache_.size(); }
  [[nodiscard]] std::size_t cached_targets() const { return target_service_cache_.size(); }

 private:
  // Whether `patterns` admit `name`, logged as validate() logs it.
  static Result<void> decide(const ModuleId& sender, std::string_view name, const std::vector<std::string>& patterns);
  // The cache misses. A hit costs one sharded lookup and no coroutine of its own.
  boost::asio::awaitable<Result<RequiresList>> fetch_requires(const ModuleId& sender);
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> fetch_module_service(const ModuleId& module);
  boost::asio::awaitable<Result<std::string>> endpoint_capability(const std::string& endpoint_id);

  std::shared_ptr<registry::ModuleRegistry> registry_;
  std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry_;
  ShardedMap<ModuleId, RequiresList> capability_cache_;
  ShardedMap<ModuleId, std::shared_ptr<const std::string>> target_service_cache_;
  // Bumped before and after every invalidation. A lookup that started before an
  // invalidation does not store what it fetched, so an unregistered module cannot be
  // cached again by a lookup that raced with its removal.
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kyr::core::message_bus
