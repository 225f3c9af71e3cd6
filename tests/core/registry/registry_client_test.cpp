// The worker's registry: cached reads with their lifetime and capacity, writes forwarded
// with their retry schedule and breaker, the exact texts a write carries, and the
// answers a worker gives without inventing any.
#include "core/registry/registry_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/endpoints/endpoint_registry.hpp"
#include "registry_fixture.hpp"

namespace kyr::core::registry::testing {
namespace {

using namespace std::chrono_literals;
using mesh::registry::MeshRegistryError;

// Time that moves only when the client sleeps (or the test advances it); every sleep
// is recorded.
class StepClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override {
    // The mutex is mutable so this const read can take it: the client may ask for the time on a
    // run-time thread while the test thread moves the clock.
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Never really waits. It notes the time left, jumps the clock to the deadline and finishes
  // without suspending, so a retry schedule runs through at once. A deadline already past leaves
  // the clock where it is, so time cannot run backwards.
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override {
    std::lock_guard lock(mutex_);
    // Must come before the clock moves; after the jump the difference would be zero for each
    // sleep.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
    if (deadline > now_) now_ = deadline;
    co_return;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  // Tests read this without the lock, which holds because they look only after run() has returned.
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  mutable std::mutex mutex_;
  TimePoint now_ = TimePoint{} + 1h;
};

// Builds what the control plane would answer for an id. The instance is not part of the record, so
// known() keys the record by the full id text instead.
core::ModuleMetadata record(const ModuleId& id, std::vector<std::string> provides = {},
                            std::vector<std::string> needs = {}) {
  core::ModuleMetadata m;
  m.name = id.name;
  m.version = id.version;
  m.provides_services = std::move(provides);
  m.dependencies = std::move(needs);
  return m;
}

class RegistryClientTest : public RegistryFixture {
 protected:
  // The base class starts the run time that run() blocks on, so it goes first.
  void SetUp() override {
    RegistryFixture::SetUp();
    make_client();
  }

  // Calling this again in a test swaps in a new client with an empty cache, while control_plane_,
  // queries_ and written_ keep their contents. No write callback is set here: a test that expects
  // a write to get through must call writes_fail() first, with 0 for plain success.
  void make_client(std::size_t capacity = 2500) {
    RegistryClient::Options options;
    options.node_id = "worker-1";
    // Deliberately not in alphabetical order, so a check for "cp-2" can tell the first configured
    // peer from the first sorted one.
    options.control_plane_peers = {"cp-2", "cp-1"};
    options.clock = clock_;
    options.cache_capacity = capacity;
    // Returning the bound itself makes each wait predictable: a base of 100 ms with a bound of 20
    // gives exactly 120 ms. The bounds are kept so that a test can check them apart from the
    // waits.
    options.random = [this](std::uint64_t max) {
      jitter_bounds_.push_back(max);
      return max;  // the largest jitter allowed
    };
    client_ = std::make_shared<RegistryClient>(options);
    client_->set_query_callback([this](ModuleId id) -> boost::asio::awaitable<QueryAnswer> {
      std::lock_guard lock(mutex_);
      // Counted before the outcome is chosen, so failed and empty answers count as queries too.
      ++queries_;
      // The error is copied and stays set, so later queries fail as well until a test clears it.
      if (query_error_) co_return std::unexpected(*query_error_);
      auto it = control_plane_.find(id.to_string());
      // An unknown module is a successful answer holding no record, which the client must keep
      // apart from a failed query.
      if (it == control_plane_.end()) co_return std::optional<core::ModuleMetadata>{};
      co_return std::optional<core::ModuleMetadata>(it->second);
    });
  }

