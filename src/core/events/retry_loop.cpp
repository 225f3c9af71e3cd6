// The at-least-once retry loop: resends the event log's pending entries to their nodes
// once a tick until each is confirmed, exhausted or gone from the log.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/race.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/event_codec.hpp"
#include "core/events/remote_delivery.hpp"
#include "core/log/log.hpp"

namespace kyr::core {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

// Waits for the tick or for shutdown, whichever comes first, and awaits the cycle before waiting
// again, so cycles of one loop never overlap.
asio::awaitable<void> event_retry_loop(std::shared_ptr<EventBus> bus, CancellationToken shutdown,
                                       RetryLoopConfig config) {
  // First tick at once; a tick missed while a cycle ran comes right after it.
  auto next_tick = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  KYR_LOG_INFO(kTarget, "EventBus at-least-once retry loop started",
               {{"retry_interval_ms", static_cast<std::uint64_t>(config.retry_interval.count())},
                {"batch_size", static_cast<std::uint64_t>(config.batch_size)},
                {"base_delay_ms", config.base_delay_ms},
                {"max_delay_ms", config.max_delay_ms},
                {"max_retries", static_cast<std::uint64_t>(config.max_retries)}});
  for (;;) {
    // An expiry already in the past fires at once. With a 5 s interval and a first cycle that
    // takes 12 s, the ticks due at 5 and 10 run back to back, and if they are short the next one
    // waits for 15.
    timer.expires_at(next_tick);
    auto woke = co_await race(shutdown.cancelled(), timer.async_wait(asio::use_awaitable));
    // Index 0 is the shutdown token, passed to race first. The loop looks at it between cycles,
    // not during one.
    if (woke.index() == 0) {
      KYR_LOG_INFO(kTarget, "EventBus retry loop shutting down");
      co_return;
    }
    // Counts from the planned time, not from now, so late wake-ups do not add up to a drift.
    next_tick += config.retry_interval;
    const auto processed = co_await bus->run_retry_cycle(config);
    if (processed > 0) {
      KYR_LOG_DEBUG(kTarget, "EventBus retry loop processed pending events",
                    {{"processed", static_cast<std::uint64_t>(processed)}});
    }
  }
}

}  // namespace

TaskHandle EventBus::start_retry_loop(const boost::asio::any_io_executor& executor, std::shared_ptr<EventBus> bus,
                                      CancellationToken shutdown, RetryLoopConfig config) {
  // The lambda is no coroutine itself: it passes the bus and the config by value into
  // event_retry_loop, whose frame then owns them. The loop holds the bus strongly and keeps it
  // alive until it ends.
  auto body = [bus = std::move(bus), config](CancellationToken token) -> asio::awaitable<void> {
    return event_retry_loop(bus, std::move(token), config);
  };
  return spawn_task(executor, "eventbus-retry-loop", std::move(shutdown), std::move(body));
}

