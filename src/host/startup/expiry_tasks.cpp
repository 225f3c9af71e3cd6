/*
 * Runs two periodic passes over a node's mesh database, one for trust policies and one for
 * capability overrides, until their tokens fire. Both share a tick schedule and a query helper,
 * read through the storage's `run`, and act on the rows afterwards. The policy pass gives
 * revocations to an injected proposer, which in the host writes them through Raft in detached
 * tasks; the override pass only invalidates cache entries on the bus. Start-up parks a cancel
 * token and a task handle for each pass in the runtime, the token first.
 */
#include "host/startup/expiry_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/async/race.hpp"
#include "core/async/task.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/mesh/cluster/runtime_mesh.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_host";
constexpr std::string_view kCheckTarget = "kyr_host::trust_expiration_checker";
// The same target as the capability change callback uses, so changes and expiries appear in one
// log stream.
constexpr std::string_view kCapabilityTarget = "kyr::sys::capability";

// A policy without an expiry never matches, because comparing NULL yields NULL in SQL. Rows
// already revoked are left out, so a policy is no longer proposed once its revocation has reached
// this database.
constexpr std::string_view kExpiredPolicies =
    "SELECT fingerprint, name FROM trust_policies WHERE expires_at <= ?1 AND revoked = 0";
// The bound is strict here but inclusive for policies: at now = 1000 a policy with expires_at 1000
// is expired, while an override with the same value is first listed at 1001.
constexpr std::string_view kExpiredOverrides =
    "SELECT module_name FROM capability_overrides\n                 WHERE expires_at IS NOT NULL AND expires_at < ?";

// Waits for the next tick of a schedule that ticks at once and then every `period`;
// false once `cancel` fired. A tick missed while a pass ran late is not made up.
class Ticks {
 public:
  // The first tick is due at construction time, so the first call to next() returns without
  // sleeping.
  Ticks(std::shared_ptr<core::Clock> clock, std::chrono::nanoseconds period)
      : clock_(std::move(clock)), period_(period), due_(clock_->now()) {}

  asio::awaitable<bool> next(const core::CancellationToken& cancel) {
    // The race's result is dropped because the loop condition tells which side ended it; a sleep
    // that returns early simply waits again.
    while (!cancel.is_cancelled() && clock_->now() < due_) {
      (void)co_await core::race(clock_->sleep_until(due_), cancel.cancelled());
    }
    // Checked after the wait as well, so cancellation wins over a tick that is due at the same
    // moment.
    if (cancel.is_cancelled()) co_return false;
    // Adding to the due time rather than to the current time keeps the schedule from drifting:
    // with a 10 s period, a tick due at 10 and taken at 12 is followed by 20, not 22. The max
    // stops a backlog from building up: taken at 45, the next due time is 45 instead of 20.
    due_ = std::max(due_ + period_, clock_->now());
    co_return true;
  }

 private:
  std::shared_ptr<core::Clock> clock_;
  std::chrono::nanoseconds period_;
  core::Clock::TimePoint due_;
};

// Where reading a query's rows failed, with SQLite's error.
struct RowsFailure {
  // The values index the message table in expired_override_modules, so the two must keep the same
  // order.
  enum Step : std::uint8_t { Prepare = 0, Query = 1, Read = 2 } step;
  core::sqlite::SqliteError error;
};

// Every row of `sql` (its one parameter bound to `now`), each made by `read`, through the
// connection's statement cache. Binding and the first step start the query; a later step
// fails a read.
template <class Row, class Read>
std::expected<std::vector<Row>, RowsFailure> rows_at(core::mesh::MeshConnection& c, std::string_view sql,
                                                     std::int64_t now, Read read) {
  auto st = c.cache.prepare(c.db, sql);
  if (!st) return std::unexpected(RowsFailure{RowsFailure::Prepare, std::move(st.error())});
  auto& s = **st;
  if (auto ok = s.bind_int64(1, now); !ok) return std::unexpected(RowsFailure{RowsFailure::Query, std::move(ok.error())});
  std::vector<Row> rows;
  for (;;) {
    auto row = s.step();
    if (!row) {
      // The statement stays in the connection's cache, and a SELECT left unreset would keep its
      // read transaction open.
      s.reset();
      // No rows yet means the very first step failed, which counts as the query failing; an error
      // on the third step, with two rows collected, counts as a read failure.
      return std::unexpected(RowsFailure{rows.empty() ? RowsFailure::Query : RowsFailure::Read, std::move(row.error())});
    }
    if (!*row) break;
    // `read` must return values that own their text, since SQLite may reuse a column's memory at
    // the next step.
    rows.push_back(read(s));
  }
  s.reset();
  return rows;
}

}  // namespace

TrustExpirationChecker::TrustExpirationChecker(std::shared_ptr<core::mesh::SqliteStorage> storage,
                                               ProposeCommand propose, ExpiryClocks clocks)
    : storage_(std::move(storage)), propose_(std::move(propose)), clocks_(std::move(clocks)) {}

