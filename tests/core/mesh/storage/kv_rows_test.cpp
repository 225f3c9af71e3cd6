/*
 * Exercises the key-value calls of SqliteStorage: expiry, encryption, batches, prefix listing and
 * damaged values. The tests write through storage_, then compare what it returns with what raw SQL
 * sees in kv_store, and use raw SQL to plant triggers or damage. Writes take their time as an
 * argument, while reads judge expiry by the clock that set_now moves, so a test must set that
 * clock before it relies on a row being visible or hidden.
 */
#include "core/mesh/storage/kv_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

class KvRowsTest : public OpenMeshStorageFixture {
 protected:
  // Gives nullopt for an absent row and for a failed read alike, but a failure is also recorded
  // against the test. The message calls error() only when the check fails, as gtest skips the
  // streamed part otherwise.
  std::optional<std::string> get(std::string_view module, std::string_view key) {
    auto got = run(storage_->kv_get(module, key));
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got || !*got) return std::nullopt;
    return text(**got);
  }
  std::vector<std::string> list(std::string_view module, std::string_view prefix) {
    auto keys = run(storage_->kv_list_prefix(module, prefix));
    EXPECT_TRUE(keys) << keys.error().to_string();
    if (!keys) return {};
    // Sorted so that callers can compare whole lists; the order in which storage returns keys is
    // therefore not tested here.
    std::sort(keys->begin(), keys->end());
    return *keys;
  }
};

TEST_F(KvRowsTest, ExpiryHidesRowsFromNowOn) {
  set_now(100);
  ASSERT_TRUE(run(storage_->kv_put_with_expiry("m", "k", bytes("v"), 50, 101)));
  ASSERT_TRUE(run(storage_->kv_put_with_expiry("m", "past", bytes("v"), 50, 100)));
  struct Case {
    mesh::UnixSeconds now;
    bool visible;
  };
  // A row is visible while its expiry is greater than now: with expiry 101 it shows at 100 and is
  // gone at 101.
  for (auto c : {Case{99, true}, Case{100, true}, Case{101, false}, Case{102, false}}) {
    SCOPED_TRACE(c.now);
    set_now(c.now);
    EXPECT_EQ(get("m", "k").has_value(), c.visible);
    EXPECT_EQ(list("m", "k"), c.visible ? std::vector<std::string>{"k"} : std::vector<std::string>{});
  }
  // An expiry not after now is written and hidden at once; delete still finds it.
  set_now(100);
  EXPECT_FALSE(get("m", "past"));
  auto deleted = run(storage_->kv_delete("m", "past"));
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  // The result tells whether a row was removed, so deleting the same key again succeeds but yields
  // false.
  deleted = run(storage_->kv_delete("m", "past"));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST_F(KvRowsTest, PutOverExpiryClearsItAndKeepsCreatedAt) {
  ASSERT_TRUE(run(storage_->kv_put_with_expiry("m", "k", bytes("a"), 10, 20)));
  ASSERT_TRUE(run(storage_->kv_put("m", "k", bytes("b"), 30)));
  // created_at stays 10 from the first put, updated_at becomes 30 and the expiry of 20 is cleared.
  // The length is 29 because the one-byte value carries 28 bytes of encryption overhead, the size
  // an empty value has in the next test.
  EXPECT_EQ(raw_query("SELECT created_at, updated_at, expires_at, length(value) FROM kv_store WHERE key = 'k'"),
            std::vector<std::string>{"10|30|NULL|29"});
  set_now(10'000);
  EXPECT_EQ(get("m", "k"), "b");
}

TEST_F(KvRowsTest, ValuesAreStoredEncryptedAndAnEmptyValueIsNotAbsent) {
  ASSERT_TRUE(run(storage_->kv_put("m", "empty", {}, 1)));
  ASSERT_TRUE(run(storage_->kv_put("m", "secret", bytes("plain-text-value"), 1)));
  EXPECT_EQ(raw_query("SELECT length(value) FROM kv_store WHERE key = 'empty'"), std::vector<std::string>{"28"});
  // The cast makes both arguments blobs, so instr searches the stored bytes and not decoded text.
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM kv_store WHERE instr(value, CAST('plain-text' AS BLOB)) > 0"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(get("m", "empty"), "");
  storage_.reset();
  // Opening with a different key succeeds; the mismatch comes out when a value is read.
  auto other = open(2);
  ASSERT_TRUE(other);
  EXPECT_EQ(error_of(run(other->kv_get("m", "secret"))),
            "Custom error: Decryption failed: wrong key or corrupted data");
}

TEST_F(KvRowsTest, BatchAppliesInOrderOrNotAtAll) {
  auto count = run(storage_->kv_batch("m", {}, 5));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);

  // Order decides the outcome: a is put and then deleted, b is deleted and then put. The count of
  // 4 is of operations, as it includes the delete of b, which did not exist yet.
  const std::vector<KvBatchOp> put_then_delete = {{KvBatchOp::Put{"a", bytes("1")}}, {KvBatchOp::Delete{"a"}},
                                                  {KvBatchOp::Delete{"b"}}, {KvBatchOp::Put{"b", bytes("2")}}};
  count = run(storage_->kv_batch("m", put_then_delete, 5));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4u);
  EXPECT_FALSE(get("m", "a"));
  EXPECT_EQ(get("m", "b"), "2");

  // The third statement fails: the first two are not applied.
  raw_sql("CREATE TRIGGER fail_third BEFORE INSERT ON kv_store WHEN NEW.key = 'third' "
          "BEGIN SELECT RAISE(ABORT, 'third refused'); END");
  // The put of first and the delete of b succeed before the trigger aborts the third, so both have
  // to be rolled back: first stays absent and b keeps "2".
  const std::vector<KvBatchOp> failing = {{KvBatchOp::Put{"first", bytes("1")}}, {KvBatchOp::Delete{"b"}},
                                          {KvBatchOp::Put{"third", bytes("3")}}};
  EXPECT_EQ(error_of(run(storage_->kv_batch("m", failing, 6))), "Database error: third refused");
  EXPECT_FALSE(get("m", "first"));
  EXPECT_EQ(get("m", "b"), "2");
  // The connection is usable and outside any transaction afterwards.
  EXPECT_TRUE(run(storage_->kv_put("m", "after", bytes("x"), 7)));
}

