#include "host/reconcile/reconciliation_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <random>
#include <vector>

#include "core/async/race.hpp"
#include "core/async/task.hpp"
#include "core/log/log.hpp"
#include "host/host_runtime.hpp"
#include "host/reconcile/reconcile_cycle.hpp"
#include "host/reconcile/reconcile_metrics.hpp"
#include "host/reconcile/status_file.hpp"

namespace kyr::host {

namespace {

namespace asio = boost::asio;

enum class Event { Cycle, Status, Shutdown };

// A cycle that throws counts as a failed one; the loop goes on.
asio::awaitable<ReconcileResult<ReconciliationStats>> guarded_cycle(std::shared_ptr<HostRuntime> runtime,
                                                                    FailureCooldowns* cooldowns,
                                                                    const ReconcileSettings& settings,
                                                                    const ReconciliationTotals& totals) {
  try {
    co_return co_await reconcile_cycle(std::move(runtime), cooldowns, settings, totals);
  } catch (const std::exception& e) {
    co_return std::unexpected(ReconcileError::internal(e.what()));
  }
}

class CycleRequest final : public core::registry::RegistryListener {
 public:
  explicit CycleRequest(std::weak_ptr<ReconciliationStatus> status) : status_(std::move(status)) {}
  void on_registry_event(core::registry::RegistryEvent /*event*/) override {
    if (auto status = status_.lock()) status->request_cycle();
  }

 private:
  std::weak_ptr<ReconciliationStatus> status_;
};

// The first tick of the period schedule from `origin` later than `now`.
core::Clock::TimePoint scheduled_after(core::Clock::TimePoint origin, core::Clock::TimePoint now,
                                       std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero() || now < origin) return now;
  const auto periods = (now - origin) / period + 1;
  return origin + periods * period;
}

}  // namespace

bool cycle_changed_something(const ReconciliationStats& s) {
  return s.fetched != 0 || s.verified != 0 || s.loaded != 0 || s.orphans != 0 || s.bundles_removed != 0 ||
         s.errors != 0;
}

asio::awaitable<void> run_reconciliation_loop(std::shared_ptr<HostRuntime> runtime, core::CancellationToken shutdown) {
  // Named, not a temporary: g++ 12 may destroy a temporary of a co_await twice.
  ReconcileSettings settings;
  co_await run_reconciliation_loop(std::move(runtime), std::move(shutdown), std::move(settings));
}

asio::awaitable<void> run_reconciliation_loop(std::shared_ptr<HostRuntime> runtime, core::CancellationToken shutdown,
                                              ReconcileSettings settings) {
  KYR_LOG_INFO(kReconcileLoopTarget, "Reconciliation loop starting (10s interval)");
  runtime->reconciliation_status->running.store(true);
  set_reconciliation_running_gauge(true);
  const bool test_mode = runtime->config().test_mode;
  const auto status_path = runtime->config().status_file;
  const auto started_at = settings.wall_clock();
  auto totals = settings.totals ? settings.totals : std::make_shared<ReconciliationTotals>();
  const auto clock = settings.clock;

  // Both schedules tick at once, then at whole periods from here.
  const auto origin = clock->now();
  auto cycle_due = origin;
  auto status_due = origin;
  std::uint64_t cycle = 0;
  FailureCooldowns cooldowns;
  std::mt19937_64 pick(std::random_device{}());
  bool requested = false;  // the cycle due now was asked for

  for (;;) {
    const auto now = clock->now();
    std::vector<Event> ready;
    if (now >= cycle_due) ready.push_back(Event::Cycle);
    if (test_mode && now >= status_due) ready.push_back(Event::Status);
    if (shutdown.is_cancelled()) ready.push_back(Event::Shutdown);
    if (ready.empty()) {
      const auto deadline = test_mode ? std::min(cycle_due, status_due) : cycle_due;
      auto woke = co_await core::race(clock->sleep_until(deadline), shutdown.cancelled(),
                                      runtime->reconciliation_status->wake.second.recv());
      // Asked for: this cycle now, the schedule kept.
      if (woke.index() == 2 && cycle_due > clock->now()) {
        cycle_due = clock->now();
        requested = true;
      }
      continue;
    }
    const auto event = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(pick)];

    if (event == Event::Shutdown) break;

    if (event == Event::Status) {
      status_due += settings.status_period;
      if (!status_path) continue;
      std::expected<void, std::string> written;
      try {
        written = co_await write_status_snapshot(runtime, *status_path, started_at, settings.wall_clock());
      } catch (const std::exception& e) {
        written = std::unexpected(std::string(e.what()));
      }
      if (!written) KYR_LOG_WARN(kReconcileLoopTarget, "Failed to write status file", {{"error", written.error()}});
      continue;
    }

    if (requested) {
      requested = false;
      cycle_due = scheduled_after(origin, clock->now(), settings.cycle_period);
    } else {
      cycle_due += settings.cycle_period;
    }
    cycle += 1;
    KYR_LOG_DEBUG(kReconcileLoopTarget, "Reconciliation cycle starting", {{"cycle", cycle}});
    const auto began = clock->now();
    auto outcome = co_await guarded_cycle(runtime, &cooldowns, settings, *totals);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - began);
    if (!outcome) {
      KYR_LOG_ERROR(kReconcileLoopTarget, "Reconciliation cycle failed",
                    {{"cycle", cycle}, {"duration_ms", whole_millis(elapsed)}, {"error", outcome.error().to_string()}});
      totals->errors.fetch_add(1);
      record_reconciliation_failure();
      continue;
    }
    const auto& s = *outcome;
    const auto fields = cycle_log_fields(cycle, elapsed, s);
    // Every 10 s: a cycle that changed nothing is only worth a debug line.
    if (cycle_changed_something(s)) {
      KYR_LOG_INFO(kReconcileLoopTarget, "Reconciliation cycle completed", std::span<const core::log::Field>(fields));
    } else {
      KYR_LOG_DEBUG(kReconcileLoopTarget, "Reconciliation cycle completed", std::span<const core::log::Field>(fields));
    }
    record_reconciliation_metrics(*totals, *clock, elapsed, s);
  }

  KYR_LOG_INFO(kReconcileLoopTarget, "Reconciliation loop shutting down", {{"cycle", cycle}});
  runtime->reconciliation_status->running.store(false);
  set_reconciliation_running_gauge(false);
  KYR_LOG_INFO(kReconcileLoopTarget, "Reconciliation loop stopped");
}