  // Changes only what the next query will find. A copy already in the client's cache is untouched
  // and goes on answering until it expires.
  void known(const ModuleId& id, core::ModuleMetadata m) {
    std::lock_guard lock(mutex_);
    control_plane_[id.to_string()] = std::move(m);
  }
  // Fetches the module into the cache.
  void fetch(const ModuleId& id) {
    // Two separate conditions: the call did not fail, and it brought a record. An empty answer
    // would otherwise pass as a fetch that cached nothing.
    auto got = run(client_->get_module(id));
    ASSERT_TRUE(got && *got) << id.to_string();
  }
  // Writes fail `failures` times, then succeed; every text is kept.
  void writes_fail(int failures, std::string text = "peer down") {
    // The text is captured by value because the client keeps the callback after this function
    // returns.
    client_->set_write_callback([this, failures, text](std::string payload) -> boost::asio::awaitable<ResultOf<void, std::string>> {
      std::lock_guard lock(mutex_);
      written_.push_back(payload);
      // Compares against all writes since the fixture was built, not since this call. With
      // failures = 2 the sizes 1 and 2 fail and size 3 succeeds; with 0 the first write already
      // succeeds.
      if (static_cast<int>(written_.size()) <= failures) co_return fail(std::string(text));
      co_return ResultOf<void, std::string>{};
    });
  }

