/*
 * Exercises two periodic tasks: one proposes the revocation of expired trust policies, the other
 * invalidates modules whose capability override has expired. Rows go in by raw SQL, then a test
 * either runs a single check or spawns the loop and drives it. Two times move independently: the
 * manual clock decides when a tick comes, the unix time decides which rows count as expired.
 * Outcomes are read from the recorded proposals, the captured log and the validator's generation,
 * and a spawned loop is cancelled and joined before its final log lines are checked.
 */
#include "host/startup/expiry_tasks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/log/log_capture.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/capability_validator.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "support/eventually.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::host {
namespace {

using namespace std::chrono_literals;
using core::log::ScopedLogCapture;

constexpr std::int64_t kNow = 1'700'000'000;

// What a proposer was handed, and which calls (1-based) it fails.
struct Proposals {
  // The spawned loop appends to seen while the test thread polls fingerprints(), so both lock.
  // Tests that read seen directly do so after run() has returned, when nothing proposes any more.
  std::mutex mutex;
  std::vector<core::commands::RevokeTrustPolicy> seen;
  std::vector<std::size_t> failing;

  // The callable holds a raw this, so the Proposals must outlive the checker that calls it; the
  // tests declare it first for that reason.
  ProposeCommand proposer() {
    return [this](core::KyrCommand command) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      const auto* revoke = std::get_if<core::commands::RevokeTrustPolicy>(&command.value);
      if (revoke == nullptr) return std::unexpected(std::string("not a revocation"));
      // Stored before the failure check, so a refused call is recorded too and seen.size() is the
      // number of the current call. With failing = {2}, the second revocation is kept in seen and
      // then refused.
      seen.push_back(*revoke);
      if (std::find(failing.begin(), failing.end(), seen.size()) != failing.end()) {
        return std::unexpected(std::string("engine refused"));
      }
      return {};
    };
  }
  std::vector<std::string> fingerprints() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.fingerprint);
    return out;
  }
};

class ExpiryTasksTest : public core::testing::OpenMeshStorageFixture {
 protected:
  void add_policy(const std::string& fingerprint, std::optional<std::int64_t> expires_at, bool revoked = false) {
    // The text is pasted in unquoted by any escaping, so a fingerprint must hold no single quote.
    // A missing expiry becomes SQL NULL, and the name is built from the fingerprint: "past" is
    // stored as name-past, which the log checks count on.
    raw_sql(fmt::format(
        "INSERT INTO trust_policies (fingerprint, public_key, name, tier, on_revoke, added_at, added_by, expires_at, "
        "revoked) VALUES ('{0}', x'00', 'name-{0}', 'Trusted', 'Warn', 1, 'test', {1}, {2})",
        fingerprint, expires_at ? std::to_string(*expires_at) : std::string("NULL"), revoked ? 1 : 0));
  }
  void add_override(const std::string& module, const std::string& version, std::optional<std::int64_t> expires_at) {
    raw_sql(fmt::format(
        "INSERT INTO capability_overrides (module_name, module_version, actor_fingerprint, created_at, updated_at, "
        "expires_at) VALUES ('{}', '{}', 'fp', 1, 1, {})",
        module, version, expires_at ? std::to_string(*expires_at) : std::string("NULL")));
  }
  ExpiryClocks clocks() {
    ExpiryClocks c;
    c.clock = clock_;
    // The lambda shares ownership of the atomic, so a later store to unix_now_ is seen by a loop
    // already running, and the value lives as long as the clocks do.
    c.unix_now = [now = unix_now_] { return now->load(); };
    return c;
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  // Atomic because a test moves the time while the spawned cleanup loop may be reading it.
  std::shared_ptr<std::atomic<std::int64_t>> unix_now_ = std::make_shared<std::atomic<std::int64_t>>(kNow);
};

TEST_F(ExpiryTasksTest, TheCheckProposesOneRevocationPerPolicyExpiredByNowAndNotYetRevoked) {
  add_policy("at-now", kNow);  // expiry is "at most now"
  add_policy("past", kNow - 100);
  add_policy("next-second", kNow + 1);
  add_policy("never", std::nullopt);
  add_policy("revoked-already", kNow - 100, true);
  Proposals proposals;
  TrustExpirationChecker checker(storage_, proposals.proposer(), clocks());
  ScopedLogCapture capture;
  auto checked = run(checker.check_expired_policies());
  ASSERT_TRUE(checked) << checked.error();

  // The check promises no order among the policies it finds, so the result is sorted before
  // comparing.
  auto found = proposals.fingerprints();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"at-now", "past"}));
  for (const auto& r : proposals.seen) EXPECT_EQ(r.revoked_by, "system:expiration-checker");
  EXPECT_EQ(capture.sink().count("Found 2 expired trust policies, initiating auto-revocation"), 1u);
  EXPECT_EQ(capture.sink().count("Auto-revoked expired policy: name-past (past)"), 1u);
  EXPECT_EQ(capture.sink().count("Trust expiration check complete: 2 policies revoked"), 1u);
  // The checker never writes the database: revocation is the replicated command's.
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM trust_policies WHERE revoked = 1"), std::vector<std::string>{"1"});
}

