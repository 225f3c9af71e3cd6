/*
 * Checks how rows of the trust_policies table become the status of a signing key: unknown,
 * trusted, expired or revoked with an action. The fixture plants rows with raw SQL, so damaged
 * columns can be tried too, and looks them up at a given time. A second test goes through the
 * trust store, which derives the fingerprint from the key and takes the time from a clock
 * function. The last one fixes how storage errors are worded when they leave the trust store.
 */
#include "core/mesh/storage/trust_policy_rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::mesh {
namespace {

using security::KeyTrustStatus;

constexpr std::int64_t kNow = 1'700'000'000;

// Turns a status into one string so that the tables below can hold statuses and error texts in the
// same column. The action is shown only for a revoked key, and a key without a policy reads
// "Unknown".
std::string status_text(const KeyTrustStatus& s) {
  switch (s.kind) {
    case KeyTrustStatus::Kind::Trusted: return "Trusted";
    case KeyTrustStatus::Kind::Expired: return "Expired";
    case KeyTrustStatus::Kind::NoPolicy: return "Unknown";
    case KeyTrustStatus::Kind::Revoked: return fmt::format("Revoked({})", on_revoke_policy_name(s.on_revoke));
  }
  return "?";
}

class TrustPolicyStatusTest : public testing::OpenMeshStorageFixture {
 protected:
  // A policy row as any writer (or a damaged file) may leave it; values are SQL literals.
  void add_row(const std::string& fingerprint, std::string_view revoked, std::string_view on_revoke,
               std::string_view expires_at) {
    raw_sql(fmt::format(
        "INSERT INTO trust_policies (fingerprint, public_key, name, tier, on_revoke, added_at, added_by, expires_at, "
        "revoked) VALUES ('{}', x'00', 'a key', '\"Trusted\"', {}, 1, 'test', {}, {})",
        fingerprint, on_revoke, expires_at, revoked));
  }
  // An error becomes a string as well, so a case expects it in the same way as a status.
  std::string lookup(const std::string& fingerprint, std::int64_t now = kNow) {
    auto status = run(lookup_trust_policy_status(*storage_, fingerprint, now));
    return status ? status_text(*status) : "error: " + status.error().to_string();
  }
};

TEST_F(TrustPolicyStatusTest, EachRowGivesItsStatusAndDamagedColumnsFailInTheDatabaseForm) {
  struct Case {
    const char* name;
    const char* revoked;
    const char* on_revoke;
    std::string expires_at;
    std::string want;
  };
  // The three times surround the limit. A key is trusted while now is below expires_at: 1700000001
  // is still trusted at 1700000000, and an expiry equal to now has already expired.
  const std::string past = std::to_string(kNow - 10);
  const std::string at_now = std::to_string(kNow);
  const std::string later = std::to_string(kNow + 1);
  // Any non-zero revoked value counts, as the 7 shows, and revocation is decided before expiry. An
  // action that is text but not a known JSON value is reported as a wrong column type. The index
  // in a message is the place in the lookup's own column order: revoked 0, on_revoke 1, expires_at
  // 2.
  const Case cases[] = {
      {"never expires", "0", "'\"BlockFuture\"'", "NULL", "Trusted"},
      {"expires a second from now", "0", "'\"BlockFuture\"'", later, "Trusted"},
      {"expires this second", "0", "'\"BlockFuture\"'", at_now, "Expired"},
      {"expired", "0", "'\"Terminate\"'", past, "Expired"},
      {"revoked and expired: revocation wins", "1", "'\"Quarantine\"'", past, "Revoked(Quarantine)"},
      {"revoked, action with JSON spaces", "7", "' \"Terminate\"\n'", "NULL", "Revoked(Terminate)"},
      {"revoked, action not JSON", "1", "'Quarantine'", "NULL",
       "error: Database error: Invalid column type Text at index: 1, name: on_revoke"},
      {"revoked, action no variant", "1", "'\"Warn\"'", "NULL",
       "error: Database error: Invalid column type Text at index: 1, name: on_revoke"},
      // Every column is read before deciding: a damaged action fails an unrevoked row too.
      {"action a blob, not revoked", "0", "x'01'", "NULL",
       "error: Database error: Invalid column type Blob at index: 1, name: on_revoke"},
      {"revoked as text", "'yes'", "'\"Terminate\"'", "NULL",
       "error: Database error: Invalid column type Text at index: 0, name: revoked"},
      {"expiry as text", "0", "'\"Terminate\"'", "'soon'",
       "error: Database error: Invalid column type Text at index: 2, name: expires_at"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own fingerprint, fp0 onwards, so the rows can stay in the table without
    // affecting later cases.
    const auto fingerprint = fmt::format("fp{}", n++);
    add_row(fingerprint, c.revoked, c.on_revoke, c.expires_at);
    EXPECT_EQ(lookup(fingerprint), c.want) << c.name;
  }
  EXPECT_EQ(lookup("no-such-key"), "Unknown");
  // Compared exactly: case counts and no prefix matches.
  EXPECT_EQ(lookup("FP0"), "Unknown");
  EXPECT_EQ(lookup("fp"), "Unknown");
}

TEST_F(TrustPolicyStatusTest, TheKeyCheckFingerprintsTheKeyAndReadsTheTableAtItsClock) {
  security::Ed25519PublicKeyBytes key{};
  key.fill(7);
  std::int64_t now = kNow;
  // The clock reads now by reference, so assigning to it changes what the next check sees. The
  // variable is declared before the store and so outlives it.
  auto store = signing_key_trust_store(storage_, [&now] { return now; });
  auto check = [&]() -> std::string {
    auto status = run(store->check_key(key));
    return status ? status_text(*status) : "error: " + status.error().to_string();
  };
  EXPECT_EQ(check(), "Unknown");
  // The row is stored under the fingerprint computed from the key. The check finds it only if it
  // computes the same one.
  add_row(security::key_fingerprint(key), "0", "'\"BlockFuture\"'", std::to_string(kNow + 60));
  EXPECT_EQ(check(), "Trusted");
  // This is exactly the stored expiry time, which already counts as expired.
  now = kNow + 60;
  EXPECT_EQ(check(), "Expired");
  // The bare word broken is not JSON, so the lookup fails. The trust store passes the failure on
  // as an error, with its own prefixes before the storage's text, and does not turn it into a
  // status.
  raw_sql(fmt::format("UPDATE trust_policies SET revoked = 1, on_revoke = 'broken' WHERE fingerprint = '{}'",
                      security::key_fingerprint(key)));
  EXPECT_EQ(check(),
            "error: Configuration error: Trust store error: Storage error: Database error: Invalid column type Text at "
            "index: 1, name: on_revoke");
}

TEST(TrustLookupErrorTest, AJobThatNeverRanIsATaskJoinErrorAndAnyOtherFailureTheStorages) {
  // The first error is that of a job the pool did not run and is worded as a task join error. The
  // other two keep their own text behind the prefix "Storage error".
  const std::pair<StorageError, const char*> cases[] = {
      {StorageError::custom("task failed: pool stopped"),
       "Configuration error: Trust store error: Task join error: task failed: pool stopped"},
      {StorageError::database(sqlite::SqliteError(sqlite::SqliteError::Kind::Busy, 5, "database is locked")),
       "Configuration error: Trust store error: Storage error: Database error: database is locked"},
      {StorageError::serialization("bad row"),
       "Configuration error: Trust store error: Storage error: Serialization error: bad row"},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(signing_trust_error(error).to_core_error().to_string(), want) << error.debug_string();
  }
}

}  // namespace
}  // namespace kyr::core::mesh