  using QueryAnswer = mesh::registry::MeshResult<std::optional<core::ModuleMetadata>>;
  // Shared with the client through its options, so advancing it here ages the client's cache
  // entries.
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  std::shared_ptr<RegistryClient> client_;
  // Taken by the callbacks and by known(), which may run on different threads.
  std::mutex mutex_;
  std::map<std::string, core::ModuleMetadata> control_plane_;
  std::optional<MeshRegistryError> query_error_;
  int queries_ = 0;
  std::vector<std::string> written_;
  std::vector<std::uint64_t> jitter_bounds_;
};

// --- reads ----------------------------------------------------------------------

TEST_F(RegistryClientTest, ACachedRecordAnswersForFiveSecondsThenIsFetchedAgain) {
  const auto id = mid("kv");
  auto m = record(id, {"kv.get"});
  // These three go into the settings map, yet the checks below read them as plain fields of the
  // answer, so the client has to lift them out when it turns a control-plane record into registry
  // metadata.
  m.config.settings = {{"description", "a store"}, {"author", "ops"}, {"health_check", "/health"}};
  m.ext = {{"k", {1, 2}}};
  known(id, m);
  EXPECT_FALSE(client_->cached_module(id));
  auto first = run(client_->get_module(id));
  ASSERT_TRUE(first && *first);
  // The synchronous hit answers the same record, for this id only.
  EXPECT_EQ(client_->cached_module(id), **first);
  // Differs in the instance alone, which shows that name and version are not enough to hit an
  // entry.
  EXPECT_FALSE(client_->cached_module(ModuleId{id.name, id.version, id.instance + "x"}));
  EXPECT_EQ((*first)->description, "a store");
  EXPECT_EQ((*first)->author, "ops");
  EXPECT_EQ((*first)->health_check, std::optional<std::string>("/health"));
  EXPECT_EQ((*first)->ext, m.ext);
  clock_->advance(5s);
  ASSERT_TRUE(run(client_->get_module(id)));
  EXPECT_EQ(queries_, 1);  // still live at exactly five seconds
  // The age is now 5001 ms, just over the limit. The synchronous read refuses the entry, and the
  // next get_module has to ask again, which brings the query count to 2.
  clock_->advance(1ms);
  EXPECT_FALSE(client_->cached_module(id));
  ASSERT_TRUE(run(client_->get_module(id)));
  EXPECT_EQ(queries_, 2);
  EXPECT_EQ(client_->breaker().failure_count(std::string(RegistryClient::kBreakerName)), 0U);
}

TEST_F(RegistryClientTest, MissesWithoutAnswerOrCallbackCacheNothing) {
  const auto id = mid("ghost");
  auto none = run(client_->get_module(id));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An empty answer is not remembered. The next call for the same id therefore reaches the
  // callback again, which the following step relies on to see the error.
  EXPECT_EQ(client_->cache_size(), 0U);

  query_error_ = MeshRegistryError::network("unreachable");
  auto failed = run(client_->get_module(id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Registry error: Network error: unreachable");
  // The empty answer before this one added nothing, so the count of 1 comes from the failed query
  // alone.
  EXPECT_EQ(client_->breaker().failure_count(std::string(RegistryClient::kBreakerName)), 1U);

  // A client of its own with no callbacks, since the fixture's client always has a query callback.
  RegistryClient bare({.node_id = "w"});
  auto no_callback = run(bare.get_module(id));
  ASSERT_FALSE(no_callback);
  EXPECT_EQ(no_callback.error().to_string(),
            "Registry error: Network error: Module ghost@1.0.0/i1 not in cache and no control plane query callback "
            "configured. Workers require a query callback to fetch from control plane.");
  // Stronger than a count of zero: the missing callback is noticed before the breaker is touched
  // at all, so a set-up mistake cannot open it.
  EXPECT_FALSE(bare.breaker().has_entry(std::string(RegistryClient::kBreakerName)));
}

TEST_F(RegistryClientTest, AFullCacheEvictsAnExpiredEntryFirstElseAnyOne) {
  make_client(3);
  for (const auto* name : {"a", "b", "c", "d"}) known(mid(name), record(mid(name)));
  fetch(mid("a"));
  // Six seconds is past the five-second lifetime, but nothing removes "a" yet: an expired entry
  // keeps its slot until room is needed.
  clock_->advance(6s);  // "a" expires
  fetch(mid("b"));
  fetch(mid("c"));
  fetch(mid("d"));  // the fourth key: the expired "a" goes
  EXPECT_EQ(client_->cache_size(), 3U);
  auto listed = run(client_->list_modules());
  ASSERT_TRUE(listed);
  // The cache promises no order, so the ids are sorted before they are compared.
  std::ranges::sort(*listed, [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(*listed, (std::vector<ModuleId>{mid("b"), mid("c"), mid("d")}));
  known(mid("e"), record(mid("e")));
  fetch(mid("e"));  // no expired entry: exactly one live one goes
  EXPECT_EQ(client_->cache_size(), 3U);
  fetch(mid("e"));  // a key already cached evicts nothing
  EXPECT_EQ(client_->cache_size(), 3U);
}

TEST_F(RegistryClientTest, ProviderQueriesReadOnlyLiveEntries) {
  // The three records cover a wildcard provider, an exact provider that also needs something, and
  // one that provides nothing.
  known(mid("db"), record(mid("db"), {"db.*"}));
  known(mid("users"), record(mid("users"), {"db.users"}, {"db.users.read"}));
  known(mid("quiet"), record(mid("quiet")));
  for (const auto* n : {"db", "users", "quiet"}) fetch(mid(n));

  struct Case {
    std::string pattern;
    std::vector<std::string> found;
  };
  // Wildcards work on both sides. The provided "db.*" covers the literal "db.users.read", and the
  // searched "db.u*" finds the literal "db.users". A bare "db" finds nothing because "db.*" wants
  // something after the dot, and "*" leaves out "quiet", which has no service to match.
  for (const auto& c : std::vector<Case>{{"db.users", {"db", "users"}},
                                         {"db.users.read", {"db"}},
                                         {"db.u*", {"db", "users"}},
                                         {"db", {}},
                                         {"*", {"db", "users"}}}) {
    auto ids = run(client_->find_providers(c.pattern));
    ASSERT_TRUE(ids);
    std::vector<std::string> names;
    for (const auto& id : *ids) names.push_back(id.name);
    std::ranges::sort(names);
    EXPECT_EQ(names, c.found) << c.pattern;
  }
  auto nodes = run(client_->find_provider_nodes("db.users"));
  ASSERT_TRUE(nodes);
  for (const auto& n : *nodes) {
    EXPECT_EQ(n.node_id, "cp-2");  // the first control-plane peer as configured
    EXPECT_FALSE(n.is_local);
  }
  EXPECT_TRUE(*run(client_->check_capability(mid("db"), "db.anything")));
  EXPECT_FALSE(*run(client_->check_capability(mid("users"), "db")));
  // The module "users" needs "db.users.read", which the "db.*" of "db" covers while both entries
  // are live.
  EXPECT_TRUE(run(client_->resolve_dependencies(mid("users"))));

  // All three entries are now past their lifetime, yet still stored, because nothing has pushed
  // them out. The checks below separate the reads that respect the lifetime from those that do
  // not.
  clock_->advance(6s);
  EXPECT_FALSE(*run(client_->check_capability(mid("db"), "db.anything")));
  EXPECT_TRUE(run(client_->find_providers("*"))->empty());
  EXPECT_FALSE(*run(client_->get_capabilities(mid("db"))));
  // Expired but still cached: the module target and the requirements still answer.
  EXPECT_EQ(*run(client_->select_instance(MessageTarget::Module{mid("db")})), std::vector<ModuleId>{mid("db")});
  EXPECT_TRUE(run(client_->get_requirements(mid("db"))));
  // The same call succeeded before the clock moved. The error names the asking module itself, not
  // the dependency that could no longer be found.
  auto expired = run(client_->resolve_dependencies(mid("users")));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "Configuration error: Module users@1.0.0/i1 cache entry expired");
}

TEST_F(RegistryClientTest, VersionedSearchAndRequirementResolution) {
  // "latest" is not a semantic version, and the list expected below leaves p4 out although it
  // provides the same service.
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"p1", "1.2.0"}, {"p2", "2.0.0-beta"}, {"p3", "1.10.0"}, {"p4", "latest"}}) {
    const auto id = mid(name, version);
    known(id, record(id, {"svc"}));
    fetch(id);
  }
  known(mid("alt"), record(mid("alt"), {"backup"}));
  fetch(mid("alt"));
  auto ordered = run(client_->list_module_versions("svc", std::nullopt));
  ASSERT_TRUE(ordered);
  // Newest first by version number: 1.10.0 stands before 1.2.0, where a comparison as text would
  // swap them. With no version asked for, the pre-release 2.0.0-beta is included and leads.
  EXPECT_EQ(*ordered, (std::vector<ModuleId>{mid("p2", "2.0.0-beta"), mid("p3", "1.10.0"), mid("p1", "1.2.0")}));

  // The same requirement is tried twice. While optional, a lack of providers gives a success with
  // nothing in it; once it is required, the whole call fails.
  ServiceRequirement missing{.service = "nothing", .version = std::nullopt, .optional = true};
  auto skipped = run(client_->find_providers_by_version({missing}));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  missing.optional = false;
  EXPECT_FALSE(run(client_->find_providers_by_version({missing})));

  ServiceRequirement with_fallback{.service = "gone", .version = std::nullopt, .optional = false, .fallback = "backup"};
  auto fell_back = run(client_->find_provider({with_fallback}));
  ASSERT_TRUE(fell_back) << fell_back.error().to_string();
  // The result is keyed by the service that was asked for, "gone", and not by the fallback that
  // was really used, so a caller can look up its own requirement.
  EXPECT_EQ(fell_back->at("gone").module_id, mid("alt"));
}

TEST_F(RegistryClientTest, RefusedWritesAndLocalSchemas) {
  EXPECT_EQ(run(client_->register_event_subscription(mid("m"), "t.*")).error().to_string(),
            "Configuration error: Worker nodes cannot register event subscriptions directly. Subscriptions must be "
            "registered on control plane nodes.");
  EXPECT_EQ(run(client_->unregister_event_subscription(Uuid::new_v4())).error().to_string(),
            "Configuration error: Worker nodes cannot unregister event subscriptions directly.");
  EXPECT_EQ(run(client_->store_deployment_config("m:1", DeploymentRecord{})).error().to_string(),
            "Configuration error: Worker nodes cannot store deployments directly.");
  EXPECT_EQ(run(client_->register_deployment(DeploymentConfig{})).error().to_string(),
            "Configuration error: Worker nodes cannot register deployments directly. Deployment registration must be "
            "performed on control plane nodes.");
  // Reading subscriptions is not refused as writing them is: a worker answers with an empty list
  // rather than an error.
  EXPECT_TRUE(run(client_->list_event_subscriptions())->empty());
  EXPECT_TRUE(run(client_->find_event_subscribers("t.x"))->empty());
  // The refusals above are decided locally, so none of them may leave a trace on the control-plane
  // breaker.
  EXPECT_FALSE(client_->breaker().has_entry(std::string(RegistryClient::kBreakerName)));

  config::ConfigSchema schema;
  schema["port"] = config::ConfigFieldSchema{};
  // Unlike the writes above, a schema is accepted with no write callback set and can be read back
  // at once. The key includes the version, so asking for 2.0.0 finds nothing.
  ASSERT_TRUE(run(client_->store_config_schema("m:1.0.0", schema)));
  EXPECT_EQ(*run(client_->get_config_schema("m:1.0.0")), std::optional<config::ConfigSchema>(schema));
  EXPECT_FALSE(*run(client_->get_config_schema("m:2.0.0")));
}

// Knows a single endpoint, "ep-1", and answers with the owner it was built with. The owner in a
// result therefore tells which of several registries was asked.
class FixedEndpoints final : public endpoints::EndpointRegistry {
 public:
  explicit FixedEndpoints(ModuleId owner) : owner_(std::move(owner)) {}
  boost::asio::awaitable<std::optional<endpoints::EndpointRecord>> get(std::string id) override {
    if (id != "ep-1") co_return std::nullopt;
    endpoints::EndpointRecord r;
    r.owner = owner_;
    co_return r;
  }

