/*
 * Implements the registry interface by forwarding to an inner in-memory registry, with switches a
 * test can set in front of some of the operations. A setter stores its switch under one mutex; an
 * affected call copies the switch out, releases the mutex, and then waits, fails, gives the preset
 * answer or forwards. A switch stays in force until it is set again, and std::nullopt turns a
 * failure or a preset answer off. Calls made directly on the inner registry bypass the switches
 * and the counters, which suits preparing state that the code under test will then look up.
 */
#pragma once
// A registry double: an InMemoryRegistry behind a layer that counts the lookups the bus
// makes and can slow them down, fail them or run a hook in the middle of one.
#include <algorithm>
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/registry/in_memory_registry.hpp"

namespace kyr::core::testing {

class RegistryDouble final : public registry::ModuleRegistry {
 public:
  using Task0 = registry::Task<void>;
  template <class T>
  using Task = registry::Task<T>;
  template <class T>
  using MeshTask = registry::MeshTask<T>;

  std::shared_ptr<registry::InMemoryRegistry> inner = registry::InMemoryRegistry::create();

  // The counters are atomic because they are raised without the mutex by coroutines that may run
  // on several threads. Each is raised before the failure check, so a call that is made to fail
  // counts too.
  std::atomic<int> get_capabilities_calls{0};
  std::atomic<int> find_providers_calls{0};
  std::atomic<int> select_instance_calls{0};
  std::atomic<int> find_event_subscribers_calls{0};
  std::atomic<int> unregister_event_subscription_calls{0};

  // Makes the four event-subscription operations fail with `error`.
  void fail_event_subscriptions_with(std::optional<CoreError> error) {
    std::lock_guard lock(mutex_);
    subscription_failure_ = std::move(error);
  }
  // The subscribers every topic has, as a cluster's registry would name them with their
  // nodes; unset, the inner registry answers.
  void event_subscribers_are(std::optional<std::vector<SubscriptionMetadata>> list) {
    std::lock_guard lock(mutex_);
    event_subscribers_ = std::move(list);
  }

