/*
 * Checks how a signing key's trust status is looked up and how failures are worded. The store
 * under test is built from a lookup and a time source, so the tests replace both with small
 * lambdas and need no database or real clock. A check turns the raw key into its fingerprint,
 * hands it to the lookup with the current time, and returns the lookup's status or wraps its error
 * as a configuration error. The remaining tests pin the fingerprint format and the exact error
 * texts.
 */
#include "core/security/trust_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/runtime_fixture.hpp"

namespace kyr::core::security {
namespace {

TEST(KeyFingerprintTest, IsTheLowerCaseHexSha256OfTheRawKey) {
  Ed25519PublicKeyBytes zero{};
  // sha256sum of 32 zero bytes.
  EXPECT_EQ(key_fingerprint(zero), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // The two keys differ only in their last byte, so a fingerprint that left out the end of the key
  // would make them collide. The 64 digits are the full 32-byte digest with nothing cut off.
  Ed25519PublicKeyBytes other{};
  other[31] = 1;
  EXPECT_NE(key_fingerprint(other), key_fingerprint(zero));
  EXPECT_EQ(key_fingerprint(other).size(), 64U);
}

TEST(TrustErrorTextTest, EveryVariantHasItsText) {
  using S = SigningTrustError::Kind;
  // Each kind adds its own prefix to the detail it was given. InvalidPublicKey takes no detail, so
  // its text is the whole message.
  const std::pair<SigningTrustError, const char*> signing[] = {
      {{S::Database, "locked"}, "Database error: locked"},
      {{S::Storage, "Not found"}, "Storage error: Not found"},
      {{S::Io, "denied"}, "IO error: denied"},
      {{S::PolicyNotFound, "ab12"}, "Trust policy not found for fingerprint: ab12"},
      {{S::InvalidPublicKey}, "Invalid public key format"},
      {{S::Serialization, "eof"}, "Serialization error: eof"},
      {{S::TaskJoin, "task failed"}, "Task join error: task failed"},
  };
  for (const auto& [error, text] : signing) EXPECT_EQ(error.to_string(), text);
  // Converting to a core error stacks the prefixes from the outside in, so the original cause
  // stays readable at the end.
  EXPECT_EQ(SigningTrustError(S::Storage, "x").to_core_error().to_string(),
            "Configuration error: Trust store error: Storage error: x");

  using B = BundleVerificationError::Kind;
  // AssetMissing is the one kind here whose detail lands in the middle of a sentence; the others
  // append it after a prefix.
  const std::pair<BundleVerificationError, const char*> bundle[] = {
      {{B::FileRead, "a"}, "File read error: a"},
      {{B::InvalidSignatureFormat, "b"}, "Invalid signature format: b"},
      {{B::InvalidSignature, "c"}, "Invalid signature: c"},
      {{B::Io, "d"}, "IO error: d"},
      {{B::ManifestParse, "e"}, "Manifest parse error: e"},
      {{B::AssetMissing, "assets/logo.png"},
       "Asset missing: asset 'assets/logo.png' declared in manifest but not found in bundle"},
      {{B::AssetPathInvalid, "../x"}, "Asset path invalid: ../x"},
  };
  for (const auto& [error, text] : bundle) EXPECT_EQ(error.to_string(), text);
}

using Lookup = ResultOf<KeyTrustStatus, SigningTrustError>;

class CheckKeyTest : public testing::RuntimeFixture {
 protected:
  // The store lives in this function and the coroutine holds it only by reference, so the run has
  // to finish before the function returns. The time source always answers 1700. The key defaults
  // to 32 zero bytes.
  std::optional<Result<KeyTrustStatus>> check(KeyStatusLookup lookup, Ed25519PublicKeyBytes key = {}) {
    PolicySigningKeyTrustStore store(std::move(lookup), [] { return std::int64_t{1700}; });
    return run(wrap(store, key));
  }
  // A lookup that answers at once with what `answer` gives.
  static KeyStatusLookup answering(std::function<Lookup(const std::string&, std::int64_t)> answer) {
    // The strings are taken by value because a coroutine's parameters are stored in its frame,
    // where a reference could dangle once it is suspended. The captured `answer` stays in the
    // closure and not in the frame, so the closure must outlive the coroutine.
    return [answer = std::move(answer)](std::string fingerprint, std::int64_t now) -> boost::asio::awaitable<Lookup> {
      co_return answer(fingerprint, now);
    };
  }

 private:
  static boost::asio::awaitable<std::optional<Result<KeyTrustStatus>>> wrap(PolicySigningKeyTrustStore& store,
                                                                            Ed25519PublicKeyBytes key) {
    co_return co_await store.check_key(key);
  }
};

TEST_F(CheckKeyTest, PassesTheFingerprintAndTimeAndReturnsTheStatus) {
  using K = KeyTrustStatus::Kind;
  // Revoked is the one status here built with an extra value, what to do on revocation, and that
  // value must survive the trip as well.
  const KeyTrustStatus statuses[] = {KeyTrustStatus::trusted(), KeyTrustStatus::expired(), KeyTrustStatus::no_policy(),
                                     KeyTrustStatus::revoked(OnRevokePolicy::Quarantine)};
  for (const auto& status : statuses) {
    std::string seen_fingerprint;
    std::int64_t seen_now = 0;
    // The lambda writes the arguments it receives into locals of the loop, so they can be compared
    // after the check is done.
    auto result = check(answering([&, status](const std::string& fingerprint, std::int64_t now) -> Lookup {
      seen_fingerprint = fingerprint;
      seen_now = now;
      return status;
    }));
    // The first test is on the optional, the second on the result inside it; only then may the
    // status be read.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->kind, status.kind);
    if (status.kind == K::Revoked) { EXPECT_EQ((*result)->on_revoke, OnRevokePolicy::Quarantine); }
    EXPECT_EQ(seen_fingerprint, key_fingerprint(Ed25519PublicKeyBytes{}));
    EXPECT_EQ(seen_now, 1700);
  }
}

TEST_F(CheckKeyTest, FailuresBecomeConfigurationErrors) {
  // The detail already contains a colon-separated message of its own, which must come through
  // untouched behind the three prefixes added on the way out.
  auto storage = check(answering([](const std::string&, std::int64_t) -> Lookup {
    return fail(SigningTrustError(SigningTrustError::Kind::Storage, "Database error: disk I/O error"));
  }));
  ASSERT_TRUE(storage && !*storage);
  EXPECT_EQ((*storage).error().kind(), CoreError::Kind::Configuration);
  EXPECT_EQ((*storage).error().to_string(),
            "Configuration error: Trust store error: Storage error: Database error: disk I/O error");

  // A task that never delivered its answer takes the same route as a storage failure and differs
  // only in the inner prefix.
  auto unjoined = check(answering([](const std::string&, std::int64_t) -> Lookup {
    return fail(SigningTrustError(SigningTrustError::Kind::TaskJoin, "task failed: connection gone"));
  }));
  ASSERT_TRUE(unjoined && !*unjoined);
  EXPECT_EQ((*unjoined).error().to_string(),
            "Configuration error: Trust store error: Task join error: task failed: connection gone");
}

}  // namespace
}  // namespace kyr::core::security