// Handles one batch of pending entries in sequence and returns how many it went through, dropped
// and failed ones included. A node that does not answer delays the entries behind it by up to
// `config.send_limit`.
asio::awaitable<std::size_t> EventBus::run_retry_cycle(const RetryLoopConfig& config) {
  // A local copy, so the whole cycle works on the same log across its awaits.
  const auto log = event_log_;
  if (!log || !log->supports_pending() || !router_) co_return 0;
  // Counting and cleaning up are housekeeping: if either fails, the error is logged and the batch
  // is still fetched.
  if (auto count = co_await log->count_pending(); !count) {
    KYR_LOG_ERROR(kTarget, "Failed to get pending count", {{"error", count.error().to_string()}});
  } else if (*count > kMaxPendingEvents) {
    KYR_LOG_WARN(kTarget, "Pending queue over limit, cleaning up old events",
                 {{"pending_count", static_cast<std::uint64_t>(*count)},
                  {"max_allowed", static_cast<std::uint64_t>(kMaxPendingEvents)}});
    if (auto cleaned = co_await log->cleanup_old_pending(kOldPendingAgeSeconds); cleaned) {
      KYR_LOG_INFO(kTarget, "Cleaned up old pending events", {{"cleaned_count", static_cast<std::uint64_t>(*cleaned)}});
    } else {
      KYR_LOG_ERROR(kTarget, "Failed to cleanup old pending events", {{"error", cleaned.error().to_string()}});
    }
  } else {
    KYR_LOG_DEBUG(kTarget, "Pending queue size", {{"pending_count", static_cast<std::uint64_t>(*count)}});
  }
  auto batch = co_await log->fetch_pending(config.batch_size);
  if (!batch) {
    KYR_LOG_ERROR(kTarget, "Failed to get pending events for retry", {{"error", batch.error().to_string()}});
    co_return 0;
  }
  if (batch->empty()) co_return 0;
  // A log that hands out more than it was asked for still gets one batch per tick.
  if (batch->size() > config.batch_size) batch->resize(config.batch_size);
  KYR_LOG_DEBUG(kTarget, "Processing pending event retries", {{"count", static_cast<std::uint64_t>(batch->size())}});
  // Taken once, so the whole batch goes through the same transport.
  const auto transport = router_->transport();
  std::size_t handled = 0;
  for (const auto& entry : *batch) {
    ++handled;
    const auto log_id = entry.event_log_id.debug_string();
    // Tested before sending: with max_retries 5, entries at 0 to 4 are sent again, and one at 5 is
    // removed without another attempt.
    if (entry.retries >= config.max_retries) {
      KYR_LOG_ERROR(kTarget, "At-least-once delivery exhausted retries, dropping event",
                    {{"pending_id", entry.pending_id}, {"event_log_id", log_id}, {"target_node", entry.target_node},
                     {"retries", static_cast<std::uint64_t>(entry.retries)}});
      (void)co_await log->remove_pending(entry.pending_id);
      continue;
    }
    // The same id at both ends asks for just that one event.
    auto events = co_await log->read_range(entry.event_log_id, entry.event_log_id);
    if (!events) {
      KYR_LOG_ERROR(kTarget, "Failed to read event from log for retry",
                    {{"event_log_id", log_id}, {"error", events.error().to_string()}});
      (void)co_await log->remove_pending(entry.pending_id);
      continue;
    }
    if (events->empty()) {
      KYR_LOG_WARN(kTarget, "Event not found in log for retry - already expired?", {{"event_log_id", log_id}});
      (void)co_await log->remove_pending(entry.pending_id);
      continue;
    }
    // Refers into `events`, which lives to the end of this iteration and so outlasts the awaited
    // send.
    const auto& event = events->front();
    auto encoded = serialize_event(event);
    // Encoding the same event would fail again next time, so the entry is removed instead of
    // rescheduled.
    if (!encoded) {
      KYR_LOG_ERROR(kTarget, "Failed to serialize event for retry", {{"error", encoded.error()}});
      (void)co_await log->remove_pending(entry.pending_id);
      continue;
    }
    // A router without a transport cannot send; the entry waits for its next turn.
    std::optional<mesh::TransportResult<mesh::MeshMessage>> answer;
    if (transport) {
      auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
      answer = co_await send_within(transport, entry.target_node, event_publication(std::move(payload)),
                                    config.send_limit);
    }
    // `answer` is empty after a timeout and also when there was no transport; both go to the else
    // branch and are scheduled again. Removal goes by pending_id, so it concerns this entry alone
    // and not the event in the log.
    if (answer && confirms_delivery(*answer)) {
      KYR_LOG_DEBUG(kTarget, "At-least-once retry succeeded",
                    {{"target_node", entry.target_node}, {"topic", event.topic},
                     {"retries", static_cast<std::uint64_t>(entry.retries)}});
      (void)co_await log->remove_pending(entry.pending_id);
    } else {
      KYR_LOG_WARN(kTarget, "At-least-once retry failed, scheduling next retry",
                   {{"target_node", entry.target_node}, {"topic", event.topic},
                    {"retry", static_cast<std::uint64_t>(entry.retries) + 1}});
      (void)co_await log->schedule_retry(entry.pending_id, config.base_delay_ms, config.max_delay_ms);
    }
  }
  co_return handled;
}

}  // namespace kyr::core
