/*
 * Decides whether a sending module may message a target by matching the patterns it declared in
 * its requires list against a name derived from that target. validate() first tries
 * validate_cached(), which never suspends, and falls back to awaiting the registries for whatever
 * the caches lack; apart from replies, which pass at once, decisions end in decide(). Two caches
 * hold senders' requires lists and target modules' service names. Registry events and the
 * invalidate calls remove entries, while the generation counter lets a fetch that overlaps an
 * invalidation notice it and drop what it just stored.
 */
#include "core/message_bus/capability_validator.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::message_bus {

// The order of tests sets the meaning: a lone "*" is global, a trailing ".*" is a namespace, and
// everything else, such as "db*" or "*.read", is compared literally. A Namespace result implies at
// least two characters, which namespace_admits needs when it cuts off the last two.
PatternRule pattern_rule(std::string_view pattern) {
  if (pattern == "*") return PatternRule::Global;
  if (pattern.size() >= 2 && pattern.ends_with(".*")) return PatternRule::Namespace;
  return PatternRule::Exact;
}

namespace {

// "<prefix>.*" admits a name longer than the prefix that starts with it and a dot.
bool namespace_admits(std::string_view pattern, std::string_view name) {
  // With "db.*" the prefix is "db": "db.read" passes, "db" fails because 2 > 2 is false, and
  // "dbx.read" fails because character 2 is 'x'. The strict size test must come first, since it
  // also keeps the index into name in range.
  const auto prefix = pattern.substr(0, pattern.size() - 2);
  return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.';
}

// Walks the patterns in their declared order, logging each test as it goes.
bool requires_admit(const std::vector<std::string>& patterns, std::string_view name) {
  // The first admitting pattern ends the walk, so order changes what is logged but not the
  // outcome: with {"db.*", "*"}, "db.read" passes without the wildcard warning, while "net.send"
  // triggers it. An empty list admits nothing.
  for (const auto& pattern : patterns) {
    switch (pattern_rule(pattern)) {
      case PatternRule::Global:
        KYR_LOG_WARN(kCapabilityLogTarget,
                     fmt::format("Module using global wildcard '*' in requires - security risk, only for "
                                 "system modules (target: {})",
                                 name));
        return true;
      case PatternRule::Namespace: {
        const bool matches = namespace_admits(pattern, name);
        KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Wildcard pattern match: pattern={}, service={}, matches={}",
                                                        pattern, name, matches));
        if (matches) return true;
        break;
      }
      case PatternRule::Exact: {
        const bool matches = pattern == name;
        KYR_LOG_DEBUG(kCapabilityLogTarget,
                      fmt::format("Exact pattern match: pattern={}, service={}, matches={}", pattern, name, matches));
        if (matches) return true;
        break;
      }
    }
  }
  return false;
}

// Adapter between the registry's listener interface and the validator. It holds a weak pointer, so
// whoever keeps the listener does not thereby keep the validator alive.
class ValidatorListener final : public registry::RegistryListener {
 public:
  explicit ValidatorListener(std::weak_ptr<CapabilityValidator> validator) : validator_(std::move(validator)) {}
  void on_registry_event(registry::RegistryEvent event) override {
    // The locked pointer keeps the validator alive for the length of the call; once the validator
    // is gone, events are dropped silently.
    if (auto validator = validator_.lock()) validator->on_registry_event(event);
  }

 private:
  std::weak_ptr<CapabilityValidator> validator_;
};

}  // namespace

// Applies the same rules as requires_admit to a single pattern, but without logging. Both rely on
// pattern_rule and namespace_admits, so a change to the matching belongs there to keep them in
// step.
bool pattern_admits(std::string_view pattern, std::string_view name) {
  switch (pattern_rule(pattern)) {
    case PatternRule::Global: return true;
    case PatternRule::Namespace: return namespace_admits(pattern, name);
    case PatternRule::Exact: return pattern == name;
  }
  return false;
}