TEST_F(ExpiryTasksTest, AProposalThatFailsIsLoggedAndTheRestAreStillProposed) {
  for (const char* fp : {"a", "b", "c"}) add_policy(fp, kNow - 1);
  Proposals proposals;
  proposals.failing = {2};
  TrustExpirationChecker checker(storage_, proposals.proposer(), clocks());
  ScopedLogCapture capture;
  ASSERT_TRUE(run(checker.check_expired_policies()));
  ASSERT_EQ(proposals.seen.size(), 3u);
  // All three policies expire at the same second, so which one comes second is not assumed; the
  // refused fingerprint is taken from the record.
  const auto second = proposals.seen[1].fingerprint;
  EXPECT_EQ(capture.sink().count(fmt::format("Failed to revoke expired policy name-{0} ({0}): engine refused", second)),
            1u);
  // Three proposals less the refused one: the summary counts successes, not attempts.
  EXPECT_EQ(capture.sink().count("Trust expiration check complete: 2 policies revoked"), 1u);
}

TEST_F(ExpiryTasksTest, NoExpiredPolicyLogsOnlyThatNoneWasFound) {
  add_policy("later", kNow + 3600);
  Proposals proposals;
  TrustExpirationChecker checker(storage_, proposals.proposer(), clocks());
  ScopedLogCapture capture;
  ASSERT_TRUE(run(checker.check_expired_policies()));
  EXPECT_TRUE(proposals.seen.empty());
  EXPECT_EQ(capture.sink().count("No expired trust policies found"), 1u);
  // A substring search, so that a completion line with any number in it would fail the test.
  for (const auto& e : capture.sink().events()) {
    EXPECT_EQ(e.message.find("Trust expiration check complete"), std::string::npos) << e.message;
  }
}

// The loop: a check at once, the next an hour later, a failed query logged and retried
// at the next tick, and cancellation while waiting.
TEST_F(ExpiryTasksTest, TheCheckerRunsAtOnceThenHourlyAndStopsWhenCancelled) {
  add_policy("p", kNow - 1);
  Proposals proposals;
  // Shared with the lambda below, which keeps the checker alive for as long as the task may use
  // it.
  auto checker = std::make_shared<TrustExpirationChecker>(storage_, proposals.proposer(), clocks());
  ScopedLogCapture capture;
  core::CancellationToken token;
  auto task = core::spawn_task(runtime_.executor(), "trust_expiration_checker", token,
                               [checker](core::CancellationToken t) { return checker->run(std::move(t)); });
  ASSERT_TRUE(kyr::test::eventually([&] { return proposals.fingerprints().size() == 1; }));

  // The apply never came (this test proposes into nothing): the policy is proposed again.
  clock_->advance(3599s);
  // That nothing happens cannot be polled for, so the loop gets some real time to misbehave: 3599
  // s is one second short of the period.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proposals.fingerprints().size(), 1u);
  // 3599 + 1 makes the full 3600 s, so this single second releases the second check.
  clock_->advance(1s);
  ASSERT_TRUE(kyr::test::eventually([&] { return proposals.fingerprints().size() == 2; }));

  // Without the table the next query fails before anything is proposed, which is why the count
  // must stay at 2 afterwards.
  raw_sql("DROP TABLE trust_policies");
  clock_->advance(3600s);
  const std::string failed =
      "Trust expiration checker error: Transaction failed: Database error: no such table: trust_policies";
  ASSERT_TRUE(kyr::test::eventually([&] { return capture.sink().count(failed) == 1; }));
  EXPECT_EQ(proposals.fingerprints().size(), 2u);

  token.cancel();
  // Joined before the log is checked, because the stopped line is written on the loop's way out.
  ASSERT_TRUE(run(task.join()).has_value());
  EXPECT_EQ(capture.sink().count("Trust expiration checker started (checking every 1 hour)"), 1u);
  EXPECT_EQ(capture.sink().count("Trust expiration checker stopping (cancellation requested)"), 1u);
  EXPECT_EQ(capture.sink().count("Trust expiration checker stopped"), 1u);
}

