#pragma once
// The node's event log, in memory: it keeps an event only while some node still has to
// confirm it (a pending entry names it) or while its publish is still recording outcomes,
// so a node that answers every send costs it nothing. Bounded by entries and by bytes;
// past a bound, `append` and `add_pending` fail and the bus goes on without the log.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/async/clock.hpp"
#include "core/events/event_log.hpp"

namespace kyr::core {

struct InMemoryEventLogLimits {
  std::size_t max_pending = 100000;
  std::size_t max_events = 100000;
  // Bytes of the events held (payload and texts), which publishers decide.
  std::size_t max_payload_bytes = 256ULL * 1024 * 1024;
};

class InMemoryEventLog final : public EventLog {
 public:
  explicit InMemoryEventLog(std::shared_ptr<Clock> clock = steady_clock(), InMemoryEventLogLimits limits = {});

  boost::asio::awaitable<Result<EventLogId>> append(Event event) override;
  // At most kMaxReadRange events, the lowest ids first.
  boost::asio::awaitable<Result<std::vector<Event>>> read_range(EventLogId from, EventLogId to) override;
  // Fails when the event is not held or the queue is full.
  boost::asio::awaitable<Result<void>> add_pending(EventLogId id, std::string target_node) override;
  // Due entries in the order they were added.
  boost::asio::awaitable<Result<std::vector<PendingEvent>>> fetch_pending(std::size_t limit) override;
  boost::asio::awaitable<Result<void>> remove_pending(std::uint64_t pending_id) override;
  boost::asio::awaitable<Result<void>> mark_delivered(EventLogId id, std::string target_node) override;
  // The n-th failed resend waits min(base × 2^n, max) ms.
  boost::asio::awaitable<Result<void>> schedule_retry(std::uint64_t pending_id, std::uint64_t base_delay_ms,
                                                      std::uint64_t max_delay_ms) override;
  [[nodiscard]] bool supports_pending() const override { return true; }
  boost::asio::awaitable<Result<std::size_t>> count_pending() override;
  // Age from the entry's `add_pending`.
  boost::asio::awaitable<Result<std::size_t>> cleanup_old_pending(std::uint64_t max_age_seconds) override;
  void settle(EventLogId id) override;

  static constexpr std::size_t kMaxReadRange = 1000;
  [[nodiscard]] std::size_t event_count() const;

 private:
  struct Stored {
    Event event;
    std::size_t pending = 0;  // entries naming it
    bool settled = false;
  };
  [[nodiscard]] std::uint64_t now_ms() const;
  // Drops the event once nothing needs it. Under the mutex.
  void release_if_unused(std::map<std::uint64_t, Stored>::iterator it);

  std::shared_ptr<Clock> clock_;
  InMemoryEventLogLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Stored> events_;
  std::map<std::uint64_t, PendingEvent> pending_;
  std::size_t payload_bytes_ = 0;
  std::uint64_t next_event_id_ = 1;
  std::uint64_t next_pending_id_ = 1;
};

}  // namespace kyr::core
