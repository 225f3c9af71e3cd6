/*
 * Checks how CapabilityValidator decides whether a sender's declared requirements admit a message
 * target, and when it may answer from its caches instead of the registry. The fixture puts one
 * validator in front of a registry double that counts, delays, fails or intercepts lookups, and of
 * an in-memory endpoint registry. A validation first needs the sender's requirement list, then the
 * name the target stands for, and then walks the patterns in order. Because lists are cached, a
 * test that changes a module's registration must invalidate the module or attach the registry
 * listener before the change shows.
 */
#include "core/message_bus/capability_validator.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "core/log/log_capture.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::message_bus {
namespace {

namespace asio = boost::asio;

// Endpoint registry kept in a plain map without a lock, so a test fills it before validating. An
// expired record is reported exactly like an absent one.
class FakeEndpoints final : public endpoints::EndpointRegistry {
 public:
  asio::awaitable<std::optional<endpoints::EndpointRecord>> get(std::string endpoint_id) override {
    auto it = records.find(endpoint_id);
    // Expiry is judged at each lookup against the steady clock. The expired record stays in the
    // map and is only hidden from the caller.
    if (it == records.end() || it->second.is_expired(std::chrono::steady_clock::now())) co_return std::nullopt;
    co_return it->second;
  }
  // `at` can be set in the past, which lets a test make a record that has already expired without
  // sleeping. Adding an id again replaces its record.
  void add(std::string id, std::string capability, std::optional<std::chrono::seconds> ttl = std::nullopt,
           std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    endpoints::EndpointRecord r;
    r.endpoint_id = id;
    r.owner = ModuleId{"owner", "1.0.0", "a"};
    r.required_capability = std::move(capability);
    r.registered_at = at;
    r.ttl = ttl;
    records[id] = std::move(r);
  }
  std::map<std::string, endpoints::EndpointRecord> records;
};

const ModuleId kSender{"app", "1.0.0", "a"};

class CapabilityValidatorTest : public core::testing::RuntimeFixture {
 protected:
  void add(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> requires_list) {
    ASSERT_TRUE(run(registry_->add(id, std::move(provides), std::move(requires_list))).has_value());
  }
  void remove(const ModuleId& id) { ASSERT_TRUE(run(registry_->inner->unregister_module(id)).has_value()); }
  Result<void> validate(const ModuleId& sender, const MessageTarget& target) {
    // The lambda captures nothing and takes its arguments by value, so the validator, sender and
    // target live in the coroutine frame across every suspension. The optional is filled by the
    // co_return, which is what lets the caller dereference the outcome of run.
    auto go = [](std::shared_ptr<CapabilityValidator> v, ModuleId s,
                 MessageTarget t) -> asio::awaitable<std::optional<Result<void>>> {
      co_return co_await v->validate(s, t);
    };
    return *run(go(validator_, sender, target));
  }