class CapabilityCleanupTest : public ExpiryTasksTest {
 protected:
  void SetUp() override {
    // The base comes first: creating the bus goes through run(), which needs what the base fixture
    // sets up.
    ExpiryTasksTest::SetUp();
    bus_ = run(core::message_bus::AsyncMessageBus::create(core::registry::InMemoryRegistry::create()));
    ASSERT_TRUE(bus_);
  }
  void TearDown() override {
    // Reverse order of SetUp: the workers are joined while the runtime is still up, then the bus
    // is released, then the base is torn down. The guard covers a SetUp that failed to make a bus.
    if (bus_) run(bus_->join_workers(5s));
    bus_.reset();
    ExpiryTasksTest::TearDown();
  }
  // Compared only with a value read earlier in the same test, so the starting value does not
  // matter.
  std::uint64_t generation() const { return bus_->capability_validator()->generation(); }
  core::TaskHandle start_cleanup(const core::CancellationToken& token) {
    return core::spawn_task(runtime_.executor(), "capability_expiry_cleanup", token,
                            [storage = storage_, bus = bus_, c = clocks()](core::CancellationToken t) {
                              return capability_expiry_cleanup(storage, bus, std::move(t), c);
                            });
  }

  std::shared_ptr<core::message_bus::AsyncMessageBus> bus_;
};

TEST_F(CapabilityCleanupTest, ModulesWhoseOverrideExpiredBeforeNowAreInvalidatedAtEveryTick) {
  add_override("gone", "1.0.0", kNow - 5);
  add_override("gone", "2.0.0", kNow - 1);  // two rows, two invalidations
  add_override("at-now", "1.0.0", kNow);    // strictly before now only
  add_override("forever", "1.0.0", std::nullopt);
  ScopedLogCapture capture;
  // Read before the task is spawned, since the first pass needs no clock advance and would already
  // have raised it.
  const auto before = generation();
  core::CancellationToken token;
  auto task = start_cleanup(token);
  const auto invalidated = [&] { return capture.sink().count("Expired capability override invalidated"); };
  ASSERT_TRUE(kyr::test::eventually([&] { return invalidated() == 2; }));
  for (const auto& e : capture.sink().events()) {
    if (e.message != "Expired capability override invalidated") continue;
    EXPECT_EQ(e.target, "kyr::sys::capability");
    std::map<std::string, std::string> fields;
    for (const auto& f : e.fields) fields[f.key] = f.value.to_string();
    // The whole map is compared, so an added field fails as well. The version is not among the
    // fields, so the two rows of "gone" give identical events.
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{"event", "sys.capability.expired"}, {"module_name", "gone"}}));
  }
  EXPECT_EQ(generation() - before, 4u);  // two per invalidation

  // Rows stay; a second later "at-now" has expired too, and the next tick finds all three.
  unix_now_->store(kNow + 1);
  // The new time is stored before the clock moves, because the tick may read it at once. The first
  // pass logged 2 and this one finds 3 rows, which makes 5.
  clock_->advance(10s);
  ASSERT_TRUE(kyr::test::eventually([&] { return invalidated() == 5; }));

  token.cancel();
  ASSERT_TRUE(run(task.join()).has_value());
  EXPECT_EQ(capture.sink().count("Capability expiry cleanup task started (checking every 10s)"), 1u);
  EXPECT_EQ(capture.sink().count("Capability expiry cleanup stopping (cancellation requested)"), 1u);
  EXPECT_EQ(capture.sink().count("Capability expiry cleanup task stopped"), 1u);
}

TEST_F(CapabilityCleanupTest, AFailedQueryIsOneWarningAndInvalidatesNothing) {
  add_override("gone", "1.0.0", kNow - 5);
  raw_sql("DROP TABLE capability_overrides");
  // Called directly first, to pin the error text; the loop below is only checked for its fixed
  // warning message.
  auto listed = run(expired_override_modules(*storage_, kNow));
  ASSERT_FALSE(listed);
  // Dropped by another connection: this one finds it gone when the query starts.
  EXPECT_EQ(listed.error(), "Custom error: Failed to query expired overrides: no such table: capability_overrides");

  ScopedLogCapture capture;
  const auto before = generation();
  core::CancellationToken token;
  auto task = start_cleanup(token);
  // The warning shows that the failing pass has really run; without this wait an unchanged
  // generation would prove nothing.
  ASSERT_TRUE(kyr::test::eventually(
      [&] { return capture.sink().count("Failed to query expired capability overrides") == 1; }));
  token.cancel();
  ASSERT_TRUE(run(task.join()).has_value());
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(capture.sink().count("Expired capability override invalidated"), 0u);
}

}  // namespace
}  // namespace kyr::host
