/*
 * Checks the services that stand in for capabilities a module has not declared. run() takes a call
 * to its result, and expect_refused compares the error with noop_refusal_text, so the service
 * tests rely on the first test, which pins the texts themselves. Watching, blob streaming and
 * replication are answered by the interfaces' own defaults instead, with Runtime errors. Looking
 * up or listing assets gives an empty answer and no error.
 */
#include "core/services/noop_services.hpp"

#include <gtest/gtest.h>

#include "core/services/noop_refusal.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::services {
namespace {

class NoopServicesTest : public testing::RuntimeFixture {
 protected:
  // Every refusal is CapabilityNotDeclared carrying the service's text.
  template <class R>
  void expect_refused(const R& result, NoopService service, std::string_view what) {
    // The assert must come first, as error() may be read only when the result holds no value. It
    // leaves just this helper, so the test goes on to the remaining calls, and `what` tells which
    // one failed.
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::CapabilityNotDeclared) << what;
    EXPECT_EQ(result.error().text(), noop_refusal_text(service)) << what;
  }
};

TEST_F(NoopServicesTest, RefusalTextsNameTheCapabilityAndTheManifestLines) {
  // Only the outer lines are spelled out; the byte and line counts hold the middle ones in place.
  // For MessageBus the known parts take 47 + 1 + 14 + 1 and 24 bytes, which leaves 22 of the 109:
  // one line of 21 and its newline.
  struct Case {
    NoopService service;
    std::size_t bytes;
    std::size_t lines;
    std::string_view first_line;
    std::string_view last_line;
  };
  const Case cases[] = {
      {NoopService::KvStore, 222, 5, "kv_store. Add to [capabilities] in kyr.tarn:",
       "# Namespace aliases also accepted: kv.persistent, kv.read, kv.write"},
      {NoopService::LocalStore, 160, 4, "local_store. Add to [capabilities] in kyr.tarn:",
       "# Or for granular access: local_store.read = true / local_store.write = true"},
      {NoopService::BlobStore, 156, 4, "blob_store. Add to [capabilities] in kyr.tarn:",
       "# Or for granular access: blob_store.read = true / blob_store.write = true"},
      {NoopService::EventBus, 168, 5, "event_bus. Add to [capabilities] in kyr.tarn:",
       "# Aliases also accepted: events.publish, events.subscribe"},
      {NoopService::MessageBus, 109, 4, "message_bus. Add to [capabilities] in kyr.tarn:", "messaging.request = true"},
      {NoopService::Assets, 122, 4, "assets. Add to [capabilities] in kyr.tarn:",
       "# Or for granular access: assets.read = true"},
  };
  for (const auto& c : cases) {
    const auto text = noop_refusal_text(c.service);
    EXPECT_EQ(text.size(), c.bytes) << text;
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.lines) << text;
    EXPECT_TRUE(text.starts_with(std::string(c.first_line) + "\n[capabilities]\n")) << text;
    EXPECT_TRUE(text.ends_with(std::string("\n") + std::string(c.last_line))) << text;
    const auto error = noop_refusal(c.service);
    EXPECT_EQ(error.kind(), CoreError::Kind::CapabilityNotDeclared);
    // to_string() puts the kind in front of the text; text(), as used in expect_refused, comes
    // without it.
    EXPECT_EQ(error.to_string(), "Capability not declared: " + std::string(text));
  }
  // Spelled out whole, since the table would not notice a change in a middle line that keeps its
  // length.
  EXPECT_EQ(noop_refusal_text(NoopService::KvStore),
            "kv_store. Add to [capabilities] in kyr.tarn:\n[capabilities]\nstorage.persistent = true\n"
            "# Or for granular access: storage.read = true / storage.write = true\n"
            "# Namespace aliases also accepted: kv.persistent, kv.read, kv.write");
}

// The display text of a watch's failure ("ok" when it succeeds).
boost::asio::awaitable<std::string> watch_error(KvStore& store, bool module) {
  // Both calls end up as a string, so one kind of check serves them. The store is held by
  // reference across the awaits and must live until the coroutine ends.
  if (module) {
    auto stream = co_await store.watch_module("echo", "k");
    co_return stream ? std::string("ok") : stream.error().to_string();
  }
  auto stream = co_await store.watch("k");
  co_return stream ? std::string("ok") : stream.error().to_string();
}

TEST_F(NoopServicesTest, KvStoreRefusesAllButWatching) {
  NoopKvStore store;
  const auto kv = NoopService::KvStore;
  // set_with_ttl borrows its value as a span where set takes it over, so this array must last
  // until run() returns.
  const std::uint8_t bytes[] = {1, 2};
  expect_refused(run(store.get("k")), kv, "get");
  expect_refused(run(store.set("k", {1})), kv, "set");
  expect_refused(run(store.delete_key("k")), kv, "delete");
  expect_refused(run(store.exists("k")), kv, "exists");
  expect_refused(run(store.list_keys(std::nullopt)), kv, "list_keys");
  expect_refused(run(store.compare_and_swap("k", std::nullopt, {1})), kv, "compare_and_swap");
  expect_refused(run(store.set_with_ttl("k", bytes, 5)), kv, "set_with_ttl");
  expect_refused(run(store.scan("")), kv, "scan");
  // A batch entry with a value is a set and one with nullopt a delete; the mix gets a single
  // refusal.
  expect_refused(run(store.batch_write({{"k", KvValue{1}}, {"j", std::nullopt}})), kv, "batch_write");
  // Watching is not a capability matter: the interface's defaults answer.
  EXPECT_EQ(run(watch_error(store, false)), "Runtime error: watch not supported by this KvStore implementation");
  EXPECT_EQ(run(watch_error(store, true)), "Runtime error: watch_module not supported by this KvStore implementation");
}