  std::shared_ptr<core::testing::RegistryDouble> registry_ = std::make_shared<core::testing::RegistryDouble>();
  std::shared_ptr<FakeEndpoints> endpoints_ = std::make_shared<FakeEndpoints>();
  // Must stay declared after the registry and the endpoints: members are initialised in
  // declaration order, and this one copies both pointers.
  std::shared_ptr<CapabilityValidator> validator_ = std::make_shared<CapabilityValidator>(registry_, endpoints_);
};

TEST(PatternRuleTest, AdmitsByShape) {
  struct Case {
    const char* pattern;
    const char* name;
    bool admitted;
  };
  // A trailing ".*" keeps its dot as part of the prefix: "storage.*" compares against "storage.",
  // which admits "storage." with nothing after it but refuses "storage" and "storagekv". A star
  // elsewhere is an ordinary character, so "*.*" admits "*.kv" and not "storage.kv", and "a*"
  // admits only itself. Comparison is case-sensitive.
  const Case cases[] = {
      {"*", "anything.at.all", true},
      {"*", "", true},
      {"storage.*", "storage.kv", true},
      {"storage.*", "storage.kv.get", true},
      {"storage.*", "storage.", true},
      {"storage.*", "storage", false},
      {"storage.*", "storagekv", false},
      {"storage.*", "storagex.get", false},
      {"storage.*", "Storage.kv", false},
      {".*", ".x", true},
      {".*", "x", false},
      {"*.*", "storage.kv", false},
      {"*.*", "*.kv", true},
      {"events.*", "events.*", true},
      {"events.*.*", "events.*", false},
      {"events", "events.*", false},
      {"storage.kv", "storage.kv", true},
      {"storage.kv", "storage.KV", false},
      {"", "", true},
      {"", "a", false},
      {"a*", "ab", false},
      {"a*", "a*", true},
      {"x", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_admits(c.pattern, c.name), c.admitted) << c.pattern << " vs " << c.name;
  }
  EXPECT_EQ(pattern_rule("*"), PatternRule::Global);
  EXPECT_EQ(pattern_rule(".*"), PatternRule::Namespace);
  EXPECT_EQ(pattern_rule("*.*"), PatternRule::Namespace);
  // Only a lone "*" is global and only a ".*" ending makes a namespace; "**" has neither shape and
  // is compared literally.
  EXPECT_EQ(pattern_rule("**"), PatternRule::Exact);
}

// Runs each kind of target that needs a check through one sender whose requirements change per
// case. A module target stands for the first service the module provides: `multi` lists a.b before
// c.d, so requiring only c.d is refused with 'a.b' as the requested name.
TEST_F(CapabilityValidatorTest, TargetsAgainstRequires) {
  const ModuleId multi{"multi", "1.0.0", "a"};
  const ModuleId empty{"hollow", "1.0.0", "a"};
  add(multi, {"a.b", "c.d"}, {});
  add(empty, {}, {});
  endpoints_->add("ep-1", "files.read");
  // Registered five seconds ago with one second to live, so the record is four seconds past its
  // end when it is looked up.
  endpoints_->add("ep-old", "files.read", std::chrono::seconds(1),
                  std::chrono::steady_clock::now() - std::chrono::seconds(5));

  struct Case {
    std::vector<std::string> requires_list;
    MessageTarget target;
    std::optional<CoreError::Kind> error;
    std::string text;
  };
  // An empty text means that only the error kind is compared. The cases with a "*" requirement
  // show that a global wildcard does not rescue a target that is unregistered, provides nothing or
  // cannot be found.
  const std::vector<Case> cases = {
      {{"storage.*"}, MessageTarget::service("storage.kv"), std::nullopt, ""},
      {{"storage.*"}, MessageTarget::service("storage"), CoreError::Kind::Capability,
       R"(Capability violation in app@1.0.0/a: requested 'storage', declared ["storage.*"])"},
      {{}, MessageTarget::service("x"), CoreError::Kind::Capability,
       "Capability violation in app@1.0.0/a: requested 'x', declared []"},
      {{"a.b"}, MessageTarget::module(multi), std::nullopt, ""},
      {{"c.d"}, MessageTarget::module(multi), CoreError::Kind::Capability,
       R"(Capability violation in app@1.0.0/a: requested 'a.b', declared ["c.d"])"},
      {{"*"}, MessageTarget::module(empty), CoreError::Kind::Configuration,
       "Module hollow@1.0.0/a provides no services"},
      {{"*"}, MessageTarget::module(ModuleId{"ghost", "1", "a"}), CoreError::Kind::Registry,
       "Target module ghost@1/a not registered"},
      {{"events.*"}, MessageTarget::broadcast("events.*"), std::nullopt, ""},
      {{"events.*.*"}, MessageTarget::broadcast("events.*"), CoreError::Kind::Capability, ""},
      {{"events"}, MessageTarget::broadcast("events.*"), CoreError::Kind::Capability, ""},
      {{"files.*"}, MessageTarget::dynamic_endpoint("ep-1"), std::nullopt, ""},
      {{"files.write"}, MessageTarget::dynamic_endpoint("ep-1"), CoreError::Kind::Capability, ""},
      {{"*"}, MessageTarget::dynamic_endpoint("ep-old"), CoreError::Kind::EndpointNotFound, ""},
      {{"*"}, MessageTarget::dynamic_endpoint("nope"), CoreError::Kind::EndpointNotFound, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const ModuleId sender{"app", "1.0.0", "a"};
    (void)run(registry_->inner->unregister_module(sender));
    // The previous case's registration was removed just above, so this add succeeds with the new
    // list. In the first case there was nothing to remove, which is why that result is dropped.
    add(sender, {}, c.requires_list);
    // No registry listener is attached in this test. Without this call the validator would keep
    // judging by the list cached for the previous case.
    validator_->invalidate_module(sender);
    auto result = validate(sender, c.target);
    SCOPED_TRACE(i);
    if (!c.error) {
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.error);
    if (!c.text.empty()) {
      // Kinds that carry one text are compared on it, the others on their display.
      const auto& e = result.error();
      EXPECT_EQ(e.text().empty() ? e.to_string() : std::string(e.text()), c.text);
    }
  }
}

TEST_F(CapabilityValidatorTest, CapabilityErrorCarriesItsFields) {
  add(kSender, {}, {"b", "a.*"});
  auto result = validate(kSender, MessageTarget::service("c"));
  ASSERT_FALSE(result.has_value());
  const auto* fields = result.error().get_if<CoreError::Capability>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->module, kSender);
  EXPECT_EQ(fields->requested, "c");
  // The list is reported in the order of declaration, not sorted.
  EXPECT_EQ(fields->declared, (std::vector<std::string>{"b", "a.*"}));
}

TEST_F(CapabilityValidatorTest, EndpointNotFoundCarriesTheId) {
  add(kSender, {}, {"*"});
  auto result = validate(kSender, MessageTarget::dynamic_endpoint("gone"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "gone");
}

// The sender is not registered, so a lookup would have ended in a refusal. Success together with
// zero capability calls shows that replies skip the registry.
TEST_F(CapabilityValidatorTest, ReplyIsAllowedWithoutAnyLookup) {
  log::ScopedLogCapture capture;
  EXPECT_TRUE(validate(ModuleId{"nobody", "0", "x"}, MessageTarget::reply()).has_value());
  EXPECT_EQ(registry_->get_capabilities_calls.load(), 0);
  EXPECT_EQ(capture.sink().count("Allowing reply target without capability check"), 1U);
}

TEST_F(CapabilityValidatorTest, GlobalWildcardWarnsOncePerValidation) {
  // The wildcard sits between two exact patterns to show the order of the walk: "x" is tried and
  // fails, "*" admits with one warning, and "y" is not reached.
  add(kSender, {}, {"x", "*", "y"});
  log::ScopedLogCapture capture;
  EXPECT_TRUE(validate(kSender, MessageTarget::service("anything")).has_value());
  EXPECT_EQ(capture.sink().count("Module using global wildcard '*' in requires - security risk, only for system "
                                 "modules (target: anything)"),
            1U);
  EXPECT_EQ(capture.sink().count("Exact pattern match: pattern=x, service=anything, matches=false"), 1U);
  // The walk stops at the first admitting pattern.
  EXPECT_EQ(capture.sink().count("Exact pattern match: pattern=y, service=anything, matches=false"), 0U);
}

TEST_F(CapabilityValidatorTest, UnknownSenderIsRefusedAndNeverCached) {
  log::ScopedLogCapture capture;
  // The second round must ask the registry again. If the refusal were cached, a module registered
  // shortly after its first attempt would stay refused.
  for (int i = 0; i < 2; ++i) {
    auto result = validate(kSender, MessageTarget::service("s"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Registry);
    EXPECT_EQ(result.error().text(), "Sender module app@1.0.0/a not registered");
  }
  EXPECT_EQ(registry_->get_capabilities_calls.load(), 2);
  EXPECT_EQ(validator_->cached_senders(), 0U);
  EXPECT_EQ(capture.sink().count("Sender module app@1.0.0/a not registered"), 2U);
}

TEST_F(CapabilityValidatorTest, RegistryFailuresPassThroughUnchanged) {
  const ModuleId target{"t", "1", "a"};
  add(kSender, {}, {"*"});
  add(target, {"svc"}, {});
  ASSERT_TRUE(validate(kSender, MessageTarget::service("warm")).has_value());  // caches the sender
  // The sender is cached by now, so the first failure below can only come from the target's
  // lookup. The second validation uses an uncached sender and fails on the sender's own lookup.
  registry_->fail_lookups_with(CoreError::communication("link down"));
  log::ScopedLogCapture capture;

  auto to_module = validate(kSender, MessageTarget::module(target));
  ASSERT_FALSE(to_module.has_value());
  // The kind stays Communication. Turning it into the Registry kind would make a broken link look
  // like a module that is not registered.
  EXPECT_EQ(to_module.error().kind(), CoreError::Kind::Communication);
  EXPECT_EQ(capture.sink().count("Registry lookup failed for target module t@1/a: " +
                                 to_module.error().to_string()),
            1U);

  auto from_other = validate(ModuleId{"other", "1", "a"}, MessageTarget::service("svc"));
  ASSERT_FALSE(from_other.has_value());
  EXPECT_EQ(from_other.error().kind(), CoreError::Kind::Communication);
  EXPECT_EQ(capture.sink().count("Registry lookup failed for sender other@1/a: " +
                                 from_other.error().to_string()),
            1U);
}

TEST_F(CapabilityValidatorTest, CachedSenderNeedsNoRegistryUntilInvalidated) {
  const ModuleId v2{"app", "2.0.0", "b"};
  const ModuleId neighbour{"app2", "1.0.0", "a"};
  add(kSender, {}, {"s"});
  add(v2, {}, {"s"});
  add(neighbour, {}, {"s"});
  // Three distinct ids cost three lookups, although two of them share the module name: the cache
  // is keyed by the full id.
  for (const auto& id : {kSender, v2, neighbour}) ASSERT_TRUE(validate(id, MessageTarget::service("s")));
  EXPECT_EQ(registry_->get_capabilities_calls.load(), 3);
  ASSERT_TRUE(validate(kSender, MessageTarget::service("s")));
  EXPECT_EQ(registry_->get_capabilities_calls.load(), 3);

  // Gone from the registry behind the validator's back: the cached list still serves.
  ASSERT_TRUE(run(registry_->inner->unregister_module(kSender)));
  EXPECT_TRUE(validate(kSender, MessageTarget::service("s")).has_value());

  log::ScopedLogCapture capture;
  // Invalidation goes by module name and takes in each version and instance of it, so 1.0.0/a and
  // 2.0.0/b both go. The name is compared whole, which is why "app2" keeps its entry.
  validator_->invalidate_capability_cache("app");
  auto event = capture.sink().find("CapabilityValidator cache invalidated for module");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(validator_->cached_senders(), 1U);  // only app2 stays

  auto refused = validate(kSender, MessageTarget::service("s"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Sender module app@1.0.0/a not registered");
  ASSERT_TRUE(validate(v2, MessageTarget::service("s")));
  ASSERT_TRUE(validate(neighbour, MessageTarget::service("s")));
  EXPECT_EQ(registry_->get_capabilities_calls.load(), 5);  // app twice, app2 from the cache
}

TEST_F(CapabilityValidatorTest, RegistryEventsDropAModulesEntries) {
  // From here on the registry itself tells the validator about changes, so nothing below
  // invalidates by hand.
  ASSERT_TRUE(run(registry_->add_change_listener(CapabilityValidator::registry_listener(validator_))));
  const ModuleId target{"calc", "1.0.0", "a"};
  add(kSender, {}, {"math.*"});
  add(target, {"math.add"}, {});
  ASSERT_TRUE(validate(kSender, MessageTarget::module(target)));
  EXPECT_EQ(validator_->cached_senders(), 1U);
  EXPECT_EQ(validator_->cached_targets(), 1U);
  // The count is taken as a baseline, so the test does not fix how many lookups the first
  // validation of a module target costs.
  const int calls = registry_->get_capabilities_calls.load();
  ASSERT_TRUE(validate(kSender, MessageTarget::module(target)));
  EXPECT_EQ(registry_->get_capabilities_calls.load(), calls);  // sender and target both cached

  // The target comes back providing something else: its cached service goes with it.
  remove(target);
  // The sender still requires only math.*. A stale cached math.add would be admitted here, so the
  // refusal naming text.upper proves that the target was looked up again.
  add(target, {"text.upper"}, {});
  auto moved = validate(kSender, MessageTarget::module(target));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().get_if<CoreError::Capability>()->requested, "text.upper");

  // The sender is unregistered: refused at once, not served from the cache.
  remove(kSender);
  auto gone = validate(kSender, MessageTarget::service("math.add"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "Sender module app@1.0.0/a not registered");

  // Registered again with other requirements: they apply.
  add(kSender, {}, {"text.*"});
  EXPECT_TRUE(validate(kSender, MessageTarget::module(target)).has_value());
}

TEST_F(CapabilityValidatorTest, ListenerDoesNotKeepTheValidatorAlive) {
  std::weak_ptr<CapabilityValidator> weak = validator_;
  auto listener = CapabilityValidator::registry_listener(weak);
  // Drops the fixture's own reference while the listener is still held. The weak pointer expires
  // only if the listener does not own the validator.
  validator_.reset();
  EXPECT_TRUE(weak.expired());
  listener->on_registry_event(registry::ModuleUnregistered{kSender});  // a no-op once the validator is gone
}

TEST_F(CapabilityValidatorTest, LookupRacingAnInvalidationIsNotCached) {
  add(kSender, {}, {"s"});
  // The module is invalidated while its declaration is on the way back.
  registry_->on_get_capabilities([this] { validator_->invalidate_module(kSender); });
  EXPECT_TRUE(validate(kSender, MessageTarget::service("s")).has_value());
  registry_->on_get_capabilities(nullptr);
  EXPECT_EQ(validator_->cached_senders(), 0U);
  ASSERT_TRUE(validate(kSender, MessageTarget::service("s")));
  // With the hook removed nothing intervenes, and the same lookup is stored as usual.
  EXPECT_EQ(validator_->cached_senders(), 1U);
}

TEST_F(CapabilityValidatorTest, ConcurrentValidationsShareOneCache) {
  add(kSender, {}, {"s.*"});
  // The delay widens the window in which one coroutine's invalidation falls into another's lookup.
  registry_->delay_lookups_by(std::chrono::milliseconds(5));
  auto many = [](std::shared_ptr<CapabilityValidator> v) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 200; ++i) {
      auto r = co_await v->validate(kSender, MessageTarget::service("s.x"));
      if (r) ++ok;
      // Fires at i = 0, 50, 100 and 150, so the four coroutines invalidate sixteen times in all
      // while the others validate. The module stays registered throughout, so each validation must
      // succeed whether it is served from the cache or not.
      if (i % 50 == 0) v->invalidate_capability_cache("app");
    }
    co_return ok;
  };
  std::vector<std::future<int>> futures;
  for (int t = 0; t < 4; ++t) {
    futures.push_back(spawn_future(runtime_.executor(), many(validator_)));
  }
  // get() blocks until its coroutine has finished and rethrows an exception that ended it.
  for (auto& f : futures) EXPECT_EQ(f.get(), 200);
}

}  // namespace
}  // namespace kyr::core::message_bus