asio::awaitable<std::expected<void, std::string>> TrustExpirationChecker::check_expired_policies() {
  // Read once per check, so all rows are judged against the same second.
  const std::int64_t now = clocks_.unix_now();
  // On the blocking pool under the connection lock, as every statement of the mesh
  // database runs: a worker thread never waits on the lock.
  auto body = [now](core::mesh::MeshConnection& c) -> core::StorageResult<std::vector<ExpiredPolicy>> {
    auto found = rows_at<ExpiredPolicy>(c, kExpiredPolicies, now, [](const core::sqlite::Statement& s) {
      return ExpiredPolicy{s.column_text(0), s.column_text(1)};
    });
    // The failing step is dropped here; callers see only the database error.
    if (!found) return std::unexpected(core::mesh::db_error(std::move(found.error().error)));
    return std::move(*found);
  };
  auto listed = co_await storage_->run<std::vector<ExpiredPolicy>>("Thread panic: {}", nullptr, std::move(body));
  if (!listed) co_return std::unexpected(fmt::format("Transaction failed: {}", listed.error().to_string()));
  if (listed->empty()) {
    KYR_LOG_DEBUG(kCheckTarget, "No expired trust policies found");
    co_return std::expected<void, std::string>{};
  }
  KYR_LOG_INFO(kCheckTarget,
               fmt::format("Found {} expired trust policies, initiating auto-revocation", listed->size()));
  std::size_t revoked = 0;
  for (auto& policy : *listed) {
    KYR_LOG_DEBUG(kCheckTarget, fmt::format("Auto-revoking expired policy: {} ({})", policy.name, policy.fingerprint));
    // The fingerprint is copied, not moved, because the log lines below still need it.
    core::KyrCommand command{core::commands::RevokeTrustPolicy{policy.fingerprint, std::string(kExpirationRevoker)}};
    std::expected<void, std::string> proposed;
    // A proposer that throws is treated like one that returns an error, so one bad policy does not
    // keep the rest of the list from being proposed.
    try {
      proposed = propose_(std::move(command));
    } catch (const std::exception& e) {
      proposed = std::unexpected(std::string(e.what()));
    }
    if (proposed) {
      ++revoked;
      KYR_LOG_INFO(kCheckTarget, fmt::format("Auto-revoked expired policy: {} ({})", policy.name, policy.fingerprint));
    } else {
      // A failed proposal does not fail the check. The row still has revoked = 0, so the next
      // hourly check lists the policy again.
      KYR_LOG_WARN(kCheckTarget, fmt::format("Failed to revoke expired policy {} ({}): {}", policy.name,
                                             policy.fingerprint, proposed.error()));
    }
  }
  KYR_LOG_INFO(kCheckTarget, fmt::format("Trust expiration check complete: {} policies revoked", revoked));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> TrustExpirationChecker::run(core::CancellationToken cancel) {
  KYR_LOG_INFO(kTarget, "Trust expiration checker started (checking every 1 hour)");
  Ticks ticks(clocks_.clock, kTrustCheckPeriod);
  // Each check is awaited before the next tick, so checks of one run never overlap. The token is
  // looked at only between them: a check already under way finishes first.
  while (co_await ticks.next(cancel)) {
    KYR_LOG_DEBUG(kTarget, "Running trust policy expiration check");
    auto checked = co_await check_expired_policies();
    // An error is only logged and the loop goes on, which makes the next tick the retry.
    if (!checked) KYR_LOG_ERROR(kTarget, fmt::format("Trust expiration checker error: {}", checked.error()));
  }
  KYR_LOG_INFO(kTarget, "Trust expiration checker stopping (cancellation requested)");
  KYR_LOG_INFO(kTarget, "Trust expiration checker stopped");
}

namespace {

// Parameters are taken by value because the task is detached: its coroutine frame must own the
// node and the command after the proposer has returned.
asio::awaitable<void> propose_on(std::shared_ptr<core::mesh::RuntimeMesh> node, core::KyrCommand command) {
  // Nobody receives an exception from a detached task, so it has to be logged here or it would
  // disappear.
  try {
    if (!co_await node->raft_status()) {
      KYR_LOG_ERROR(kTarget, "Raft not available for trust policy revocation");
      co_return;
    }
    auto written = co_await node->client_write(std::move(command));
    if (!written) {
      KYR_LOG_ERROR(kTarget, fmt::format("Failed to propose trust policy revocation: {}", written.error().to_string()));
    }
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kTarget, fmt::format("Failed to propose trust policy revocation: {}", e.what()));
  }
}

}  // namespace

