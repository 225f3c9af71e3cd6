/*
 * Tests the wrapper that gives one module its own limits on a key-value store. A write passes up
 * to three gates in order: key and value size, then the write limiter, then the inner store, where
 * a quota on keys and bytes may still refuse it; reads skip the limiter. The tests of the first
 * two gates put a counting store inside and move the limiter's time by hand, so calls and tokens
 * can be counted exactly. The quota tests use the in-memory store, once behind the factory and
 * once directly, with four threads writing to it.
 */
#include "core/services/scoped_kv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/log/log_capture.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "support/manual_io.hpp"

namespace kyr::core::services {
namespace {

using core::testing::bytes;
using namespace std::chrono_literals;

const ModuleId kModule{"billing", "1.0.0", "a1"};

// Remembers every call that reached it; keeps the interface's watch defaults.
class CountingStore final : public KvStore {
 public:
  boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view) override {
    ++calls;
    co_return std::optional<KvValue>{};
  }
  boost::asio::awaitable<Result<void>> set(std::string_view, KvValue) override {
    ++calls;
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view) override {
    ++calls;
    // The one operation that fails here, with a text of its own, so a test can tell an inner error
    // from one raised by the wrapper.
    co_return std::unexpected(CoreError::runtime("inner refused"));
  }
  boost::asio::awaitable<Result<bool>> exists(std::string_view) override {
    ++calls;
    co_return true;
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::optional<std::string_view>) override {
    ++calls;
    co_return std::vector<std::string>{"x"};
  }
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view, std::optional<KvValue>, KvValue) override {
    ++calls;
    co_return true;
  }
  boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view, std::span<const std::uint8_t>,
                                                    std::uint64_t) override {
    ++calls;
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<std::vector<KvPair>>> scan(std::string_view) override {
    ++calls;
    co_return std::vector<KvPair>{};
  }
  boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<KvBatchOp> ops) override {
    ++calls;
    batches.push_back(ops.size());
    co_return ops.size();
  }
  // A coroutine body starts only when it is awaited or spawned, so this counts work that ran, not
  // awaitables that were merely created.
  int calls = 0;
  std::vector<std::size_t> batches;
};

class ScopedKvTest : public core::testing::ManualIo {
 public:
  // A limiter whose time moves only when the test says so.
  std::shared_ptr<ScopedKv> scoped(std::uint64_t rate, std::shared_ptr<KvStore> inner = nullptr) {
    if (!inner) inner = inner_;
    // The clock lambda holds the fixture's address, so the wrapper must not be used after the
    // fixture ends.
    return std::make_shared<ScopedKv>(kModule, std::move(inner), rate, [this] { return now_ns_.load(); });
  }

  std::shared_ptr<CountingStore> inner_ = std::make_shared<CountingStore>();
  std::atomic<std::uint64_t> now_ns_{1'000'000'000'000};
};

