/*
 * Tests the blob store a module gets: its keys are references kept in the cache's index under
 * module name and version, while the bytes are kept once per checksum as files in the bundle
 * cache. Stores come from a factory, and run() turns each awaited call into a plain result. The
 * tests then look behind the store, at the .kyrz files, at index rows read over a second
 * connection and at requests counted by a fake peer transport. Collection spares bytes that a
 * reference names, so many cases turn on bytes and reference staying in step through failures,
 * races and restarts. A final test starts cache, peer client and factory together.
 */
#include "host/blob_store.hpp"
#include "host/bundle_services.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bundle_cache_fixture.hpp"
#include "core/log/log_capture.hpp"
#include "fake_mesh_transport.hpp"
#include "support/eventually.hpp"

namespace kyr::host::cache_test {
namespace {

class BlobStoreTest : public BundleCacheFixture {
 protected:
  // Builds a new store on each call over the current cache_, so two stores share state only
  // through the cache. Tests that reopen() ask for a new store afterwards.
  std::shared_ptr<core::services::BlobStore> blobs(std::string name = "demo",
                                                   std::shared_ptr<const BundleClient> client = nullptr) {
    return BlobStoreFactory(cache_, std::move(client))(core::ModuleId{std::move(name), "1.0.0", "a"});
  }
  // A missing key and an empty blob both come back as an empty vector, so tests for absence call
  // get() themselves.
  std::vector<std::uint8_t> get_bytes(core::services::BlobStore& store, std::string_view key) {
    auto got = run(store.get(key));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got || !*got) return {};
    // Three layers come off: the result, the optional and the pointer to the bytes.
    return ***got;
  }
};

TEST_F(BlobStoreTest, PutGetDeleteExists) {
  auto store = blobs();
  const auto empty = make_blob("");
  auto sum = run(store->put("empty", empty.data));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, empty.checksum);
  auto got = run(store->get("empty"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  // An empty value is a value: the optional is filled and the vector in it has no bytes.
  EXPECT_TRUE((**got)->empty());

  const auto logo = make_blob("logo bytes");
  EXPECT_EQ(run(store->put("img/logo.png", logo.data)).value(), logo.checksum);
  EXPECT_EQ(get_bytes(*store, "img/logo.png"), *logo.data);
  EXPECT_TRUE(run(store->exists("img/logo.png")).value());

  const auto fetches = stat_value("total_fetches");
  auto never = run(store->get("never written"));
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->has_value());
  // A key without a reference ends the get early: it is no error and does not count as a fetch.
  EXPECT_EQ(stat_value("total_fetches"), fetches);

  EXPECT_TRUE(run(store->delete_key("img/logo.png")).value());
  // The result tells whether the key was there, so deleting again gives false and no error.
  EXPECT_FALSE(run(store->delete_key("img/logo.png")).value());
  EXPECT_FALSE(run(store->exists("img/logo.png")).value());
  EXPECT_FALSE(run(store->get("img/logo.png")).value().has_value());
  // Deleting takes away the reference only. The bytes may be shared, so their file stays until a
  // collection.
  EXPECT_TRUE(fs::exists(dir_ / (logo.checksum + ".kyrz")));
}

TEST_F(BlobStoreTest, ModulesShareBytesButNotKeys) {
  auto a = blobs("alpha");
  auto b = blobs("beta");
  const auto same = make_blob("same bytes");
  EXPECT_EQ(run(a->put("k", same.data)).value(), run(b->put("other", same.data)).value());
  // Two modules and two keys, but one checksum and so one bundle.
  EXPECT_EQ(stat_value("total_bundles"), 1);
  ASSERT_TRUE(run(a->put("shared-key", make_blob("alpha's").data)).has_value());
  EXPECT_FALSE(run(b->get("shared-key")).value().has_value());
  EXPECT_FALSE(run(b->exists("k")).value());
}

TEST_F(BlobStoreTest, ListReturnsTheModulesKeysByPrefix) {
  auto store = blobs();
  auto other = blobs("other");
  const auto v = make_blob("v");
  // "img%" is among the keys because % is a wildcard in SQL LIKE.
  for (const char* key : {"img/a", "img/b", "doc", "img%"}) ASSERT_TRUE(run(store->put(key, v.data)).has_value());
  ASSERT_TRUE(run(other->put("img/c", v.data)).has_value());
  // Sorted by bytes, not by time of writing: '%' (0x25) comes before '/' (0x2f). The other
  // module's "img/c" does not appear.
  EXPECT_EQ(run(store->list(std::nullopt)).value(), (std::vector<std::string>{"doc", "img%", "img/a", "img/b"}));
  EXPECT_EQ(run(store->list("img/")).value(), (std::vector<std::string>{"img/a", "img/b"}));
  // No key starts with a percent sign. Taken as a wildcard, the prefix would have returned all
  // four keys.
  EXPECT_EQ(run(store->list("%")).value(), std::vector<std::string>{});
}

TEST_F(BlobStoreTest, AStoredChecksumThatIsNotOneFailsTheGet) {
  auto store = blobs();
  ASSERT_TRUE(run(store->put("k", make_blob("x").data)).has_value());
  auto db = index();
  // Checksums become file names in the cache directory, so one holding "../" would lead out of it
  // if it were used before its format is checked.
  ASSERT_TRUE(db.execute_script("UPDATE blob_refs SET checksum = '../../etc/passwd'").has_value());
  auto got = run(store->get("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "Runtime error: BlobStore cache error: Invalid checksum format: ../../etc/passwd");
  // The byte ff is never valid UTF-8, so this value already fails as text, with another message
  // than the format check gives.
  ASSERT_TRUE(db.execute_script("UPDATE blob_refs SET checksum = CAST(x'ff' AS TEXT)").has_value());
  got = run(store->get("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Runtime error: Invalid checksum in KV: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(BlobStoreTest, MissingBytesComeFromPeersWhenThereIsAClient) {
  const auto blob = make_blob("remote blob");
  ASSERT_TRUE(run(blobs()->put("k", blob.data)).has_value());
  // Removes the bytes but leaves the key's reference, the state in which a get turns to peers.
  ASSERT_TRUE(run(cache_->remove(blob.checksum)).has_value());

  EXPECT_FALSE(run(blobs()->get("k")).value().has_value());  // no client

  auto empty_peers = std::make_shared<FakeMeshTransport>();
  empty_peers->add_peer("p", answer_bytes({}));
  {
    core::log::ScopedLogCapture logs;
    auto store = blobs("demo", BundleClient::create("n", empty_peers, cache_));
    // A failed fetch is still "no value" to the caller; only the log tells it from a key that was
    // never written.
    EXPECT_FALSE(run(store->get("k")).value().has_value());
    EXPECT_EQ(logs.sink().count("BlobStore: P2P fetch failed"), 1u);
  }

  auto holder = std::make_shared<FakeMeshTransport>();
  holder->add_peer("p", answer_bytes(*blob.data));
  auto store = blobs("demo", BundleClient::create("n", holder, cache_));
  EXPECT_EQ(get_bytes(*store, "k"), *blob.data);
  EXPECT_EQ(get_bytes(*store, "k"), *blob.data);
  EXPECT_EQ(holder->sent().size(), 1u);  // the second get read the local copy
}

// Every load draws a new instance: a reloaded module finds its blobs, and bytes its keys
// no longer name are collected.
TEST_F(BlobStoreTest, ReloadedModuleKeepsItsBlobsAndReleasesReplacedBytes) {
  const auto v1 = make_blob("first value");
  const auto v2 = make_blob("second value");
  auto factory = BlobStoreFactory(cache_, nullptr);
  auto before = factory(core::ModuleId{"demo", "1.0.0", "instance-1"});
  ASSERT_TRUE(run(before->put("k", v1.data)).has_value());

  auto after = factory(core::ModuleId{"demo", "1.0.0", "instance-2"});
  EXPECT_EQ(get_bytes(*after, "k"), *v1.data);
  EXPECT_TRUE(run(after->exists("k")).value());
  EXPECT_EQ(run(after->list(std::nullopt)).value(), std::vector<std::string>{"k"});
  ASSERT_TRUE(run(after->put("k", v2.data)).has_value());

  // The empty argument names nothing to keep, so a file survives only if a blob reference names
  // it. "k" now names v2, which leaves v1 free to go.
  ASSERT_TRUE(run(cache_->gc({})).has_value());
  EXPECT_FALSE(fs::exists(dir_ / (v1.checksum + ".kyrz")));
  EXPECT_TRUE(fs::exists(dir_ / (v2.checksum + ".kyrz")));
  // The older instance reads the new value because both instances use the same reference, as the
  // single row below confirms.
  EXPECT_EQ(get_bytes(*before, "k"), *v2.data);
  EXPECT_EQ(count_rows("blob_refs"), 1);
}

TEST_F(BlobStoreTest, AFailedPutLeavesTheOldValue) {
  auto store = blobs();
  const auto old = make_blob("old value");
  ASSERT_TRUE(run(store->put("k", old.data)).has_value());
  // The cache cannot write new bytes (as on a full disk): its staging folder is a file.
  const auto staging = dir_ / ".tmp";
  fs::remove_all(staging);
  // A plain file in the folder's place stops writes even for root, whom permission bits would not
  // stop.
  write_text(staging, "");
  auto failed = run(store->put("k", make_blob("new value").data));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().to_string().starts_with("Runtime error: BlobStore cache error: ")) << failed.error().to_string();
  // This holds only if put stores the bytes before it changes the reference. The other way round,
  // "k" would name bytes that were never written.
  EXPECT_EQ(get_bytes(*store, "k"), *old.data);
  auto fresh = run(store->put("fresh", make_blob("never stored").data));
  ASSERT_FALSE(fresh.has_value());
  EXPECT_FALSE(run(store->exists("fresh")).value());
  fs::remove(staging);
  fs::create_directory(staging);
}

// Puts racing collections that do not know the blobs keep their bytes.
TEST_F(BlobStoreTest, PutsRacingCollectionsKeepTheirBytes) {
  auto store = blobs();
  constexpr int kPuts = 32;
  // The coroutine lambdas capture nothing and take their pointers as parameters: parameters are
  // copied into the coroutine frame, while captures would live in the lambda object.
  auto race = [](std::shared_ptr<core::services::BlobStore> s,
                 std::shared_ptr<BundleCache> c) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto puts = [](std::shared_ptr<core::services::BlobStore> s2) -> boost::asio::awaitable<bool> {
      bool ok = true;
      for (int i = 0; i < kPuts; ++i) {
        const auto blob = make_blob("racing " + std::to_string(i));
        // The put stands left of && ok so that it runs even after an earlier failure.
        ok = (co_await s2->put("k" + std::to_string(i), blob.data)).has_value() && ok;
      }
      co_return ok;
    };
    auto collections = [](std::shared_ptr<BundleCache> c2) -> boost::asio::awaitable<bool> {
      bool ok = true;
      // 96 collections against 32 puts, so that collections keep coming while puts are under way.
      for (int i = 0; i < 3 * kPuts; ++i) ok = (co_await c2->gc({})).has_value() && ok;
      co_return ok;
    };
    auto a = puts(s);
    auto b = collections(c);
    // Starts both and waits for both. A false result does not cut the other side short; only an
    // exception would.
    auto [put_ok, gc_ok] = co_await (std::move(a) && std::move(b));
    co_return put_ok && gc_ok;
  };
  ASSERT_TRUE(run(race(store, cache_)));
  // A collection landing between a put's bytes and its reference would leave a key that names
  // nothing. Reading all 32 values back rules that out.
  for (int i = 0; i < kPuts; ++i) {
    EXPECT_EQ(get_bytes(*store, "k" + std::to_string(i)), *make_blob("racing " + std::to_string(i)).data) << i;
  }
  // Once no key names them, bytes go with the next collection.
  for (int i = 0; i < kPuts; ++i) ASSERT_TRUE(run(store->delete_key("k" + std::to_string(i))).value());
  ASSERT_TRUE(run(cache_->gc({})).has_value());
  EXPECT_EQ(stat_value("total_bundles"), 0);
}

TEST_F(BlobStoreTest, ABlobSurvivesCollectionAndRestart) {
  const auto blob = make_blob("durable");
  ASSERT_TRUE(run(blobs()->put("k", blob.data)).has_value());
  ASSERT_TRUE(run(cache_->gc({})).has_value());
  reopen();
  // The reopened cache can know the reference only from disk, so this collection shows that it was
  // saved and not just held in memory.
  ASSERT_TRUE(run(cache_->gc({})).has_value());
  EXPECT_EQ(get_bytes(*blobs(), "k"), *blob.data);
}

// References written per instance by older hosts reach the module again after a restart;
// one already kept under the name and version stays.
TEST_F(BlobStoreTest, InstanceKeyedReferencesBelongToTheNameAndVersionAfterARestart) {
  const auto old_value = make_blob("old"), newer = make_blob("newer");
  ASSERT_TRUE(run(blobs()->put("kept", newer.data)).has_value());
  for (const auto& blob : {old_value, newer}) ASSERT_TRUE(run(cache_->store(blob.checksum, blob.data)).has_value());
  // Written straight through the cache with an instance after the slash, past the blob store,
  // which keys by name and version. "orphan" exists only in this form, while "kept" has a newer
  // value under the module itself.
  ASSERT_TRUE(run(cache_->put_blob_ref("demo@1.0.0/inst-1", "orphan", old_value.checksum)).has_value());
  ASSERT_TRUE(run(cache_->put_blob_ref("demo@1.0.0/inst-2", "kept", old_value.checksum)).has_value());
  // Opening the cache is what moves the instance references over.
  reopen();
  auto store = blobs();
  EXPECT_EQ(get_bytes(*store, "orphan"), *old_value.data);
  EXPECT_EQ(get_bytes(*store, "kept"), *newer.data);
  EXPECT_EQ(run(store->list(std::nullopt)).value(), (std::vector<std::string>{"kept", "orphan"}));
  // The old row is gone, not merely outranked by the newer one.
  EXPECT_FALSE(run(cache_->has_blob_ref("demo@1.0.0/inst-2", "kept")).value());
}

// Repeated reads are served from the page cache; their accesses still reach the index.
TEST_F(BlobStoreTest, RepeatedReadsAreCountedInTheIndex) {
  auto store = blobs();
  const auto blob = make_blob("read often");
  ASSERT_TRUE(run(store->put("k", blob.data)).has_value());
  // Writes out accesses still pending from the put, so the numbers read next are a clean base for
  // the five gets.
  ASSERT_TRUE(run(cache_->write_access_records()).has_value());
  const auto fetches = stat_value("total_fetches");
  const auto accesses = row(blob.checksum)->access_count;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get_bytes(*store, "k"), *blob.data);
  // Written behind, a moment later, without anyone asking.
  EXPECT_TRUE(kyr::test::eventually([&] { return stat_value("total_fetches") == fetches + 5; }));
  ASSERT_TRUE(run(cache_->write_access_records()).has_value());
  // Still exactly five more: writing again must not count the same accesses twice.
  EXPECT_EQ(stat_value("total_fetches"), fetches + 5);
  EXPECT_EQ(row(blob.checksum)->access_count, accesses + 5);
  EXPECT_GT(row(blob.checksum)->last_accessed, 0);
}

// Whatever is planted at a blob's file name after it was read is neither followed nor
// waited on: the bytes count as missing.
TEST_F(BlobStoreTest, AReadBlobWhoseFileIsReplacedIsNotFollowed) {
  // Lies outside the cache directory, so reading through the planted link would return bytes that
  // are not the blob.
  const auto decoy = dir_.parent_path() / "decoy";
  write_text(decoy, "not the blob");
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& decoy);
  };
  // Opening a fifo for reading normally blocks until a writer comes, so a get that did so would
  // hang here.
  const Case cases[] = {
      {"link", [](const fs::path& at, const fs::path& d) { fs::create_symlink(d, at); }},
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  auto store = blobs();
  for (const auto& c : cases) {
    // The case name is part of the text, which gives each case its own checksum and file.
    const auto blob = make_blob(std::string("planted ") + c.name);
    ASSERT_TRUE(run(store->put(c.name, blob.data)).has_value());
    // Read once before the swap, so the get below meets a file the store has already used.
    EXPECT_EQ(get_bytes(*store, c.name), *blob.data);
    const auto file = dir_ / (blob.checksum + ".kyrz");
    fs::remove(file);
    c.plant(file, decoy);
    auto got = run(store->get(c.name));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_FALSE(got->has_value()) << c.name;
    // Removes the link itself and not the decoy, which the next case still needs passed in.
    fs::remove(file);
  }
}

TEST_F(BlobStoreTest, StreamingAndReplicationAreRefused) {
  auto store = blobs();
  EXPECT_EQ(run(store->put_stream("k")).error().to_string(), "Runtime error: BlobStore streaming not yet implemented");
  EXPECT_EQ(run(store->get_stream("k")).error().to_string(), "Runtime error: BlobStore streaming not yet implemented");
  EXPECT_EQ(run(store->put_with_replication("k", make_blob("x").data, 3)).error().to_string(),
            "Runtime error: BlobStore replication factor not yet implemented");
}

}  // namespace
}  // namespace kyr::host::cache_test