// The endpoint registry may be null, in which case endpoint targets are reported as not found. The
// module registry is dereferenced without a check on a cache miss, so it must be set.
CapabilityValidator::CapabilityValidator(std::shared_ptr<registry::ModuleRegistry> registry,
                                         std::shared_ptr<endpoints::EndpointRegistry> endpoint_registry)
    : registry_(std::move(registry)), endpoint_registry_(std::move(endpoint_registry)) {
  KYR_LOG_DEBUG(kCapabilityLogTarget, "Initializing CapabilityValidator with registry and capability cache");
}

std::shared_ptr<registry::RegistryListener> CapabilityValidator::registry_listener(
    std::weak_ptr<CapabilityValidator> validator) {
  return std::make_shared<ValidatorListener>(std::move(validator));
}

// Both parameters are references held across suspension points, and name may point into target, so
// the caller must keep sender and target alive until the awaitable completes.
boost::asio::awaitable<Result<void>> CapabilityValidator::validate(const ModuleId& sender,
                                                                   const MessageTarget& target) {
  // Reply targets are settled here, which is why the chain below has no branch for them.
  if (auto decided = validate_cached(sender, target)) co_return std::move(*decided);

  RequiresList declared;
  // An undecided fast path does not mean the sender's list is missing: the target's service name
  // may be the uncached part, or the target may be a dynamic endpoint. Looking again avoids a
  // needless registry call.
  if (auto cached = capability_cache_.get(sender)) {
    declared = std::move(*cached);
  } else {
    auto fetched = co_await fetch_requires(sender);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    declared = std::move(*fetched);
  }

  // The name the patterns are matched against; the owners keep it alive where it does
  // not live in the target itself.
  std::string_view name;
  // Shares ownership of the string with the cache, so name stays valid even if an invalidation
  // removes the entry before the decision is made.
  std::shared_ptr<const std::string> module_service;
  std::string endpoint_capability_name;
  if (const auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Extracted service name directly: {}", service->name));
    name = service->name;
  } else if (const auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value)) {
    KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Extracted broadcast pattern: {}", broadcast->pattern));
    // The broadcast pattern is matched as plain text, not expanded. A sender requiring "events.*"
    // may broadcast to "events.*", because that text is longer than "events" and has a dot at
    // index 6, but broadcasting to "*" needs "*" in its own list.
    name = broadcast->pattern;
  } else if (const auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Resolving module {} to service name", module->id.to_string()));
    if (auto cached = target_service_cache_.get(module->id)) {
      module_service = std::move(*cached);
    } else {
      auto fetched = co_await fetch_module_service(module->id);
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      module_service = std::move(*fetched);
    }
    KYR_LOG_DEBUG(kCapabilityLogTarget,
                  fmt::format("Resolved module {} to service {}", module->id.to_string(), *module_service));
    name = *module_service;
  } else if (const auto* endpoint = std::get_if<MessageTarget::DynamicEndpoint>(&target.value)) {
    auto capability = co_await endpoint_capability(endpoint->endpoint_id);
    if (!capability) co_return std::unexpected(std::move(capability.error()));
    endpoint_capability_name = std::move(*capability);
    name = endpoint_capability_name;
  }

  co_return decide(sender, name, *declared);
}

// An empty optional means "not decidable from the caches", which is different from a refusal: a
// refusal is a present optional holding an error. Dynamic endpoints always give the empty result,
// since their capability has to be awaited.
std::optional<Result<void>> CapabilityValidator::validate_cached(const ModuleId& sender, const MessageTarget& target) {
  if (std::holds_alternative<MessageTarget::Reply>(target.value)) {
    KYR_LOG_DEBUG(kCapabilityLogTarget, "Allowing reply target without capability check");
    return Result<void>{};
  }
  if (const auto* module = std::get_if<MessageTarget::Module>(&target.value)) return validate_cached(sender, module->id);
  const auto* service = std::get_if<MessageTarget::Service>(&target.value);
  const auto* broadcast = std::get_if<MessageTarget::Broadcast>(&target.value);
  if (service == nullptr && broadcast == nullptr) return std::nullopt;
  auto declared = capability_cache_.get(sender);
  if (!declared) return std::nullopt;
  if (service != nullptr) {
    KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Extracted service name directly: {}", service->name));
    return decide(sender, service->name, **declared);
  }
  KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Extracted broadcast pattern: {}", broadcast->pattern));
  return decide(sender, broadcast->pattern, **declared);
}

