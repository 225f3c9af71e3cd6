#pragma once
// EventLog: an optional store of published events with a pending queue of (event, node)
// pairs that still await a node's confirmation. The bus attaches one only when a log is
// provided (InMemoryEventLog is the node's).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/event_bus/event.hpp"

namespace kyr::core {

struct EventLogId {
  std::uint64_t value = 0;

  // "EventLogId(<n>)"
  [[nodiscard]] std::string debug_string() const { return "EventLogId(" + std::to_string(value) + ")"; }
  friend auto operator<=>(const EventLogId&, const EventLogId&) = default;
};

// One entry of the pending queue as the log hands it out.
struct PendingEvent {
  std::uint64_t pending_id = 0;  // key of remove_pending and schedule_retry
  EventLogId event_log_id;
  std::string target_node;
  std::uint32_t retries = 0;     // failed resends so far; the log counts each schedule_retry
  // Kept by the log for its own use; the bus neither reads nor sets them.
  std::uint64_t created_at = 0;
  std::uint64_t next_retry_at = 0;
};

// Implementations must accept concurrent calls: publishers append and add pending entries
// while the retry loop fetches and removes them.
class EventLog {
 public:
  virtual ~EventLog() = default;

  virtual boost::asio::awaitable<Result<EventLogId>> append(Event event) = 0;
  // With the same id as both bounds: the event stored under it first, or an empty list when
  // the log no longer holds it.
  virtual boost::asio::awaitable<Result<std::vector<Event>>> read_range(EventLogId from, EventLogId to) = 0;
  virtual boost::asio::awaitable<Result<void>> add_pending(EventLogId id, std::string target_node) = 0;
  // At most `limit` entries due for a resend now.
  virtual boost::asio::awaitable<Result<std::vector<PendingEvent>>> fetch_pending(std::size_t limit) = 0;
  // The entry is never fetched again.
  virtual boost::asio::awaitable<Result<void>> remove_pending(std::uint64_t pending_id) = 0;
  virtual boost::asio::awaitable<Result<void>> mark_delivered(EventLogId id, std::string target_node) = 0;
  // Counts one more failed resend and spaces the next one between the two bounds.
  virtual boost::asio::awaitable<Result<void>> schedule_retry(std::uint64_t pending_id, std::uint64_t base_delay_ms,
                                                              std::uint64_t max_delay_ms) = 0;
  // Whether this log keeps a pending queue at all.
  [[nodiscard]] virtual bool supports_pending() const = 0;
  virtual boost::asio::awaitable<Result<std::size_t>> count_pending() = 0;
  // Removes the entries older than `max_age_seconds`; returns how many went.
  virtual boost::asio::awaitable<Result<std::size_t>> cleanup_old_pending(std::uint64_t max_age_seconds) = 0;
  // The publish of the event has recorded every node's first outcome: a log that keeps
  // events only for their pending entries may let it go once none names it.
  virtual void settle(EventLogId) {}
};

}  // namespace kyr::core