asio::awaitable<ReconcileResult<ReconciliationStats>> run_startup_reconciliation(std::shared_ptr<HostRuntime> runtime) {
  ReconcileSettings settings;
  co_return co_await run_startup_reconciliation(std::move(runtime), std::move(settings));
}

asio::awaitable<ReconcileResult<ReconciliationStats>> run_startup_reconciliation(std::shared_ptr<HostRuntime> runtime,
                                                                                 ReconcileSettings settings) {
  KYR_LOG_INFO(kReconcileStartupTarget, "Running startup reconciliation for crash recovery");
  // Read only: the start-up run sees the totals as they are (no cycle recorded yet).
  auto totals = settings.totals ? settings.totals : std::make_shared<ReconciliationTotals>();
  const auto began = settings.clock->now();
  auto outcome = co_await guarded_cycle(std::move(runtime), nullptr, settings, *totals);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.clock->now() - began);
  if (!outcome) {
    KYR_LOG_WARN(kReconcileStartupTarget, "Startup reconciliation failed",
                 {{"error", outcome.error().to_string()}, {"duration_ms", whole_millis(elapsed)}});
    co_return outcome;
  }
  const auto& s = *outcome;
  KYR_LOG_INFO(kReconcileStartupTarget, "Startup reconciliation complete",
               {{"registered", s.registered},
                {"running", s.running},
                {"bundles_fetched", s.fetched},
                {"modules_loaded", s.loaded},
                {"errors", s.errors},
                {"duration_ms", whole_millis(elapsed)}});
  record_startup_reconciliation_metrics(elapsed, s);
  co_return outcome;
}

asio::awaitable<void> start_reconciliation(std::shared_ptr<HostRuntime> runtime, ReconcileSettings settings) {
  if (!runtime->bundle_cache) co_return;
  KYR_LOG_INFO(kReconcileLoopTarget, "Starting reconciliation loop for self-healing module lifecycle");
  // A module registered, moved or removed anywhere may be this node's to start or stop:
  // the placement takes effect at once, not at the period's end.
  if (runtime->registry && runtime->mesh_cluster) {
    (void)co_await runtime->registry->add_change_listener(std::make_shared<CycleRequest>(runtime->reconciliation_status));
  }
  auto first = co_await run_startup_reconciliation(runtime, settings);
  if (!first) {
    KYR_LOG_WARN(kReconcileStartupTarget, "Startup reconciliation failed, will retry in main loop",
                 {{"error", first.error().to_string()}});
  }
  core::CancellationToken token;
  {
    auto slot = co_await runtime->reconciliation_cancel.lock();
    *slot = token;
  }
  auto body = [runtime, settings](core::CancellationToken t) -> asio::awaitable<void> {
    return run_reconciliation_loop(runtime, std::move(t), settings);
  };
  auto handle = core::spawn_task(co_await asio::this_coro::executor, "reconciliation_loop", token, std::move(body));
  {
    auto slot = co_await runtime->reconciliation_task.lock();
    // An earlier handle is let go; its task runs on.
    if (*slot) slot->value().detach();
    *slot = std::move(handle);
  }
  runtime->reconciliation_status->running.store(true);
  set_reconciliation_running_gauge(true);
  KYR_LOG_INFO(kReconcileLoopTarget, "Reconciliation loop started");
}

}  // namespace kyr::host