TEST_F(KvRowsTest, PrefixesMatchBytesLiterally) {
  for (const std::string& key : std::vector<std::string>{"a_b", "ab", "AB", "a%c", "abc", std::string("a\0x", 3), "a", "b", "\xff\xff", "\xff", "\xfe\x01"}) {
    ASSERT_TRUE(run(storage_->kv_put("m", key, bytes("v"), 1)));
  }
  // The same key under another module must not turn up in the lists for m.
  ASSERT_TRUE(run(storage_->kv_put("other", "a_b", bytes("v"), 1)));
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // Each row would fail under a looser match: with LIKE, "a_" would also find "ab", and "A" would
  // find the lower-case keys. The empty prefix returns the module's eleven keys.
  const std::vector<Case> cases = {
      {"a_", {"a_b"}},
      {"%", {}},
      {"a%", {"a%c"}},
      {"A", {"AB"}},
      {"ab", {"ab", "abc"}},
      {std::string("a\0", 2), {std::string("a\0x", 3)}},
      {"\xff", {"\xff", "\xff\xff"}},
      {"\xfe", {"\xfe\x01"}},
      {"", {"AB", std::string("a", 1), std::string("a\0x", 3), "a%c", "a_b", "ab", "abc", "b", "\xfe\x01", "\xff",
            "\xff\xff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto expected = c.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list("m", c.prefix), expected);
  }
}

// The bound is the exclusive end of a key range: the prefix "ab" covers keys from "ab" up to but
// not including "ac". No byte follows 0xff, so trailing ones are cut first; if nothing is left to
// raise, there is no upper end.
TEST(PrefixUpperBound, CutsTrailingFfAndRaisesTheLastByte) {
  EXPECT_EQ(mesh::prefix_upper_bound("ab"), "ac");
  EXPECT_EQ(mesh::prefix_upper_bound("a\xff\xff"), "b");
  EXPECT_EQ(mesh::prefix_upper_bound("\xff"), std::nullopt);
  EXPECT_EQ(mesh::prefix_upper_bound(""), std::nullopt);
}

TEST_F(KvRowsTest, HostileKeysAndValues) {
  const std::string big(1 << 20, 'k');
  const Bytes big_value(1 << 20, 0xAB);
  ASSERT_TRUE(run(storage_->kv_put("m", big, big_value, 1)));
  auto got = run(storage_->kv_get("m", big));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big_value);
  // A value changed on disk, cut short, or emptied fails the read; it is never absent.
  ASSERT_TRUE(run(storage_->kv_put("m", "t", bytes("value"), 1)));
  struct Tamper {
    std::string sql;
    std::string error;
  };
  // 27 bytes is one short of the 28-byte overhead and fails on length; 28 zero bytes pass that
  // check and fail decryption. An empty error marks the case whose read succeeds.
  const std::vector<Tamper> cases = {
      {"UPDATE kv_store SET value = substr(value, 1, 27) WHERE key = 't'", "Custom error: Encrypted data too short"},
      {"UPDATE kv_store SET value = x'' WHERE key = 't'", "Custom error: Encrypted data too short"},
      {"UPDATE kv_store SET value = zeroblob(28) WHERE key = 't'",
       "Custom error: Decryption failed: wrong key or corrupted data"},
      {"UPDATE kv_store SET value = (SELECT value FROM kv_store WHERE key = 'ab') WHERE key = 't'", ""},
  };
  // The last case copies this row's value, so it has to exist before the loop starts.
  ASSERT_TRUE(run(storage_->kv_put("m", "ab", bytes("swapped"), 1)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Puts a good value back first, so that no case builds on the damage of the one before.
    ASSERT_TRUE(run(storage_->kv_put("m", "t", bytes("value"), 1)));
    raw_sql(c.sql);
    auto read = run(storage_->kv_get("m", "t"));
    if (c.error.empty()) {
      // No row binding in the tag: a value copied between rows still opens.
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(text(**read), "swapped");
    } else {
      EXPECT_EQ(error_of(read), c.error);
    }
  }
}

}  // namespace
}  // namespace kyr::core::testing
