/*
 * Tests how bundles travel between nodes: the rate limiter, the handlers that serve a cache to
 * peers, and the client that fetches a missing bundle from them. Handlers and client run against a
 * real cache from the fixture, while a fake transport holds the registered handlers and the
 * scripted peers and records what was sent. On the serving side a request passes the limiter
 * before it reaches the cache. On the client side the local cache is asked first, then one peer
 * after another, and good bytes are stored. Results are checked through replies, log events and
 * the process-wide metrics registry, where differences matter and not absolute values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bundle_cache_fixture.hpp"
#include "core/log/log_capture.hpp"
#include "core/metrics/registry.hpp"
#include "fake_mesh_transport.hpp"
#include "host/bundle_rpc/bundle_client.hpp"
#include "host/bundle_rpc/bundle_rate_limiter.hpp"
#include "host/bundle_rpc/bundle_rpc_handler.hpp"
#include "support/promtool.hpp"

namespace kyr::host::cache_test {
namespace {

// The value of one exported sample line ("name{labels}"), 0 when absent.
double sample(std::string_view line_start) {
  std::istringstream in(core::metrics::default_registry().encode());
  std::string line;
  while (std::getline(in, line)) {
    // The space after the name and labels is required, so that a name which is just the beginning
    // of a longer one does not match it.
    if (line.starts_with(line_start) && line.size() > line_start.size() && line[line_start.size()] == ' ') {
      return std::stod(line.substr(line_start.size() + 1));
    }
  }
  // A labelled counter may not be exported before its first use, so absence reads as zero and
  // later gains come out right.
  return 0;
}

// What samples gained since it was made: the registry is the process's, so a test run
// again in one process (--gtest_repeat) finds its earlier counts there.
class SampleGains {
 public:
  // Must be built before the calls to be measured, with the names of all samples that will be
  // asked for.
  explicit SampleGains(std::initializer_list<std::string_view> names) {
    for (const auto name : names) before_.emplace(std::string(name), sample(name));
  }
  // at throws for a name that the constructor was not given, so a mistyped name fails the test
  // instead of reading as a gain from zero.
  double operator()(std::string_view name) const { return sample(name) - before_.at(std::string(name)); }

 private:
  std::map<std::string, double> before_;
};

// A clock in nanoseconds that moves only when told to. The value sits behind a shared pointer, so
// the function given to a limiter sees later advances and stays valid after the ManualClock is
// gone. It is atomic because several threads may read it at once.
struct ManualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::function<std::uint64_t()> fn() const {
    return [ns = ns] { return ns->load(); };
  }
  void advance(std::chrono::nanoseconds d) const { *ns += static_cast<std::uint64_t>(d.count()); }
};

// Makes all the attempts, even after a refusal, and returns how many were admitted.
int passes(BundleRateLimiter& limiter, std::string_view key, int attempts) {
  int n = 0;
  for (int i = 0; i < attempts; ++i) n += limiter.check(key).has_value() ? 1 : 0;
  return n;
}

// The default allowance is a burst of 100 and then one more for each 600 ms, so a drained key is
// full again after 60 s.
TEST(BundleRateLimiterTest, BurstThenOnePerPeriodThenWholeBurstAfterIdle) {
  ManualClock clock;
  BundleRateLimiter limiter(BundleRateLimiterOptions{.clock = clock.fn()});
  EXPECT_EQ(passes(limiter, "k", 100), 100);
  auto refused = limiter.check("k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Rate limit exceeded");
  clock.advance(std::chrono::milliseconds(599));
  // One millisecond short of the period. These five refusals must cost nothing, since one attempt
  // passes a millisecond later.
  EXPECT_EQ(passes(limiter, "k", 5), 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(passes(limiter, "k", 5), 1);
  // Another key is untouched by this one.
  EXPECT_EQ(passes(limiter, "other", 100), 100);
  clock.advance(std::chrono::seconds(61));
  // 61 s would be worth 101 periods, yet just 100 of 101 attempts pass: idle time does not save up
  // more than one burst.
  EXPECT_EQ(passes(limiter, "k", 101), 100);
}

// With max_keys at 1000, a flood of 20,000 different keys is admitted while the table stays within
// its bound. The bound must not be kept at the cost of recent, exhausted keys, which is what the
// last part checks.
TEST(BundleRateLimiterTest, TheTableStaysBoundedUnderAFloodOfKeys) {
  ManualClock clock;
  BundleRateLimiter limiter(BundleRateLimiterOptions{.max_keys = 1000, .clock = clock.fn()});
  for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(limiter.check("key-" + std::to_string(i) + "x").has_value());
  EXPECT_LE(limiter.key_count(), 1000u);
  // Keys idle long enough to have their burst back are the same as keys never seen.
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(limiter.check("fresh").has_value());
  // The check of "fresh" dropped the keys that had been idle for 61 s, which leaves itself as the
  // one entry.
  EXPECT_EQ(limiter.key_count(), 1u);
  // An exhausted key that is still recent is kept, so it cannot regain its burst early.
  EXPECT_EQ(passes(limiter, "busy", 101), 100);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check(std::to_string(i)).has_value());
  // The clock has not moved since "busy" was drained, so an admission here could only mean that
  // its entry was lost.
  EXPECT_FALSE(limiter.check("busy").has_value());
}

// Four threads make 400 attempts on one key with the clock standing still, so no refill can blur
// the result and exactly 100 must pass.
TEST(BundleRateLimiterTest, ConcurrentChecksNeverAdmitMoreThanTheBurst) {
  ManualClock clock;
  BundleRateLimiter limiter(BundleRateLimiterOptions{.clock = clock.fn()});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { admitted += passes(limiter, "shared", 100); });
  }
  // Joined before the count is read and before the limiter and counter that the threads use by
  // reference go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
}

// The key is the text before the first dash, which may be empty, or the whole text when there is
// none. Requesters whose names differ only after the dash thus share one allowance, while a hex
// checksum, having no dash, is a key of its own.
TEST(BundleRateLimiterTest, KeyIsTheRequesterUpToItsFirstDash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node-2", "node"}, {"-x", ""}, {"abc", "abc"}, {std::string(64, 'f'), std::string(64, 'f')}, {"a-b-c", "a"}};
  for (const auto& [requester, key] : cases) EXPECT_EQ(rate_limit_key(requester), key) << requester;
}

class BundleServiceTest : public BundleCacheFixture {
 protected:
  // Each call builds a service with its own unused limiter and read slots over the shared cache_,
  // so a test starts with the full allowance. The node id also becomes the peer_id label, and a
  // different one per test keeps their samples apart.
  std::shared_ptr<const BundleService> service(std::string node_id, std::size_t reads = 4) {
    return std::make_shared<const BundleService>(BundleService{
        std::move(node_id), cache_, std::make_shared<BundleRateLimiter>(BundleRateLimiterOptions{.clock = clock_.fn()}),
        ReadSlots::make(reads)});
  }
  ManualClock clock_;
};

TEST_F(BundleServiceTest, FetchServesCachedBundlesAndCountsEachOutcome) {
  const auto blob = make_blob("served bundle");
  store(blob);
  auto svc = service("serve-node");
  // The labels must be written exactly as they are exported, in the same order, because the text
  // is compared and not parsed.
  const SampleGains gained{R"(bundle_fetch_requests_total{result="success",peer_id="serve-node"})",
                           R"(bundle_fetch_bytes_total{direction="sent",peer_id="serve-node"})",
                           R"(bundle_fetch_duration_seconds_count{result="success",peer_id="serve-node"})",
                           R"(bundle_fetch_requests_total{result="not_found",peer_id="serve-node"})",
                           R"(bundle_fetch_duration_seconds_count{result="error",peer_id="serve-node"})",
                           R"(bundle_fetch_requests_total{result="error",peer_id="serve-node"})"};
  auto served = run(handle_bundle_fetch(svc, blob.checksum, blob.checksum));
  EXPECT_TRUE(served.found);
  EXPECT_EQ(served.data, *blob.data);
  EXPECT_EQ(served.message, blob.checksum);
  EXPECT_EQ(gained(R"(bundle_fetch_requests_total{result="success",peer_id="serve-node"})"), 1);
  EXPECT_EQ(gained(R"(bundle_fetch_bytes_total{direction="sent",peer_id="serve-node"})"), 13);
  EXPECT_EQ(gained(R"(bundle_fetch_duration_seconds_count{result="success",peer_id="serve-node"})"), 1);

  const auto absent = make_blob("absent");
  // This is a gauge, so it must come back to its earlier value once the fetch has ended, even when
  // nothing was found.
  const double active = sample("bundle_active_fetches");
  auto missing = run(handle_bundle_fetch(svc, absent.checksum, absent.checksum));
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.data.empty());
  EXPECT_EQ(missing.message, absent.checksum);
  EXPECT_EQ(gained(R"(bundle_fetch_requests_total{result="not_found",peer_id="serve-node"})"), 1);
  // Durations know just success and error, so a bundle that is not found has its own result in the
  // request counter but is timed as an error.
  EXPECT_EQ(gained(R"(bundle_fetch_duration_seconds_count{result="error",peer_id="serve-node"})"), 1);
  EXPECT_EQ(sample("bundle_active_fetches"), active);

  // A malformed checksum gives the peer the same kind of reply as an absent bundle. The difference
  // shows on the serving side, where it is counted as error and not as not_found.
  auto malformed = run(handle_bundle_fetch(svc, "../x", "../x"));
  EXPECT_FALSE(malformed.found);
  EXPECT_EQ(malformed.message, "../x");
  EXPECT_EQ(gained(R"(bundle_fetch_requests_total{result="error",peer_id="serve-node"})"), 1);
}

// A bundle of exactly kMaxServedBundleBytes is served and one byte more is refused. The file names
// are well-formed checksums but not the digests of the contents, which works because a fetch does
// not compare them.
TEST_F(BundleServiceTest, FetchServesUpToTheSizeLimitExactly) {
  const std::string at_limit(64, '1');
  const std::string over_limit(64, '2');
  // The comma expression creates the empty file first, since resize_file needs an existing one,
  // and then yields its path.
  for (const auto& [name, size] : {std::pair{at_limit, kMaxServedBundleBytes}, {over_limit, kMaxServedBundleBytes + 1}}) {
    // Sparse files: the size is what matters.
    fs::resize_file((write_text(dir_ / (name + ".kyrz"), ""), dir_ / (name + ".kyrz")), size);
  }
  auto svc = service("size-node");
  const SampleGains gained{R"(bundle_fetch_requests_total{result="error",peer_id="size-node"})"};
  core::log::ScopedLogCapture logs;
  auto served = run(handle_bundle_fetch(svc, at_limit, at_limit));
  EXPECT_TRUE(served.found);
  EXPECT_EQ(served.data.size(), kMaxServedBundleBytes);
  auto refused = run(handle_bundle_fetch(svc, over_limit, over_limit));
  EXPECT_FALSE(refused.found);
  // The peer only learns that nothing was found, so the log event with both sizes is what explains
  // the refusal to an operator.
  auto event = logs.sink().find("Bundle exceeds size limit");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->field("max_size")->as_uint(), kMaxServedBundleBytes);
  EXPECT_EQ(event->field("size")->as_uint(), kMaxServedBundleBytes + 1);
  EXPECT_EQ(gained(R"(bundle_fetch_requests_total{result="error",peer_id="size-node"})"), 1);
}

// 60 has checks and 40 fetches use up one burst of 100, since both handlers ask the same limiter
// with the same key. A refusal looks like an absent bundle to the requester: false from has, found
// unset in a fetch.
TEST_F(BundleServiceTest, HasAndFetchShareOneAllowancePerChecksum) {
  const auto blob = make_blob("limited");
  store(blob);
  auto svc = service("limit-node");
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(run(handle_bundle_has(svc, blob.checksum, blob.checksum)));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(run(handle_bundle_fetch(svc, blob.checksum, blob.checksum)).found);
  // The requests that passed each left an access in the row, 60 + 40.
  EXPECT_EQ(row(blob.checksum)->access_count, 100);
  const double success = sample(R"(bundle_fetch_requests_total{result="success",peer_id="limit-node"})");
  const double active = sample("bundle_active_fetches");
  core::log::ScopedLogCapture logs;
  EXPECT_FALSE(run(handle_bundle_has(svc, blob.checksum, blob.checksum)));
  auto refused = run(handle_bundle_fetch(svc, blob.checksum, blob.checksum));
  EXPECT_FALSE(refused.found);
  EXPECT_EQ(refused.message, blob.checksum);
  EXPECT_EQ(logs.sink().count("Rate limit exceeded for bundle has check"), 1u);
  EXPECT_EQ(logs.sink().count("Rate limit exceeded for bundle fetch"), 1u);
  EXPECT_EQ(sample(R"(bundle_fetch_requests_total{result="success",peer_id="limit-node"})"), success);
  EXPECT_EQ(sample("bundle_active_fetches"), active);
}

TEST_F(BundleServiceTest, ReRegistrationReplacesBothHandlersWithAFreshLimiter) {
  const auto blob = make_blob("registered");
  store(blob);
  FakeMeshTransport transport;
  // Before registration the transport has no handler to ask and answers as if the bundle were
  // absent.
  EXPECT_FALSE(run(transport.answer_bundle_has(blob.checksum)));
  EXPECT_FALSE(run(transport.answer_bundle_fetch(blob.checksum)).found);
  // A frozen clock: a loaded machine's slow loop must not earn the limiter a refill.
  const BundleServiceOptions options{.limiter = {.clock = clock_.fn()}};
  register_bundle_rpc_handlers(transport, cache_, "reg-node", options);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(run(transport.answer_bundle_has(blob.checksum)));
  EXPECT_FALSE(run(transport.answer_bundle_fetch(blob.checksum)).found);
  // Holding this copy keeps the first handler and its limiter alive after the second registration
  // has replaced it in the transport.
  const auto old_handler = transport.bundle_has_handler();
  register_bundle_rpc_handlers(transport, cache_, "reg-node", options);
  EXPECT_NE(transport.bundle_has_handler(), old_handler);
  // The clock has not moved, so this success can come only from a new limiter and not from a
  // refill.
  EXPECT_TRUE(run(transport.answer_bundle_fetch(blob.checksum)).found);
  // A request holding the old handler finishes with it (and its spent limiter).
  EXPECT_FALSE(run((*old_handler)(blob.checksum, blob.checksum)));
}

TEST_F(BundleServiceTest, ReadSlotsLetOnlySoManyHoldersAtOnce) {
  auto slots = ReadSlots::make(2);
  auto second_done = std::make_shared<std::atomic<bool>>(false);
  // The state comes in as parameters and not as captures: a coroutine copies its parameters into
  // its own frame, whereas captures live in the lambda object, which may be gone when the
  // coroutine resumes.
  auto scenario = [](std::shared_ptr<ReadSlots> s, std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<bool> {
    // Wrapped in an optional so that this slot can be given back in the middle of the scenario.
    // The other one, b, is held to the end, so the waiter can only get the slot that a frees.
    auto a = std::make_optional(co_await s->acquire());
    auto b = co_await s->acquire();
    auto waiter = [](std::shared_ptr<ReadSlots> s2, std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
      auto p = co_await s2->acquire();
      d->store(true);
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, waiter(s, done), boost::asio::detached);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // After 50 ms with both slots taken, the waiter must still be waiting.
    const bool waited = !done->load();
    a.reset();
    // Polls for up to 100 times 10 ms, about a second, so a slow machine has time to resume the
    // waiter while a quick one goes on at once.
    for (int i = 0; i < 100 && !done->load(); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return waited && done->load();
  };
  EXPECT_TRUE(run(scenario(slots, second_done)));
}

class BundleClientTest : public BundleCacheFixture {
 protected:
  // Each call makes a new client over the shared transport_ and cache_. The defaults, 30 s and
  // 104,857,600 bytes (100 MiB), are far from what the tests using them need, so neither limit
  // plays a part there.
  std::shared_ptr<BundleClient> client(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                       std::uint64_t max_bytes = 104'857'600) {
    return BundleClient::create("client-node", transport_, cache_,
                                BundleClientOptions{.request_timeout = limit, .max_bundle_bytes = max_bytes});
  }
  std::shared_ptr<FakeMeshTransport> transport_ = std::make_shared<FakeMeshTransport>();
};

TEST_F(BundleClientTest, ACachedBundleIsAHitWithoutRequests) {
  const auto blob = make_blob("cached");
  store(blob);
  const double hits = sample(R"(bundle_cache_hits_total{node_id="client-node"})");
  auto path = run(client()->fetch_bundle_from_peers(blob.checksum));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ / (blob.checksum + ".kyrz"));
  // With no peer added, a client that looked beyond its cache would have failed, and this also
  // shows that nothing was sent.
  EXPECT_TRUE(transport_->sent().empty());
  EXPECT_EQ(sample(R"(bundle_cache_hits_total{node_id="client-node"})"), hits + 1);
}

TEST_F(BundleClientTest, NoPeersAndMalformedChecksums) {
  const auto blob = make_blob("nowhere");
  const double misses = sample(R"(bundle_cache_misses_total{node_id="client-node"})");
  auto none = run(client()->fetch_bundle_from_peers(blob.checksum));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "No peers available");
  // The miss is counted when the cache has no such bundle, before it is known whether there are
  // peers to ask.
  EXPECT_EQ(sample(R"(bundle_cache_misses_total{node_id="client-node"})"), misses + 1);

  // A willing peer is present now, so the refusal comes from the checksum alone. It is neither a
  // hit nor a miss, and no request goes out.
  transport_->add_peer("p", answer_bytes(*blob.data));
  auto bad = run(client()->fetch_bundle_from_peers(std::string(64, 'A')));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), BundleRpcError::Kind::Cache);
  EXPECT_EQ(sample(R"(bundle_cache_misses_total{node_id="client-node"})"), misses + 1);
  EXPECT_TRUE(transport_->sent().empty());
}

// One failing peer of each kind alone: its error is the result.
TEST_F(BundleClientTest, EachKindOfPeerFailure) {
  const auto blob = make_blob("wanted bundle");
  struct Case {
    const char* name;
    PeerAnswer answer;
    std::string error;
  };
  // The size limit below is 32 bytes. The 64-byte answer goes over it and is refused for its size,
  // while the wrong bytes fit and get as far as the digest check. Empty data stands for a bundle
  // that the peer does not have.
  const std::vector<Case> cases = {
      {"empty data", answer_bytes({}), "RPC error: Bundle not found on peer"},
      {"error reply", answer_with(core::mesh::RemoteError{"peer broke"}), "RPC error: peer broke"},
      {"other kind", answer_with(core::mesh::BundleHasResult{"id", true}), "RPC error: Unexpected response type"},
      {"transport error", answer_transport_error(), "Transport error: Connection failed: refused"},
      {"wrong bytes", answer_bytes(*make_blob("other").data),
       "Checksum mismatch: expected " + blob.checksum + ", got " + make_blob("other").checksum},
      {"too many bytes", answer_bytes(std::vector<std::uint8_t>(64, 1)), "Transport error: Message too large: 64 bytes"},
      {"silence", answer_silence(), "Transport error: Timeout occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeMeshTransport>();
    transport->add_peer("peer", c.answer);
    auto fetcher = BundleClient::create("client-node", transport, cache_,
                                        {.request_timeout = std::chrono::milliseconds(100), .max_bundle_bytes = 32});
    auto result = run(fetcher->fetch_bundle_from_peers(blob.checksum));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
    // One request per peer: a failure, even a timeout, is not tried again with the same peer.
    EXPECT_EQ(transport->sent().size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / (blob.checksum + ".kyrz")));
  }
}

TEST_F(BundleClientTest, BadPeersAreSkippedInAnyOrderAndTheGoodBytesStored) {
  const auto blob = make_blob("the right bundle");
  // Several rounds, so that the shuffle puts the good peer at every position.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Without this, the second round would be answered from the cache and no peer would be asked.
    ASSERT_TRUE(run(cache_->remove(blob.checksum)).has_value());
    auto transport = std::make_shared<FakeMeshTransport>();
    transport->add_peer("bad", answer_bytes(*make_blob("wrong bundle").data));
    transport->add_peer("missing", answer_bytes({}));
    transport->add_peer("silent", answer_silence());
    transport->add_peer("good", answer_bytes(*blob.data));
    // The short timeout bounds what the silent peer can cost, 50 ms in each round that reaches it
    // before the good one.
    auto fetcher = BundleClient::create("client-node", transport, cache_, {.request_timeout = std::chrono::milliseconds(50)});
    auto path = run(fetcher->fetch_bundle_from_peers(blob.checksum));
    ASSERT_TRUE(path.has_value()) << path.error().to_string();
    EXPECT_EQ(core::read_file<std::string>(*path).value(), "the right bundle");
    const auto sent = transport->sent();
    ASSERT_FALSE(sent.empty());
    // The client stops at the first good answer, so the good peer must be the last one asked,
    // wherever the shuffle put it.
    EXPECT_EQ(sent.back().peer, "good");
    std::set<std::string> asked;
    std::set<std::string> ids;
    for (const auto& s : sent) {
      asked.insert(s.peer);
      ids.insert(s.request_id);
      EXPECT_EQ(s.checksum, blob.checksum);
      // 36 characters is the length of a UUID in text form: 32 hex digits and 4 dashes.
      EXPECT_EQ(s.request_id.size(), 36u);
    }
    EXPECT_EQ(asked.size(), sent.size());  // each peer at most once
    EXPECT_EQ(ids.size(), sent.size());    // a fresh id per request
  }
}

TEST_F(BundleClientTest, EveryPeerMissingWarnsOncePerAttempt) {
  const auto blob = make_blob("absent everywhere");
  for (const char* p : {"a", "b", "c"}) transport_->add_peer(p, answer_bytes({}));
  core::log::ScopedLogCapture logs;
  auto result = run(client()->fetch_bundle_from_peers(blob.checksum));
  ASSERT_FALSE(result.has_value());
  // When all peers fail, the caller gets a peer's error and not "No peers available". All three
  // fail alike here, so the shuffled order does not affect the text.
  EXPECT_EQ(result.error().to_string(), "RPC error: Bundle not found on peer");
  std::vector<std::uint64_t> attempts;
  for (const auto& e : logs.sink().events()) {
    // Attempts are numbered from 1, and the last peer gets its warning too although there is no
    // next one to try.
    if (e.message == "Failed to fetch from peer, trying next") attempts.push_back(*e.field("attempt")->as_uint());
  }
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2, 3}));
}

// Two nodes: the client's peer answers through the real handlers on its own cache.
TEST_F(BundleClientTest, FetchesThroughAPeersBundleService) {
  // A second cache in its own directory, so the bundle can reach the client's cache only by way of
  // the transport.
  auto other_dir = tmp_->path() / "other_cache";
  auto other = run(BundleCache::create(runtime_.blocking_pool(), other_dir));
  ASSERT_TRUE(other.has_value());
  const auto blob = make_blob("shared over the mesh");
  ASSERT_TRUE(run((*other)->store(blob.checksum, blob.data)).has_value());
  auto peer_transport = std::make_shared<FakeMeshTransport>();
  register_bundle_rpc_handlers(*peer_transport, *other, "peer-node");
  // Requests to this peer are answered by the handlers registered on peer_transport, so limiter,
  // cache lookup and reply are the real ones.
  transport_->add_peer("peer-node", answer_from(peer_transport));
  const SampleGains gained{R"(bundle_fetch_bytes_total{direction="received",peer_id="client-node"})",
                           R"(bundle_fetch_bytes_total{direction="sent",peer_id="peer-node"})"};
  auto path = run(client()->fetch_bundle_from_peers(blob.checksum));
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(*path, dir_ / (blob.checksum + ".kyrz"));
  // In both samples peer_id names the node that does the counting: the client for bytes received,
  // the serving node for bytes sent. The two must agree on the size of the bundle.
  EXPECT_EQ(gained(R"(bundle_fetch_bytes_total{direction="received",peer_id="client-node"})"),
            static_cast<double>(blob.data->size()));
  EXPECT_EQ(gained(R"(bundle_fetch_bytes_total{direction="sent",peer_id="peer-node"})"),
            static_cast<double>(blob.data->size()));

  // Skipping leaves the test here, after the fetch has been checked, so without the tool just the
  // check of the metrics text is left out.
  if (!test::promtool_installed()) GTEST_SKIP() << "promtool is not installed";
  // The registry belongs to the process, so the text also holds the samples left by tests that ran
  // earlier in it.
  auto checked = test::promtool_check_metrics(core::metrics::default_registry().encode());
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace
}  // namespace kyr::host::cache_test
