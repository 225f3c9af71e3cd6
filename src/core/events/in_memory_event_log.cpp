/*
 * Keeps published events in memory for as long as a node may still need them resent. append stores
 * an event, add_pending ties a target node to it, and settle says that no more first-time entries
 * will follow. An event leaves once it is settled and its last pending entry is gone, whichever
 * happens later. A single mutex guards both maps and the running totals, and no coroutine here
 * suspends while holding it.
 */
#include "core/events/in_memory_event_log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kyr::core {
namespace {

// What a held event costs beyond its fixed part: every field a publisher sizes.
std::size_t payload_size(const Event& e) {
  // append adds this figure to the running total and release_if_unused subtracts it again, so it
  // must give the same result both times; a stored event must not change in size.
  return (e.payload ? e.payload->size() : 0) + e.topic.size() + e.correlation_id.value_or("").size() +
         e.idempotency_key.value_or("").size() + e.source.name.size() + e.source.version.size() +
         e.source.instance.size();
}

}  // namespace

// A null clock selects the steady clock, so the times kept in entries need not be calendar times.
InMemoryEventLog::InMemoryEventLog(std::shared_ptr<Clock> clock, InMemoryEventLogLimits limits)
    : clock_(clock ? std::move(clock) : steady_clock()), limits_(limits) {}