TEST_F(NoopServicesTest, LocalStoreRefusesAllNine) {
  NoopLocalStore store;
  const std::vector<LocalEntry> entries = {{"k", {1}}};
  const std::vector<std::string> keys = {"k"};
  const auto local = NoopService::LocalStore;
  expect_refused(run(store.get("k")), local, "get");
  expect_refused(run(store.set("k", {1, 2})), local, "set");
  expect_refused(run(store.delete_key("k")), local, "delete");
  expect_refused(run(store.exists("k")), local, "exists");
  expect_refused(run(store.list_keys("")), local, "list_keys");
  expect_refused(run(store.scan("")), local, "scan");
  expect_refused(run(store.put_batch(entries)), local, "put_batch");
  expect_refused(run(store.delete_batch(keys)), local, "delete_batch");
  expect_refused(run(store.clear()), local, "clear");
}

TEST_F(NoopServicesTest, BlobStoreRefusesAndKeepsTheDefaults) {
  NoopBlobStore store;
  auto data = std::make_shared<const std::vector<std::uint8_t>>(3, 7);
  // Watches the blob without owning it, so expired() at the end turns true only if no copy of the
  // shared pointer is left.
  std::weak_ptr<const std::vector<std::uint8_t>> watched = data;
  const auto blob = NoopService::BlobStore;
  expect_refused(run(store.put("k", data)), blob, "put");
  expect_refused(run(store.get("k")), blob, "get");
  expect_refused(run(store.delete_key("k")), blob, "delete");
  expect_refused(run(store.exists("k")), blob, "exists");
  expect_refused(run(store.list(std::nullopt)), blob, "list");

  const std::pair<Result<void>, std::string_view> streams[] = {
      {run(store.put_stream("k")), "put_stream"}, {run(store.get_stream("k")), "get_stream"}};
  for (const auto& [result, what] : streams) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().to_string(), "Runtime error: BlobStore streaming not yet implemented") << what;
  }
  // Gives up the test's own reference; from here on, only something kept by the store or by a
  // finished call could hold the blob.
  auto replicated = run(store.put_with_replication("k", std::move(data), 3));
  ASSERT_FALSE(replicated);
  EXPECT_EQ(replicated.error().to_string(), "Runtime error: BlobStore replication factor not yet implemented");
  // Every call has let go of the blob.
  EXPECT_TRUE(watched.expired());
}

// A real store keeps the replication default: it fails and stores nothing.
class CountingBlobStore final : public BlobStore {
 public:
  boost::asio::awaitable<Result<std::string>> put(std::string_view key, BlobData) override {
    ++puts;
    co_return std::string(key);
  }
  boost::asio::awaitable<Result<std::optional<BlobData>>> get(std::string_view) override {
    co_return std::optional<BlobData>{};
  }
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view) override { co_return false; }
  boost::asio::awaitable<Result<bool>> exists(std::string_view) override { co_return false; }
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::optional<std::string_view>) override {
    co_return std::vector<std::string>{};
  }
  // Goes up if put_with_replication, which this class leaves to the interface, falls back to a
  // plain put.
  int puts = 0;
};

TEST_F(NoopServicesTest, ReplicationDefaultStoresNothingOnARealStore) {
  CountingBlobStore store;
  auto replicated = run(store.put_with_replication("k", std::make_shared<const std::vector<std::uint8_t>>(), 2));
  ASSERT_FALSE(replicated);
  EXPECT_EQ(replicated.error().kind(), CoreError::Kind::Runtime);
  // Zero puts: a caller who asks for two copies gets an error, not a single copy that looks like
  // success.
  EXPECT_EQ(store.puts, 0);
}

TEST_F(NoopServicesTest, AssetResolverFindsNothingAndRefusesReads) {
  NoopAssetResolver assets;
  // resolve_asset returns an optional and has no way to refuse, so an undeclared capability looks
  // like a missing asset; read returns a Result and can name the capability.
  EXPECT_EQ(assets.resolve_asset("images/logo.png"), std::nullopt);
  EXPECT_EQ(assets.resolve_asset(""), std::nullopt);
  EXPECT_EQ(*assets.list("images"), std::vector<std::string>{});
  EXPECT_EQ(*assets.list("a..b"), std::vector<std::string>{});
  expect_refused(run(assets.read("images/logo.png")), NoopService::Assets, "read");
}

}  // namespace
}  // namespace kyr::core::services