// Gives "ok" for success whatever the value: a false or an empty result is "ok" too.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST_F(ScopedKvTest, SizeLimitsComeBeforeTheRateAndTakeNoToken) {
  // The limits are inclusive: 1024 and 1048576 (1024 * 1024) bytes pass, and one byte more is
  // refused.
  const std::string key_at_limit(1024, 'k');
  const std::string key_over(1025, 'k');
  const KvValue value_at_limit(1048576, 1);
  const KvValue value_over(1048577, 1);
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<Result<bool>>(KvStore&)> call;
    std::string expected;  // "ok" or the error's display text
  };
  // Each call is wrapped to give Result<bool>, whatever the operation returns.
  auto as_bool = [](auto work) -> boost::asio::awaitable<Result<bool>> {
    auto r = co_await std::move(work);
    if (!r) co_return std::unexpected(r.error());
    co_return true;
  };
  const std::string key_error = "Input validation failed for 'key': exceeds maximum size (1025 > 1024 bytes)";
  const std::string value_error =
      "Input validation failed for 'value': exceeds maximum size (1048577 > 1048576 bytes)";
  // The lambdas capture by reference and the operations borrow their keys, so the strings above
  // must outlive each drive. Only the new value of a compare_and_swap is measured; the expected
  // one is there to be compared, not written.
  const Case cases[] = {
      {"set at the limits", [&](KvStore& s) { return as_bool(s.set(key_at_limit, value_at_limit)); }, "ok"},
      {"set, key over", [&](KvStore& s) { return as_bool(s.set(key_over, bytes("v"))); }, key_error},
      {"set, value over", [&](KvStore& s) { return as_bool(s.set("k", value_over)); }, value_error},
      {"set, both over: the key is reported", [&](KvStore& s) { return as_bool(s.set(key_over, value_over)); },
       key_error},
      {"set_with_ttl, value over", [&](KvStore& s) { return as_bool(s.set_with_ttl("k", value_over, 5)); },
       value_error},
      {"compare_and_swap, large expected passes",
       [&](KvStore& s) { return as_bool(s.compare_and_swap("k", value_over, bytes("v"))); }, "ok"},
      {"compare_and_swap, new value over",
       [&](KvStore& s) { return as_bool(s.compare_and_swap("k", std::nullopt, value_over)); }, value_error},
      {"batch, third operation over",
       [&](KvStore& s) {
         return as_bool(s.batch_write({{"a", bytes("1")}, {"b", std::nullopt}, {"c", value_over}}));
       },
       value_error},
      {"batch, oversized key of a delete",
       [&](KvStore& s) { return as_bool(s.batch_write({{key_over, std::nullopt}})); }, key_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner_ = std::make_shared<CountingStore>();
    auto store = scoped(1);
    const auto tokens = store->write_limiter()->stored_micro_tokens();
    EXPECT_EQ(error_text(drive(c.call(*store))), c.expected);
    const bool passed = c.expected == "ok";
    EXPECT_EQ(inner_->calls, passed ? 1 : 0);
    // A token is 1'000'000 micro-tokens. Time stands still here, so no refill blurs the
    // difference: a passed write costs exactly one token and a size refusal none.
    EXPECT_EQ(store->write_limiter()->stored_micro_tokens(), passed ? tokens - 1'000'000 : tokens);
  }
}

TEST_F(ScopedKvTest, DeleteIsNotSizeCheckedAndTheInnerErrorComesBackUnchanged) {
  auto store = scoped(1);
  // 5000 bytes is past the 1024 a set allows, yet the delete reaches the inner store, whose error
  // shows it.
  EXPECT_EQ(error_text(drive(store->delete_key(std::string(5000, 'k')))), "Runtime error: inner refused");
  EXPECT_EQ(inner_->calls, 1);
  // The token went with the failed write.
  EXPECT_EQ(error_text(drive(store->delete_key("k"))), "Resource exhaustion: kv_write limit exceeded (1 ops/sec)");
}