 private:
  ModuleId owner_;
};

TEST_F(RegistryClientTest, DynamicEndpointsNeedTheFirstEndpointRegistry) {
  // With no endpoint registry set, the endpoint is simply reported as not found.
  auto before = run(client_->select_instance(MessageTarget::DynamicEndpoint{"ep-1"}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().to_string(), "Dynamic endpoint not found: ep-1");
  client_->set_endpoint_registry(std::make_shared<FixedEndpoints>(mid("first")));
  // The second call must have no effect. If it replaced the first registry, the owner below would
  // be "second".
  client_->set_endpoint_registry(std::make_shared<FixedEndpoints>(mid("second")));
  EXPECT_EQ(*run(client_->select_instance(MessageTarget::DynamicEndpoint{"ep-1"})), std::vector<ModuleId>{mid("first")});
}

// --- writes ---------------------------------------------------------------------

TEST_F(RegistryClientTest, RetriesWaitBasePlusJitterAndSucceedOnTheThirdAttempt) {
  writes_fail(2);
  ASSERT_TRUE(run(client_->unregister_module(mid("mod", "1.0.0", "i1"))));
  ASSERT_EQ(written_.size(), 3U);
  EXPECT_EQ(written_[0], R"({"Unregister":{"module_id":{"name":"mod","version":"1.0.0","instance":"i1"}}})");
  // A retry must send the same text again, not a newly built one that might differ.
  EXPECT_EQ(written_[2], written_[0]);
  // The bounds are a fifth of the bases: 20 for 100 ms and 40 for 200 ms. As the random source
  // returns its bound, the waits are 100 + 20 = 120 ms and 200 + 40 = 240 ms.
  EXPECT_EQ(jitter_bounds_, (std::vector<std::uint64_t>{20, 40}));
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::milliseconds>{120ms, 240ms}));
  // One write forwarded, two repeats, one success, no failure. Attempts that are later made good
  // do not count as failures, neither here nor on the breaker.
  EXPECT_EQ(client_->counters(), (RegistryClient::Counters{1, 2, 1, 0}));
  EXPECT_EQ(client_->breaker().failure_count(std::string(RegistryClient::kBreakerName)), 0U);
}

TEST_F(RegistryClientTest, ThreeFailuresCountOneBreakerFailureAnd25OpenTheBreaker) {
  // The limit only has to exceed the attempts made below, 25 writes of 3 attempts each, which is
  // 75.
  writes_fail(1000, "peer down");
  auto failed = run(client_->update_health(mid("m"), HealthStatus::healthy()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Registry error: Write forwarding failed after 3 attempts: peer down");
  EXPECT_EQ(written_.size(), 3U);
  // Three attempts have two waits between them; there is no wait after the last one, as nothing
  // follows it.
  EXPECT_EQ(clock_->sleeps.size(), 2U);
  EXPECT_EQ(client_->breaker().failure_count(std::string(RegistryClient::kBreakerName)), 1U);

  // The write above was the first breaker failure, so 24 more bring the count to 25.
  for (int i = 1; i < 25; ++i) ASSERT_FALSE(run(client_->update_health(mid("m"), HealthStatus::healthy())));
  const auto calls = written_.size();
  auto open = run(client_->update_health(mid("m"), HealthStatus::healthy()));
  ASSERT_FALSE(open);
  // Only the start is compared, because the time until the next retry follows it.
  EXPECT_TRUE(open.error().to_string().starts_with(
      "Registry error: Control plane circuit breaker open: Circuit breaker open for __control_plane__: retry in "))
      << open.error().to_string();
  // The open breaker refuses the write before the callback runs, so no further text may appear.
  EXPECT_EQ(written_.size(), calls);
  // Reads and writes share one breaker. Failed writes alone therefore also stop a cache miss from
  // being fetched, and the query callback is never reached.
  auto miss = run(client_->get_module(mid("elsewhere")));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().to_string().find("Control plane circuit breaker open") != std::string::npos);
  EXPECT_EQ(queries_, 0);
  const auto c = client_->counters();
  // Must hold for the refused write as well: each forwarded write ends as either a success or a
  // failure.
  EXPECT_EQ(c.forwarded, c.successes + c.failures);
}

TEST_F(RegistryClientTest, NoWriteCallbackFailsAtOnceWithoutBreakerAccounting) {
  auto failed = run(client_->unregister_module(mid("m")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Configuration error: Worker write forwarding not configured. Set write callback via RuntimeMesh or perform "
            "writes on control plane.");
  // The write still counts as forwarded and failed, but without a retry, since waiting cannot
  // supply a callback.
  EXPECT_EQ(client_->counters(), (RegistryClient::Counters{1, 0, 0, 1}));
  EXPECT_FALSE(client_->breaker().has_entry(std::string(RegistryClient::kBreakerName)));
}

TEST_F(RegistryClientTest, WriteTextsAreExact) {
  writes_fail(0);
  ModuleCapabilities caps;
  caps.provides = {"kv"};
  caps.qos.delivery = DeliveryGuarantee::AtLeastOnce;
  caps.resources.max_memory = 1048576;
  ModuleMetadata meta;
  // The quote here, the line break in the description and the bytes in ext are chosen to exercise
  // escaping; a plain name would not show a mistake in it.
  meta.name = "a\"b";
  meta.version = "1.0.0";
  meta.description = "line\none";
  meta.runtime = RuntimeType::Wasm;
  meta.ext = {{"k", {0, 7, 255}}};
  meta.replication_factor = 2;
  ASSERT_TRUE(run(client_->register_module(mid("a\"b"), caps, meta)));
  ASSERT_TRUE(run(client_->update_health(mid("a\"b"), HealthStatus::degraded("disk slow"))));
  ASSERT_EQ(written_.size(), 2U);
  // Compared as whole text, so key order and the nulls for unset values are fixed too. A change in
  // either breaks this test even if the JSON means the same.
  const std::string caps_text =
      R"({"provides":["kv"],"requires":[],"permissions":[],"qos":{"max_latency":null,"delivery":"AtLeastOnce"},"resources":{"max_memory":1048576,"max_cpu":null,"max_throughput":null}})";
  const std::string meta_text =
      R"({"name":"a\"b","version":"1.0.0","description":"line\none","author":"","runtime":"Wasm","health_check":null,"tags":[],"ext":{"k":[0,7,255]},"bundle_checksum":null,"bundle_size":null,"signing_key_fingerprint":null,"platforms":[],"replication_factor":2})";
  EXPECT_EQ(*capabilities_json(caps), caps_text);
  EXPECT_EQ(*registry_metadata_json(meta), meta_text);
  // Both parts travel as strings inside the outer JSON, so they are escaped a second time. Reading
  // the operation back must give exactly the inner texts.
  auto op = read_write_operation(written_[0]);
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(op->capabilities_json, caps_text);
  EXPECT_EQ(op->metadata_json, meta_text);
  EXPECT_TRUE(written_[0].starts_with(
      R"({"Register":{"module_id":{"name":"a\"b","version":"1.0.0","instance":"i1"},"capabilities_json":"{\"provides\")"))
      << written_[0];
  // State and reason are joined into one string with a colon, not written as an object.
  EXPECT_EQ(written_[1],
            R"({"UpdateHealth":{"module_id":{"name":"a\"b","version":"1.0.0","instance":"i1"},"status":"degraded:disk slow"}})");

  ModuleCapabilities empty;
  // One second and 500,000,000 nanoseconds, that is 1.5 s, which the text splits into "secs" and
  // "nanos".
  empty.qos.max_latency = Duration{1, 500000000};
  empty.resources.max_cpu = 255;
  EXPECT_EQ(*capabilities_json(empty),
            R"({"provides":[],"requires":[],"permissions":[],"qos":{"max_latency":{"secs":1,"nanos":500000000},"delivery":"AtMostOnce"},"resources":{"max_memory":null,"max_cpu":255,"max_throughput":null}})");
  EXPECT_EQ(*read_capabilities_json(*capabilities_json(empty)), empty);
  EXPECT_EQ(*read_capabilities_json(caps_text), caps);
  EXPECT_EQ(*read_registry_metadata_json(meta_text), meta);

  ModuleMetadata bad;
  // The byte 0xff can never occur in valid UTF-8, so no JSON string can be made from this
  // description.
  bad.description = std::string("\xff", 1);
  auto unwritable = run(client_->register_module(mid("x"), caps, bad));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().to_string().starts_with("Registry error: Failed to serialize metadata: "));
  // Still the two earlier writes: the metadata is turned into text before anything is forwarded,
  // so a failure there sends nothing.
  EXPECT_EQ(written_.size(), 2U);
}