// This and the next two overloads form a chain in which each lets the caller supply something it
// already holds: first nothing, then the sender's list, then also the target's hash.
std::optional<Result<void>> CapabilityValidator::validate_cached(const ModuleId& sender, const ModuleId& module) {
  auto declared = capability_cache_.get(sender);
  if (!declared) return std::nullopt;
  return validate_cached(sender, *declared, module);
}

std::optional<Result<void>> CapabilityValidator::validate_cached(const ModuleId& sender, const RequiresList& declared,
                                                                 const ModuleId& module) {
  return validate_cached(sender, declared, module, std::hash<ModuleId>{}(module));
}

// module_hash must equal std::hash<ModuleId>{}(module), as the overload above passes it. A null
// list counts as undecided rather than as an empty list, which would be a refusal.
std::optional<Result<void>> CapabilityValidator::validate_cached(const ModuleId& sender, const RequiresList& declared,
                                                                 const ModuleId& module, std::size_t module_hash) {
  if (!declared) return std::nullopt;
  auto service = target_service_cache_.get(module, module_hash);
  if (!service) return std::nullopt;
  KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Resolving module {} to service name", module.to_string()));
  KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Resolved module {} to service {}", module.to_string(), **service));
  return decide(sender, **service, *declared);
}

// Common end of the cached and awaited paths, so both give the same verdict and log lines. The
// error gets its own copy of the name, because the view may refer to a string that dies with the
// caller.
Result<void> CapabilityValidator::decide(const ModuleId& sender, std::string_view name,
                                         const std::vector<std::string>& patterns) {
  KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Validating capability: sender={}, target={}, requires={}",
                                                  sender.to_string(), name, debug_list(patterns)));
  if (requires_admit(patterns, name)) {
    KYR_LOG_DEBUG(kCapabilityLogTarget,
                  fmt::format("Capability validation passed: sender={}, target={}", sender.to_string(), name));
    return {};
  }
  KYR_LOG_ERROR(kCapabilityLogTarget, fmt::format("Capability violation: module={}, requested={}, declared={}",
                                                  sender.to_string(), name, debug_list(patterns)));
  return std::unexpected(CoreError::capability(sender, std::string(name), patterns));
}

// Failures, including an unregistered sender, are returned without being cached, so the next
// attempt asks the registry again and can succeed once the module has registered.
boost::asio::awaitable<Result<RequiresList>> CapabilityValidator::fetch_requires(const ModuleId& sender) {
  // Must be read before the lookup suspends. If it is 4 here and an invalidation raises it to 6
  // during the wait, the comparison after the insert sees 6 != 4 and removes the entry.
  const auto generation = generation_.load();
  auto declaration = co_await registry_->get_capabilities(sender);
  if (!declaration) {
    KYR_LOG_ERROR(kCapabilityLogTarget, fmt::format("Registry lookup failed for sender {}: {}", sender.to_string(),
                                                    declaration.error().to_string()));
    co_return std::unexpected(std::move(declaration.error()));
  }
  if (!declaration->has_value()) {
    auto text = fmt::format("Sender module {} not registered", sender.to_string());
    KYR_LOG_ERROR(kCapabilityLogTarget, text);
    co_return std::unexpected(CoreError::registry(std::move(text)));
  }
  // Cache and caller share one immutable list. An empty list is stored too, so a sender that
  // requires nothing is refused later without another lookup.
  RequiresList list = std::make_shared<const std::vector<std::string>>(std::move((*declaration)->requires_));
  capability_cache_.insert(sender, list);
  // An invalidation that began after our read of the generation may have missed the
  // entry just stored; it must not outlive it.
  if (generation_.load() != generation) capability_cache_.remove(sender);
  // The list is returned even when its cache entry was just dropped; the current decision uses it,
  // and later ones fetch afresh.
  co_return list;
}

boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> CapabilityValidator::fetch_module_service(
    const ModuleId& module) {
  const auto generation = generation_.load();
  auto declaration = co_await registry_->get_capabilities(module);
  if (!declaration) {
    KYR_LOG_ERROR(kCapabilityLogTarget, fmt::format("Registry lookup failed for target module {}: {}",
                                                    module.to_string(), declaration.error().to_string()));
    co_return std::unexpected(std::move(declaration.error()));
  }
  if (!declaration->has_value()) {
    auto text = fmt::format("Target module {} not registered", module.to_string());
    KYR_LOG_ERROR(kCapabilityLogTarget, text);
    co_return std::unexpected(CoreError::registry(std::move(text)));
  }
  auto& provides = (*declaration)->provides;
  // Checked before front() is called below, which is undefined on an empty vector.
  if (provides.empty()) {
    auto text = fmt::format("Module {} provides no services", module.to_string());
    KYR_LOG_ERROR(kCapabilityLogTarget, text);
    co_return std::unexpected(CoreError::configuration(std::move(text)));
  }
  // The first provided service stands for the whole module. If it provides {"db.read",
  // "db.write"}, a sender requiring only "db.write" is refused when it targets the module by id.
  auto first = std::make_shared<const std::string>(std::move(provides.front()));
  target_service_cache_.insert(module, first);
  // Same recheck as in fetch_requires, against an invalidation that overlapped the lookup.
  if (generation_.load() != generation) target_service_cache_.remove(module);
  co_return first;
}

// The result is not cached here, so each validation of an endpoint target asks the endpoint
// registry again.
boost::asio::awaitable<Result<std::string>> CapabilityValidator::endpoint_capability(const std::string& endpoint_id) {
  std::optional<endpoints::EndpointRecord> record;
  // With no endpoint registry the record stays empty and takes the same not-found path as an
  // unknown id.
  if (endpoint_registry_) record = co_await endpoint_registry_->get(endpoint_id);
  if (!record) {
    KYR_LOG_DEBUG(kCapabilityLogTarget, fmt::format("Dynamic endpoint not found: {}", endpoint_id));
    co_return std::unexpected(CoreError::endpoint_not_found(endpoint_id));
  }
  KYR_LOG_DEBUG(kCapabilityLogTarget,
                fmt::format("Dynamic endpoint '{}' requires capability '{}'", endpoint_id, record->required_capability));
  co_return std::move(record->required_capability);
}

void CapabilityValidator::invalidate_capability_cache(std::string_view module_name) {
  // Raised before the removal, so that a fetch which read the counter earlier drops its entry even
  // if it stores it after the sweep has passed.
  generation_.fetch_add(1);
  auto same_name = [module_name](const ModuleId& id, const auto&) { return id.name == module_name; };
  // Matches on the name alone, so entries of every id sharing that name go. Both caches are swept
  // because a module can be a sender as well as a target.
  capability_cache_.remove_if(same_name);
  target_service_cache_.remove_if(same_name);
  // The second increment covers a fetch that read the counter while the removal was running: if it
  // has not yet made its recheck, it now sees a different value.
  generation_.fetch_add(1);
  KYR_LOG_DEBUG(kCapabilityLogTarget, "CapabilityValidator cache invalidated for module", {{"module", module_name}});
}

// Narrower counterpart of invalidate_capability_cache, dropping one exact id. The two increments
// must enclose the removals here for the same reason.
void CapabilityValidator::invalidate_module(const ModuleId& module) {
  generation_.fetch_add(1);
  capability_cache_.remove(module);
  target_service_cache_.remove(module);
  generation_.fetch_add(1);
  KYR_LOG_DEBUG(kCapabilityLogTarget, "CapabilityValidator cache invalidated for module",
                {{"module", module.to_string()}});
}

void CapabilityValidator::on_registry_event(const registry::RegistryEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Registration invalidates as well as removal, since an id that registers again may bring
        // different declarations. With if constexpr, other event types compile to nothing and need
        // no module_id member.
        if constexpr (std::is_same_v<E, registry::ModuleRegistered> ||
                      std::is_same_v<E, registry::ModuleUnregistered>) {
          invalidate_module(e.module_id);
        }
      },
      event);
}

}  // namespace kyr::core::message_bus