std::uint64_t InMemoryEventLog::now_ms() const {
  const auto since = clock_->now().time_since_epoch();
  // Clamped at zero because a negative reading would turn into an enormous unsigned time.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

// Call with the mutex held, and do not use the iterator afterwards, as the entry may be erased.
// The settled flag matters when one node's entry is removed before the next node's is added: the
// count touches zero, yet the event is still needed.
void InMemoryEventLog::release_if_unused(std::map<std::uint64_t, Stored>::iterator it) {
  if (it->second.pending != 0 || !it->second.settled) return;
  payload_bytes_ -= payload_size(it->second.event);
  events_.erase(it);
}

boost::asio::awaitable<Result<EventLogId>> InMemoryEventLog::append(Event event) {
  const auto bytes = payload_size(event);
  std::lock_guard lock(mutex_);
  if (events_.size() >= limits_.max_events) {
    co_return std::unexpected(CoreError::resource_exhaustion("event log entries", limits_.max_events));
  }
  // Written as a subtraction so that a huge size cannot overflow a sum; the total never exceeds
  // the limit, so the difference cannot wrap. With a limit of 100 and 90 held, 10 more bytes fit
  // and 11 are refused.
  if (bytes > limits_.max_payload_bytes - payload_bytes_) {
    co_return std::unexpected(CoreError::resource_exhaustion("event log bytes", limits_.max_payload_bytes));
  }
  // Taken only after both limits pass, so a refused event uses up no id. Ids grow with each
  // append, which keeps the map in append order.
  const auto id = next_event_id_++;
  payload_bytes_ += bytes;
  events_.emplace(id, Stored{std::move(event)});
  co_return EventLogId{id};
}

boost::asio::awaitable<Result<std::vector<Event>>> InMemoryEventLog::read_range(EventLogId from, EventLogId to) {
  std::vector<Event> out;
  std::lock_guard lock(mutex_);
  // Both bounds are inclusive. Ids already released are skipped, and a range whose start lies
  // above its end yields an empty list.
  for (auto it = events_.lower_bound(from.value); it != events_.end() && it->first <= to.value; ++it) {
    if (out.size() == kMaxReadRange) break;
    out.push_back(it->second.event);
  }
  co_return out;
}

boost::asio::awaitable<Result<void>> InMemoryEventLog::add_pending(EventLogId id, std::string target_node) {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(id.value);
  if (it == events_.end()) co_return std::unexpected(CoreError::runtime(fmt::format("{} is not in the log", id.debug_string())));
  if (pending_.size() >= limits_.max_pending) {
    co_return std::unexpected(CoreError::resource_exhaustion("pending events", limits_.max_pending));
  }
  const auto now = now_ms();
  const auto pending_id = next_pending_id_++;
  // The retry time equals the creation time, so the entry is due at once. Nothing looks for
  // duplicates: adding the same node twice makes two entries, each counted on the event.
  pending_.emplace(pending_id, PendingEvent{pending_id, id, std::move(target_node), 0, now, now});
  ++it->second.pending;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<PendingEvent>>> InMemoryEventLog::fetch_pending(std::size_t limit) {
  std::vector<PendingEvent> out;
  std::lock_guard lock(mutex_);
  const auto now = now_ms();
  // Entries come in order of pending id as copies and are not reserved. Until one is removed or
  // rescheduled, the next fetch returns it again.
  for (const auto& [id, entry] : pending_) {
    if (out.size() >= limit) break;
    if (entry.next_retry_at <= now) out.push_back(entry);
  }
  co_return out;
}

boost::asio::awaitable<Result<void>> InMemoryEventLog::remove_pending(std::uint64_t pending_id) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(pending_id);
  // An unknown id counts as success, so removing an entry twice is harmless.
  if (it == pending_.end()) co_return Result<void>{};
  // Looked up before the erase, which invalidates the iterator holding the event's id.
  const auto event = events_.find(it->second.event_log_id.value);
  pending_.erase(it);
  if (event != events_.end()) {
    --event->second.pending;
    release_if_unused(event);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> InMemoryEventLog::mark_delivered(EventLogId, std::string) {
  co_return Result<void>{};  // only what is still owed is kept
}

boost::asio::awaitable<Result<void>> InMemoryEventLog::schedule_retry(std::uint64_t pending_id,
                                                                      std::uint64_t base_delay_ms,
                                                                      std::uint64_t max_delay_ms) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(pending_id);
  if (it == pending_.end()) co_return Result<void>{};
  auto& entry = it->second;
  // Counted before the delay is worked out, so the first failure already doubles the base. With
  // base 100 and maximum 1000, successive calls give 200, 400, 800 and then 1000 ms.
  if (entry.retries < UINT32_MAX) ++entry.retries;
  // Doubling stops at the bound, so no shift or product overflows.
  std::uint64_t delay = std::min(base_delay_ms, max_delay_ms);
  for (std::uint32_t i = 0; i < entry.retries && delay < max_delay_ms; ++i) delay = std::min(delay * 2, max_delay_ms);
  entry.next_retry_at = now_ms() + delay;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::size_t>> InMemoryEventLog::count_pending() {
  std::lock_guard lock(mutex_);
  co_return pending_.size();
}

boost::asio::awaitable<Result<std::size_t>> InMemoryEventLog::cleanup_old_pending(std::uint64_t max_age_seconds) {
  std::lock_guard lock(mutex_);
  const auto now = now_ms();
  // An age too large to express in milliseconds becomes the maximum value, which no entry can
  // exceed, so nothing is removed.
  const auto max_age_ms = max_age_seconds > UINT64_MAX / 1000 ? UINT64_MAX : max_age_seconds * 1000;
  std::size_t removed = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // An entry created later than the current reading gets age zero instead of wrapping. The bound
    // is inclusive: with 60 seconds, an entry aged 60000 ms stays and one aged 60001 ms goes.
    if (now - std::min(now, it->second.created_at) <= max_age_ms) {
      ++it;
      continue;
    }
    const auto event = events_.find(it->second.event_log_id.value);
    // Erasing returns the next position, so the loop advances only in the branch that keeps an
    // entry.
    it = pending_.erase(it);
    ++removed;
    if (event != events_.end()) {
      --event->second.pending;
      release_if_unused(event);
    }
  }
  co_return removed;
}

// If every node has confirmed already, or none was ever pending, the event is dropped right here;
// otherwise the removal of its last entry drops it. An unknown id is ignored.
void InMemoryEventLog::settle(EventLogId id) {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(id.value);
  if (it == events_.end()) return;
  it->second.settled = true;
  release_if_unused(it);
}

std::size_t InMemoryEventLog::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace kyr::core