// No invented answers: a worker knows the health of the modules it registered only,
// and tells its listeners what its cache learns.
TEST_F(RegistryClientTest, HealthIsOwnModulesOnlyAndListenersHearCacheChanges) {
  struct Recorder final : RegistryListener {
    void on_registry_event(RegistryEvent e) override { events.push_back(std::move(e)); }
    std::vector<RegistryEvent> events;
  };
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(run(client_->add_change_listener(recorder)));
  writes_fail(0);
  known(mid("remote"), record(mid("remote"), {"r"}));
  fetch(mid("remote"));
  // Being cached is not enough. The worker did not register this module, so it answers "unknown"
  // as a success instead of guessing "healthy".
  EXPECT_EQ(*run(client_->get_health(mid("remote"))), HealthStatus::unknown());
  ASSERT_TRUE(run(client_->register_module(mid("mine"), provides({"m"}), meta_for(mid("mine")))));
  ASSERT_TRUE(run(client_->update_health(mid("mine"), HealthStatus::unhealthy("oom"))));
  EXPECT_EQ(*run(client_->get_health(mid("mine"))), HealthStatus::unhealthy("oom"));
  auto all = run(client_->list_health());
  ASSERT_TRUE(all);
  // The cached "remote" is left out altogether, not listed as unknown.
  EXPECT_EQ(*all, (std::unordered_map<ModuleId, HealthStatus>{{mid("mine"), HealthStatus::unhealthy("oom")}}));
  ASSERT_TRUE(run(client_->unregister_module(mid("mine"))));
  // Unregistering also drops the stored health, so the old "oom" state cannot show through later.
  EXPECT_EQ(*run(client_->get_health(mid("mine"))), HealthStatus::unknown());

  // Fetching "remote" and changing the health of "mine" are told; registering and unregistering
  // "mine" are not.
  ASSERT_EQ(recorder->events.size(), 2U);
  EXPECT_EQ(recorder->events[0], RegistryEvent(ModuleRegistered{mid("remote"), provides({"r"})}));
  EXPECT_EQ(recorder->events[1], RegistryEvent(HealthChanged{mid("mine"), HealthStatus::unhealthy("oom")}));
  // Past the lifetime, so the fetch really queries again. The new record equals the expired one
  // still in the cache, which is why no event follows.
  clock_->advance(6s);
  fetch(mid("remote"));  // the same record again: no change to tell
  EXPECT_EQ(recorder->events.size(), 2U);
}

}  // namespace
}  // namespace kyr::core::registry::testing