ProposeCommand propose_trust_revocation(std::shared_ptr<core::mesh::RuntimeMesh> node,
                                        asio::any_io_executor executor) {
  return [node = std::move(node), executor = std::move(executor)](core::KyrCommand command)
             -> std::expected<void, std::string> {
    // The node is copied into each task, so one proposer can serve many commands. The success
    // returned below means only that the task was launched; the outcome of the Raft write shows up
    // in the log alone.
    asio::co_spawn(executor, propose_on(node, std::move(command)), asio::detached);
    return {};
  };
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> expired_override_modules(
    core::mesh::SqliteStorage& storage, std::int64_t now) {
  auto body = [now](core::mesh::MeshConnection& c) -> core::StorageResult<std::vector<std::string>> {
    auto names = rows_at<std::string>(c, kExpiredOverrides, now,
                                      [](const core::sqlite::Statement& s) { return s.column_text(0); });
    if (names) return std::move(*names);
    // Indexed by RowsFailure::Step, so the text names where it failed: an error after the first
    // row reads "Failed to read module name: ...".
    static constexpr std::string_view kSteps[] = {"Failed to prepare query: {}", "Failed to query expired overrides: {}",
                                                  "Failed to read module name: {}"};
    const auto& failed = names.error();
    return std::unexpected(core::StorageError::custom(
        fmt::format(fmt::runtime(kSteps[static_cast<int>(failed.step)]), failed.error.to_string())));
  };
  auto listed = co_await storage.run<std::vector<std::string>>("Thread panic: {}", nullptr, std::move(body));
  if (!listed) co_return std::unexpected(listed.error().to_string());
  co_return std::move(*listed);
}

asio::awaitable<void> capability_expiry_cleanup(std::shared_ptr<core::mesh::SqliteStorage> storage,
                                                std::shared_ptr<core::message_bus::AsyncMessageBus> bus,
                                                core::CancellationToken cancel, ExpiryClocks clocks) {
  KYR_LOG_INFO(kTarget, "Capability expiry cleanup task started (checking every 10s)");
  Ticks ticks(clocks.clock, kCapabilityCleanupPeriod);
  while (co_await ticks.next(cancel)) {
    // The wall clock is read anew for each pass, separately from the clock that paces the ticks.
    auto expired = co_await expired_override_modules(*storage, clocks.unix_now());
    if (!expired) {
      KYR_LOG_WARN(kTarget, "Failed to query expired capability overrides", {{"error", expired.error()}});
      // Goes back to waiting for the next tick; no cache entry is touched when the list could not
      // be read.
      continue;
    }
    // The pass only reads the table, so an expired override is listed and invalidated again on
    // every pass for as long as its row remains.
    for (const auto& name : *expired) {
      bus->invalidate_capability_cache(name);
      KYR_LOG_INFO(kCapabilityTarget, "Expired capability override invalidated",
                   {{"module_name", name}, {"event", "sys.capability.expired"}});
    }
  }
  KYR_LOG_INFO(kTarget, "Capability expiry cleanup stopping (cancellation requested)");
  KYR_LOG_INFO(kTarget, "Capability expiry cleanup task stopped");
}

namespace {

// Parks `token` and the task `body(token)` starts as in the runtime's slots.
template <class Body>
asio::awaitable<void> start_in(CancelSlot& cancel_slot, TaskSlot& task_slot, std::string_view name, Body body) {
  core::CancellationToken token;
  {
    // The token is parked before the task is spawned, so a running task always has its signal in
    // the runtime. The inner scope releases this lock before the task slot's lock is awaited.
    auto slot = co_await cancel_slot.lock();
    *slot = token;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto handle = core::spawn_task(executor, std::string(name), token, std::move(body));
  auto slot = co_await task_slot.lock();
  if (*slot) slot->value().detach();
  *slot = std::move(handle);
}

}  // namespace

asio::awaitable<void> start_expiry_tasks(std::shared_ptr<HostRuntime> runtime, ExpiryClocks clocks) {
  if (!runtime->mesh_cluster) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto node = co_await runtime->mesh_cluster->first_node();
  if (!node) co_return;
  // A worker node keeps no mesh database: there is nothing of its own to check.
  auto storage = node->mesh_storage();
  if (!storage) co_return;
  KYR_LOG_INFO(kTarget, "Starting trust expiration checker for automatic policy revocation");
  // run() is a member coroutine working through `this`; the shared pointer in the lambda below is
  // what keeps the checker alive once this function returns.
  auto checker = std::make_shared<TrustExpirationChecker>(storage, propose_trust_revocation(node, executor), clocks);
  // Named: no temporary in a co_await expression.
  auto check = [checker](core::CancellationToken t) { return checker->run(std::move(t)); };
  co_await start_in(runtime->trust_checker_cancel, runtime->trust_checker_task, "trust_expiration_checker",
                    std::move(check));
  KYR_LOG_INFO(kTarget, "Trust expiration checker started");
  // Without a bus there is no cache to invalidate, so such a host runs the trust checker alone.
  if (!runtime->message_bus) co_return;
  auto clean = [storage, bus = runtime->message_bus, clocks](core::CancellationToken t) {
    return capability_expiry_cleanup(storage, bus, std::move(t), clocks);
  };
  co_await start_in(runtime->capability_cleanup_cancel, runtime->capability_cleanup_task, "capability_expiry_cleanup",
                    std::move(clean));
  KYR_LOG_INFO(kTarget, "Capability expiry cleanup task started");
}

}  // namespace kyr::host