  // Set before the calls that should see them; read under the mutex.
  void fail_lookups_with(std::optional<CoreError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  // Makes get_health and list_health fail with `error`.
  void fail_health_with(std::optional<CoreError> error) {
    std::lock_guard lock(mutex_);
    health_failure_ = std::move(error);
  }
  std::atomic<int> list_health_calls{0};
  // Makes list_modules fail with `error`.
  void fail_listing_with(std::optional<CoreError> error) {
    std::lock_guard lock(mutex_);
    listing_failure_ = std::move(error);
  }
  // Affects the same three lookups as fail_lookups_with. A call reads the delay once at its start,
  // so a change does not shorten a wait already under way.
  void delay_lookups_by(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Runs inside get_capabilities after its answer is read, before it is returned.
  void on_get_capabilities(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // A registration with only `provides` and `requires` filled in.
  boost::asio::awaitable<Result<void>> add(ModuleId id, std::vector<std::string> provides,
                                           std::vector<std::string> requires_list) {
    registry::ModuleCapabilities caps;
    caps.provides = std::move(provides);
    caps.requires_ = std::move(requires_list);
    registry::ModuleMetadata metadata;
    // Both copies must come before id is moved into the call below.
    metadata.name = id.name;
    metadata.version = id.version;
    co_return co_await inner->register_module(std::move(id), std::move(caps), std::move(metadata));
  }

  // Makes register_module wait `delay` first, then fail with `error` when one is set.
  void slow_registrations(std::chrono::milliseconds delay, std::optional<CoreError> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    registration_delay_ = delay;
    registration_failure_ = std::move(error);
  }

  Task0 register_module(ModuleId m, registry::ModuleCapabilities c, registry::ModuleMetadata md) override {
    std::chrono::milliseconds delay{0};
    std::optional<CoreError> failure;
    {
      // The block ends the lock before the first co_await. A coroutine may resume on another
      // thread, and a std::mutex must be released by the thread that locked it.
      std::lock_guard lock(mutex_);
      delay = registration_delay_;
      failure = registration_failure_;
    }
    co_await pause(delay);
    // Checked after the wait, so with a delay of 50 ms the error also arrives only after 50 ms.
    // Only the local copy is moved from; the stored error remains for the next registration.
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return co_await inner->register_module(std::move(m), std::move(c), std::move(md));
  }
  Task0 unregister_module(ModuleId m) override {
    bool extra = false;
    {
      std::lock_guard lock(mutex_);
      // A record placed by add_record is removed here and the inner registry is not asked. If both
      // hold the same id, the first call drops the extra record and a second one reaches the inner
      // registry.
      extra = extra_records_.erase(m) > 0;
    }
    if (extra) co_return Result<void>{};
    co_return co_await inner->unregister_module(std::move(m));
  }
  Task<std::vector<ModuleId>> find_providers(std::string pattern) override {
    ++find_providers_calls;
    // The structured binding has to name all three settings; the hook is not run here, only in
    // get_capabilities.
    auto [failure, delay, hook] = settings();
    co_await pause(delay);
    if (failure) co_return std::unexpected(*failure);
    co_return co_await inner->find_providers(std::move(pattern));
  }
  Task<std::vector<registry::ProviderNode>> find_provider_nodes(std::string p) override {
    {
      std::lock_guard lock(mutex_);
      // An empty list that has been set is still an answer, meaning no provider at all; only an
      // unset one falls through. The pattern plays no part in a preset answer.
      if (provider_nodes_) co_return *provider_nodes_;
    }
    co_return co_await inner->find_provider_nodes(std::move(p));
  }
  // The placements every service's providers have, as a cluster's registry would give
  // them; unset, the inner registry answers.
  void provider_nodes_are(std::optional<std::vector<registry::ProviderNode>> list) {
    std::lock_guard lock(mutex_);
    provider_nodes_ = std::move(list);
  }
  Task<bool> check_capability(ModuleId m, std::string n) override {
    return inner->check_capability(std::move(m), std::move(n));
  }
  Task<std::vector<ModuleId>> select_instance(MessageTarget t) override {
    ++select_instance_calls;
    auto [failure, delay, hook] = settings();
    co_await pause(delay);
    if (failure) co_return std::unexpected(*failure);
    co_return co_await inner->select_instance(std::move(t));
  }
  // Forwards directly: select_instance_calls does not count it, and the lookup failure and delay
  // do not apply.
  Task<std::vector<ModuleId>> select_instance_for_session(MessageTarget t,
                                                          std::optional<registry::RoutingSession> s) override {
    return inner->select_instance_for_session(std::move(t), std::move(s));
  }
  Task0 resolve_dependencies(ModuleId m) override { return inner->resolve_dependencies(std::move(m)); }
  Task0 update_health(ModuleId m, registry::HealthStatus s) override {
    return inner->update_health(std::move(m), std::move(s));
  }
  Task<registry::HealthStatus> get_health(ModuleId m) override {
    if (auto failure = health_failure()) co_return std::unexpected(std::move(*failure));
    co_return co_await inner->get_health(std::move(m));
  }
  Task0 add_change_listener(std::shared_ptr<registry::RegistryListener> l) override {
    return inner->add_change_listener(std::move(l));
  }
  // What list_all_modules answers (unset: the inner registry's modules), and failures of
  // that listing and of single record reads.
  void placed_modules_are(std::optional<std::vector<ModuleId>> placed) {
    std::lock_guard lock(mutex_);
    placed_ = std::move(placed);
  }
  void fail_placed_listing_with(std::optional<CoreError> error) {
    std::lock_guard lock(mutex_);
    placed_failure_ = std::move(error);
  }
  // Replaces the previous list instead of adding to it, so an empty vector makes the records
  // readable again.
  void fail_record_reads_of(std::vector<ModuleId> ids) {
    std::lock_guard lock(mutex_);
    unreadable_ = std::move(ids);
  }
  std::atomic<int> list_all_modules_calls{0};
  // A record get_module answers beside the inner registry's, placed by list_all_modules
  // (the in-memory registry holds one instance per name and version).
  void add_record(ModuleId id, registry::ModuleMetadata metadata) {
    std::lock_guard lock(mutex_);
    // Adding the same id again replaces its metadata.
    extra_records_[std::move(id)] = std::move(metadata);
  }
  // Runs at the start of every list_all_modules, with the call's number (from 1).
  void on_placed_listing(std::function<void(int)> hook) {
    std::lock_guard lock(mutex_);
    placed_hook_ = std::move(hook);
  }

  Task<std::vector<ModuleId>> list_all_modules(std::string node_id) override {
    // Taking the number from the atomic increment gives concurrent calls different numbers.
    const int call = ++list_all_modules_calls;
    std::function<void(int)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = placed_hook_;
    }
    // Called on a copy and without the mutex, because the hook may call setters that lock it. The
    // settings are read only afterwards, so a hook that calls placed_modules_are when its number
    // is 2 leaves the first answer alone and already changes the second.
    if (hook) hook(call);
    std::optional<CoreError> failure;
    std::optional<std::vector<ModuleId>> placed;
    {
      std::lock_guard lock(mutex_);
      failure = placed_failure_;
      placed = placed_;
    }
    // A failure wins over a preset list when both are set.
    if (failure) co_return std::unexpected(*failure);
    if (placed) co_return *placed;
    auto listed = co_await inner->list_all_modules(std::move(node_id));
    if (!listed) co_return listed;
    // Locked only now, after the last co_await. The extra ids are appended in key order whatever
    // node was asked for, and an id the inner registry also lists appears twice.
    std::lock_guard lock(mutex_);
    for (const auto& extra : extra_records_) listed->push_back(extra.first);
    co_return listed;
  }
  Task<std::vector<ModuleId>> list_modules() override {
    // This is a plain function that returns a task, so the error has to be wrapped by a coroutine,
    // failed_listing. The switch is therefore read when list_modules is called.
    if (auto failure = listing_failure()) return failed_listing(std::move(*failure));
    return inner->list_modules();
  }
  Task<std::optional<registry::ModuleCapabilities>> get_capabilities(ModuleId m) override {
    ++get_capabilities_calls;
    auto [failure, delay, hook] = settings();
    co_await pause(delay);
    if (failure) co_return std::unexpected(*failure);
    auto answer = co_await inner->get_capabilities(std::move(m));
    // The answer is already held, so a hook that changes the registry makes this call return what
    // was true before the change. That reproduces a lookup overtaken by an update.
    if (hook) hook();
    co_return answer;
  }
  Task<std::optional<registry::ModuleMetadata>> get_module(ModuleId m) override {
    bool unreadable = false;
    {
      std::lock_guard lock(mutex_);
      // Checked before the extra records, so an id that is both added and marked unreadable fails.
      unreadable = std::find(unreadable_.begin(), unreadable_.end(), m) != unreadable_.end();
    }
    if (unreadable) co_return std::unexpected(CoreError::registry("record unreadable"));
    {
      std::lock_guard lock(mutex_);
      // The record is copied into the result while the lock is held; the lock goes when the scope
      // is left.
      if (auto it = extra_records_.find(m); it != extra_records_.end()) co_return it->second;
    }
    co_return co_await inner->get_module(std::move(m));
  }
  Task<std::unordered_map<ModuleId, registry::HealthStatus>> list_health() override {
    ++list_health_calls;
    if (auto failure = health_failure()) co_return std::unexpected(std::move(*failure));
    co_return co_await inner->list_health();
  }
  Task<registry::ModuleRequirements> get_requirements(ModuleId m) override {
    return inner->get_requirements(std::move(m));
  }
  MeshTask<std::vector<std::pair<ModuleId, registry::ExtensionValue>>> find_modules_by_extension(
      std::string k) override {
    return inner->find_modules_by_extension(std::move(k));
  }
  MeshTask<void> register_deployment(DeploymentConfig c) override { return inner->register_deployment(std::move(c)); }
  MeshTask<std::optional<registry::ExtensionValue>> get_module_extension(ModuleId m, std::string k) override {
    return inner->get_module_extension(std::move(m), std::move(k));
  }
  MeshTask<registry::ProviderSelections> find_providers_by_version(
      std::vector<registry::ServiceRequirement> r) override {
    return inner->find_providers_by_version(std::move(r));
  }
  Task<std::vector<ModuleId>> list_module_versions(std::string p, std::optional<semver::VersionReq> r) override {
    return inner->list_module_versions(std::move(p), std::move(r));
  }
  MeshTask<registry::ProviderSelections> select_provider(tarn::TarnManifest m) override {
    return inner->select_provider(std::move(m));
  }
  MeshTask<registry::ProviderSelections> find_provider(std::vector<registry::ServiceRequirement> r) override {
    return inner->find_provider(std::move(r));
  }
  Task<Uuid> register_event_subscription(ModuleId m, std::string p) override {
    if (auto failure = subscription_failure()) co_return std::unexpected(*failure);
    co_return co_await inner->register_event_subscription(std::move(m), std::move(p));
  }
  Task0 unregister_event_subscription(Uuid id) override {
    ++unregister_event_subscription_calls;
    if (auto failure = subscription_failure()) co_return std::unexpected(*failure);
    co_return co_await inner->unregister_event_subscription(id);
  }
  Task<std::vector<SubscriptionMetadata>> find_event_subscribers(std::string t) override {
    ++find_event_subscribers_calls;
    if (auto failure = subscription_failure()) co_return std::unexpected(*failure);
    {
      std::lock_guard lock(mutex_);
      // The preset list answers for whatever topic is asked, but a subscription failure set at the
      // same time comes first.
      if (event_subscribers_) co_return *event_subscribers_;
    }
    co_return co_await inner->find_event_subscribers(std::move(t));
  }
  Task<std::vector<SubscriptionMetadata>> list_module_subscriptions(ModuleId m) override {
    if (auto failure = subscription_failure()) co_return std::unexpected(*failure);
    co_return co_await inner->list_module_subscriptions(std::move(m));
  }
  Task<std::vector<std::pair<Uuid, std::string>>> list_event_subscriptions() override {
    if (auto failure = subscription_failure()) co_return std::unexpected(*failure);
    co_return co_await inner->list_event_subscriptions();
  }
  Task0 store_config_schema(std::string k, config::ConfigSchema s) override {
    return inner->store_config_schema(std::move(k), std::move(s));
  }
  Task<std::optional<config::ConfigSchema>> get_config_schema(std::string k) override {
    return inner->get_config_schema(std::move(k));
  }
  Task0 store_deployment_config(std::string k, registry::DeploymentRecord r) override {
    return inner->store_deployment_config(std::move(k), std::move(r));
  }
  Task<std::optional<registry::DeploymentRecord>> get_deployment_config(std::string k) override {
    return inner->get_deployment_config(std::move(k));
  }
  void set_endpoint_registry(std::shared_ptr<endpoints::EndpointRegistry> r) override {
    inner->set_endpoint_registry(std::move(r));
  }

 private:
  std::optional<std::vector<ModuleId>> placed_;
  std::optional<CoreError> placed_failure_;
  std::vector<ModuleId> unreadable_;
  std::function<void(int)> placed_hook_;
  std::map<ModuleId, registry::ModuleMetadata> extra_records_;

  // One call's private copy of the lookup switches, which later setter calls do not touch.
  struct Settings {
    std::optional<CoreError> failure;
    std::chrono::milliseconds delay{0};
    std::function<void()> hook;
  };
  Settings settings() {
    std::lock_guard lock(mutex_);
    return {failure_, delay_, hook_};
  }
  // Zero returns at once without creating a timer, so calls with no delay set do not wait at all.
  static boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() == 0) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    boost::system::error_code ec;
    // redirect_error stores an error of the wait in ec instead of throwing it, and ec is not
    // looked at: the wait is over either way.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  std::optional<CoreError> listing_failure() {
    std::lock_guard lock(mutex_);
    return listing_failure_;
  }
  // Takes the error by value so that it lives in the coroutine's frame; a reference into
  // list_modules would dangle once that function has returned.
  static Task<std::vector<ModuleId>> failed_listing(CoreError error) { co_return std::unexpected(std::move(error)); }

  // Returns a copy, so callers can move the error out without emptying the switch and without
  // holding the lock.
  std::optional<CoreError> health_failure() {
    std::lock_guard lock(mutex_);
    return health_failure_;
  }

  std::optional<CoreError> subscription_failure() {
    std::lock_guard lock(mutex_);
    return subscription_failure_;
  }

  // Guards the switches and extra_records_, not the atomic counters. It is not recursive, so it
  // must not be held while a hook runs, nor across a co_await.
  std::mutex mutex_;
  std::optional<CoreError> subscription_failure_;
  std::optional<CoreError> listing_failure_;
  std::optional<CoreError> health_failure_;
  std::optional<std::vector<SubscriptionMetadata>> event_subscribers_;
  std::optional<std::vector<registry::ProviderNode>> provider_nodes_;
  std::optional<CoreError> failure_;
  std::chrono::milliseconds delay_{0};
  std::function<void()> hook_;
  std::chrono::milliseconds registration_delay_{0};
  std::optional<CoreError> registration_failure_;
};

}  // namespace kyr::core::testing