TEST_F(ScopedKvTest, ZeroRateRefusesEveryWriteAndServesEveryRead) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  auto store = scoped(0);
  const std::string refused = "Resource exhaustion: kv_write limit exceeded (0 ops/sec)";
  const KvValue v = bytes("v");
  EXPECT_EQ(error_text(drive(store->set("k", v))), refused);
  EXPECT_EQ(error_text(drive(store->delete_key("k"))), refused);
  EXPECT_EQ(error_text(drive(store->compare_and_swap("k", std::nullopt, v))), refused);
  EXPECT_EQ(error_text(drive(store->set_with_ttl("k", v, 1))), refused);
  EXPECT_EQ(error_text(drive(store->batch_write({{"k", v}}))), refused);
  EXPECT_EQ(inner_->calls, 0);

  const auto warnings = capture.sink().events();
  std::vector<std::string> operations;
  for (const auto& e : warnings) {
    // The sink may hold other lines; only the limiter's warnings count. They must name the
    // operations in call order, one for each refused write.
    if (e.message != "KV write rate limit exceeded") continue;
    EXPECT_EQ(e.target, "kyr_core::services::scoped_kv");
    EXPECT_EQ(e.field("module")->text(), "billing@1.0.0/a1");
    operations.emplace_back(e.field("operation")->text());
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"set", "delete", "compare_and_swap", "set_with_ttl", "batch_write"}));

  EXPECT_TRUE(drive(store->get("k")));
  EXPECT_TRUE(drive(store->exists("k")));
  EXPECT_EQ(*drive(store->list_keys(std::nullopt)), std::vector<std::string>{"x"});
  EXPECT_TRUE(drive(store->scan("")));
  EXPECT_EQ(inner_->calls, 4);
  // The inner store keeps the interface's defaults: they come through unchanged.
  EXPECT_EQ(error_text(drive(store->watch("p"))), "Runtime error: watch not supported by this KvStore implementation");
  EXPECT_EQ(error_text(drive(store->watch_module("m", "p"))),
            "Runtime error: watch_module not supported by this KvStore implementation");
}

TEST_F(ScopedKvTest, ABurstOfTheRateThenOneTokenPerInterval) {
  auto store = scoped(4);
  const KvValue v = bytes("v");
  // The bucket starts full at the rate, 4 tokens, and time stands still, so the fifth set finds it
  // empty.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(drive(store->set("k", v))) << i;
  EXPECT_FALSE(drive(store->set("k", v)));
  now_ns_ += 250'000'000;  // 1/4 s
  EXPECT_TRUE(drive(store->set("k", v)));
  EXPECT_FALSE(drive(store->set("k", v)));

  // A batch pays one token per operation, all or none: one past the bucket is refused
  // whole and takes nothing; the bucket's worth passes.
  now_ns_ += 1'000'000'000;
  const std::string refused = "Resource exhaustion: kv_write limit exceeded (4 ops/sec)";
  // The second just added refilled the bucket to 4. Five operations need 5 tokens and fail; the
  // batch of four then passes only because that refusal took none, and it leaves nothing for the
  // set after it.
  const std::vector<KvBatchOp> five = {{"a", v}, {"b", v}, {"c", std::nullopt}, {"d", v}, {"e", v}};
  EXPECT_EQ(error_text(drive(store->batch_write(five))), refused);
  EXPECT_EQ(error_text(drive(store->batch_write({five.begin(), five.begin() + 4}))), "ok");
  EXPECT_EQ(error_text(drive(store->set("k", v))), refused);
  EXPECT_EQ(inner_->batches, std::vector<std::size_t>{4});
  // An empty batch still pays one.
  now_ns_ += 250'000'000;
  EXPECT_EQ(error_text(drive(store->batch_write({}))), "ok");
  EXPECT_EQ(error_text(drive(store->batch_write({}))), refused);
}