namespace kyr::host::cache_test {
namespace {

// Uses the plain runtime fixture, because the start-up under test opens its own caches.
class BundleServicesTest : public core::testing::RuntimeFixture {};

TEST_F(BundleServicesTest, StartUpWithAndWithoutTransportAndWithAnUnusableDirectory) {
  auto tmp = core::TempDir::create("kyr-services-");
  ASSERT_TRUE(tmp.has_value());
  auto transport = std::make_shared<FakeMeshTransport>();
  core::log::ScopedLogCapture logs;
  auto& pool = runtime_.blocking_pool();
  auto meshed = run(start_bundle_services(pool, open_bundle_cache(pool, tmp->path() / "a"), transport, "n1"));
  ASSERT_TRUE(meshed.cache && meshed.client && meshed.blob_store_factory);
  // With a transport, start-up also registers the handlers that answer other peers' requests.
  EXPECT_TRUE(transport->bundle_fetch_handler() && transport->bundle_has_handler());
  EXPECT_EQ(logs.sink().count("BundleClient initialized for peer-to-peer bundle distribution"), 1u);

  auto alone = run(start_bundle_services(pool, open_bundle_cache(pool, tmp->path() / "b"), nullptr, "n1"));
  EXPECT_TRUE(alone.cache && alone.blob_store_factory);
  // Without a transport only the peer client is missing; modules still get blob stores from the
  // local cache.
  EXPECT_FALSE(alone.client);

  std::ofstream(tmp->path() / "file") << "x";  // a file where the data directory should be
  auto failed = run(start_bundle_services(pool, open_bundle_cache(pool, tmp->path() / "file"), transport, "n1"));
  // A cache that cannot be opened is no hard failure: start-up returns with all three parts empty,
  // the client too, although a transport was given.
  EXPECT_FALSE(failed.cache || failed.client || failed.blob_store_factory);
  EXPECT_EQ(logs.sink().count("Bundle-based module loading will not be available"), 1u);
  bool named = false;
  // Compares only the start of the message, so the detail after "I/O error: " may vary.
  for (const auto& e : logs.sink().events()) named = named || e.message.starts_with("Failed to initialize bundle cache: I/O error: ");
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace kyr::host::cache_test