// The factory's stores are bounded in keys and bytes (keys plus values); a refusal names
// the setting, changes nothing, and room comes back with deletes.
TEST_F(ScopedKvTest, TheFactorysStoresRefuseWritesPastTheKeyAndByteQuota) {
  // The write rate is far above the number of writes in this test, so every refusal comes from the
  // quota.
  ScopedKvFactory factory(KvLimits{.write_rate = 1000, .max_keys = 3, .max_bytes = 20}, clock_);
  auto store = factory.create(kModule);
  const std::string keys_refused = "Runtime error: KV quota exceeded: max_kv_keys_per_module is 3 keys";
  // `used` is the count before the write, and `wanted` is only the growth, not the size of the new
  // value.
  const auto bytes_refused = [](std::uint64_t used, std::uint64_t wanted) {
    return fmt::format(
        "Runtime error: KV quota exceeded: max_kv_bytes_per_module is 20 bytes ({} in use, the write needs {} more)",
        used, wanted);
  };
  ASSERT_TRUE(drive(store->set("a", bytes("1234"))));  // 5 bytes
  ASSERT_TRUE(drive(store->set("b", bytes("1234"))));  // 10
  // A batch keeps what it wrote before the refused operation.
  EXPECT_EQ(error_text(drive(store->batch_write({{"c", bytes("1")}, {"d", bytes("1")}}))), keys_refused);
  // Unlike the rate check, the quota is applied operation by operation: 'c' is in as the third
  // key, with 12 bytes now in use, and only 'd' is refused.
  EXPECT_TRUE(*drive(store->exists("c")));
  EXPECT_FALSE(*drive(store->exists("d")));
  EXPECT_EQ(error_text(drive(store->set_with_ttl("e", bytes("1"), 60))), keys_refused);
  EXPECT_EQ(error_text(drive(store->compare_and_swap("e", std::nullopt, bytes("1")))), keys_refused);
  // Rewriting a key needs no key, only the bytes it grows by: 12 in use, 9 more is 21.
  EXPECT_EQ(error_text(drive(store->set("a", bytes("1234567890123")))), bytes_refused(12, 9));
  EXPECT_EQ(*drive(store->get("a")), bytes("1234"));
  EXPECT_EQ(error_text(drive(store->compare_and_swap("a", bytes("1234"), bytes("1234567890123")))),
            bytes_refused(12, 9));
  // The value grows from 4 to 12 bytes: 12 + 8 = 20, and the limit itself is allowed.
  EXPECT_EQ(error_text(drive(store->set("a", bytes("123456789012")))), "ok");  // exactly 20
  // Shrinking and deleting give room back.
  ASSERT_TRUE(drive(store->set("a", bytes(""))));
  // Leaves 'a' (1 byte) and 'c' (2 bytes): 3 in use, so 'd' with its 9 bytes brings the total to
  // 12.
  ASSERT_TRUE(drive(store->delete_key("b")));
  EXPECT_EQ(error_text(drive(store->batch_write({{"d", bytes("12345678")}}))), "ok");
  auto* inner = dynamic_cast<InMemoryKvStore*>(store->inner().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->key_count(), 3U);
  EXPECT_EQ(inner->byte_count(), 1U + 2U + 9U);
  // An expired key gives its room back too.
  ASSERT_TRUE(drive(store->delete_key("d")));
  // 't' takes the third key slot after 'a' and 'c', so 'f' is refused until the one-second
  // lifetime runs out.
  ASSERT_TRUE(drive(store->set_with_ttl("t", bytes("1"), 1)));
  EXPECT_EQ(error_text(drive(store->set("f", bytes("1")))), keys_refused);
  advance(1s);
  EXPECT_EQ(inner->key_count(), 2U);
  EXPECT_EQ(error_text(drive(store->set("f", bytes("1")))), "ok");
}

// Many writers at once cannot together pass the quota.
TEST(InMemoryKvQuotaTest, ConcurrentWritersStayWithinTheQuota) {
  InMemoryKvOptions options;
  // Keys are at most 5 bytes ("3-199") and values 1, so 100 entries need at most 600 bytes: only
  // the key limit can refuse here.
  options.quota = KvQuota{.max_keys = 100, .max_bytes = 1000};
  auto store = InMemoryKvStore::create(steady_clock(), std::move(options));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is shared
    // by reference and lasts until the joins.
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      for (int i = 0; i < 200; ++i) {
        const std::string key = fmt::format("{}-{}", t, i);  // borrowed until the write ends
        auto done = boost::asio::co_spawn(io, store->set(key, bytes("v")), boost::asio::use_future);
        // run() leaves the context stopped once its work is done. Without restart() the next run()
        // would return at once, the write would not happen and get() would block.
        io.restart();
        io.run();
        if (!done.get()) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->key_count(), 100U);
  // 4 threads times 200 distinct keys are 800 writes, of which 100 fit.
  EXPECT_EQ(refused.load(), 700);
}

}  // namespace
}  // namespace kyr::core::services
