/*
 * Lets a test script how remote nodes and the event log behave, and then read back what the bus
 * asked of them. The router does little more than hand out the transport, which records a
 * publication before it answers as told. The log fake keeps its call records apart from the queue
 * it serves, so a test fills that queue itself. Answers, failure flags and queue contents are set
 * before the code under test runs, and copies of the records are read afterwards.
 */
#pragma once
// In-test stand-ins for the bus's optional collaborators: a transport whose nodes answer
// as told, a router that holds it, and an event log kept in memory that records calls.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events/event_log.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "support/mesh_transport_stub.hpp"

namespace kyr::core::testing {

// How a node answers an EventPublication.
enum class NodeAnswer { Confirm, ReportFailure, OtherKind, TransportError, Hang };

// Contacts no one: the answer is looked up by node name, and a node without an entry confirms.
// Sends that fail or hang are still listed by sent().
class FakeTransport final : public kyr::test::MeshTransportStub {
 public:
  struct Sent {
    std::string node;
    std::string correlation_id;
    std::vector<std::uint8_t> payload;
  };

  // Replaces the node's earlier answer. It is read when a send starts, so a send already hanging
  // is not affected.
  void answer(std::string node, NodeAnswer how) {
    std::lock_guard lock(mutex_);
    answers_[std::move(node)] = how;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  boost::asio::awaitable<mesh::TransportResult<mesh::MeshMessage>> send_mesh_message(
      std::string node, mesh::MeshMessage message, std::optional<std::chrono::milliseconds> = std::nullopt) override {
    NodeAnswer how = NodeAnswer::Confirm;
    std::string correlation_id;
    {
      std::lock_guard lock(mutex_);
      // std::get throws on another kind of message, so this fake accepts event publications alone.
      // The id is copied out because pub is not visible after this block.
      const auto& pub = std::get<mesh::EventPublication>(message);
      correlation_id = pub.correlation_id;
      // Copies the envelope's bytes, so the envelope must not be null.
      sent_.push_back({node, pub.correlation_id, *pub.envelope});
      if (auto it = answers_.find(node); it != answers_.end()) how = it->second;
    }
    switch (how) {
      case NodeAnswer::Confirm:
        co_return mesh::EventPublicationAck{correlation_id, true, ""};
      case NodeAnswer::ReportFailure:
        co_return mesh::EventPublicationAck{correlation_id, false, "no such module"};
      // A successful result that holds the wrong kind of message: the caller has to check the kind
      // as well as the success.
      case NodeAnswer::OtherKind:
        co_return mesh::BundleHasResult{"ping_reply", false};
      case NodeAnswer::TransportError:
        co_return std::unexpected(mesh::TransportError::connection_failed("connection refused"));
      // Leaves the switch to reach the timer below; the other answers return from inside it.
      case NodeAnswer::Hang:
        break;
    }
    // An hour stands for no answer, so the caller's own limit has to end the wait. redirect_error
    // stores the cancellation in ec instead of throwing, and the send then returns a timeout.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return std::unexpected(mesh::TransportError::timeout());
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, NodeAnswer> answers_;
  std::vector<Sent> sent_;
};

class FakeRouter final : public message_bus::MeshRouter {
 public:
  explicit FakeRouter(std::shared_ptr<mesh::MeshTransport> t) : transport_(std::move(t)) {}
  boost::asio::awaitable<Result<message_bus::Response>> route_message(std::string, message_bus::BusMessage,
                                                                   std::chrono::steady_clock::time_point) override {
    co_return std::unexpected(CoreError::no_route("not in these tests"));
  }
  [[nodiscard]] std::shared_ptr<mesh::MeshTransport> transport() const override { return transport_; }

 private:
  std::shared_ptr<mesh::MeshTransport> transport_;
};

// The mutex guards the records and the methods' changes to the containers, and is not held across
// a suspension, as no method awaits anything. The public fields can be reached without it, so a
// test should touch them while no call is running.
class FakeEventLog final : public EventLog {
 public:
  // The flag decides what supports_pending() reports and nothing else; the other methods work the
  // same either way.
  explicit FakeEventLog(bool pending = true) : pending_(pending) {}

  // What the log was asked; read after the calls.
  struct Calls {
    int count_pending = 0;
    std::vector<std::uint64_t> cleanup_ages;
    std::vector<std::uint64_t> removed;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> scheduled;
    std::vector<std::pair<std::uint64_t, std::string>> delivered;
    std::vector<std::pair<std::uint64_t, std::string>> added;
  };

  std::map<std::uint64_t, Event> events;
  // Filled by the test: add_pending records its call but puts nothing here.
  std::vector<PendingEvent> pending;
  std::optional<std::size_t> reported_count;  // what count_pending says instead of the queue's size
  bool fail_append = false;
  bool fail_count = false;
  bool fail_fetch = false;
  // Makes fetch_pending return the whole queue, for example five entries for a limit of 2, to show
  // what a caller does with more than it asked for.
  bool ignore_fetch_limit = false;
  // Reads that start at this id fail and others work, so one bad record can sit among good ones.
  std::optional<std::uint64_t> fail_read_of;

  Calls calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::awaitable<Result<EventLogId>> append(Event event) override {
    // Fails before an id is taken, so the next successful append gets the id this one would have
    // had.
    if (fail_append) co_return std::unexpected(CoreError::runtime("disk full"));
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    events.emplace(id, std::move(event));
    co_return EventLogId{id};
  }
  // The end of the range is ignored: the result holds the event at from, or is empty without an
  // error when there is none.
  boost::asio::awaitable<Result<std::vector<Event>>> read_range(EventLogId from, EventLogId) override {
    if (fail_read_of == from.value) co_return std::unexpected(CoreError::runtime("corrupt record"));
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    if (auto it = events.find(from.value); it != events.end()) out.push_back(it->second);
    co_return out;
  }
  boost::asio::awaitable<Result<void>> add_pending(EventLogId id, std::string node) override {
    std::lock_guard lock(mutex_);
    calls_.added.emplace_back(id.value, node);
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<std::vector<PendingEvent>>> fetch_pending(std::size_t limit) override {
    if (fail_fetch) co_return std::unexpected(CoreError::runtime("locked"));
    std::lock_guard lock(mutex_);
    const auto n = ignore_fetch_limit ? pending.size() : std::min(limit, pending.size());
    std::vector<PendingEvent> out(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    co_return out;
  }
  boost::asio::awaitable<Result<void>> remove_pending(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    // Recorded even when no entry matches, so a repeated removal shows up in the records.
    calls_.removed.push_back(id);
    std::erase_if(pending, [&](const PendingEvent& p) { return p.pending_id == id; });
    co_return Result<void>{};
  }
  // Records the call and leaves the pending queue as it is.
  boost::asio::awaitable<Result<void>> mark_delivered(EventLogId id, std::string node) override {
    std::lock_guard lock(mutex_);
    calls_.delivered.emplace_back(id.value, node);
    co_return Result<void>{};
  }
  // Keeps no due time: the entry's retry count goes up by one, and the next fetch can return it at
  // once.
  boost::asio::awaitable<Result<void>> schedule_retry(std::uint64_t id, std::uint64_t base, std::uint64_t max) override {
    std::lock_guard lock(mutex_);
    calls_.scheduled.emplace_back(id, base, max);
    for (auto& p : pending) {
      if (p.pending_id == id) ++p.retries;
    }
    co_return Result<void>{};
  }
  [[nodiscard]] bool supports_pending() const override { return pending_; }
  boost::asio::awaitable<Result<std::size_t>> count_pending() override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed calls are included.
    ++calls_.count_pending;
    if (fail_count) co_return std::unexpected(CoreError::runtime("count failed"));
    co_return reported_count.value_or(pending.size());
  }
  boost::asio::awaitable<Result<std::size_t>> cleanup_old_pending(std::uint64_t age) override {
    std::lock_guard lock(mutex_);
    calls_.cleanup_ages.push_back(age);
    // A fixed count that a test can recognise; no pending entry is removed.
    co_return std::size_t{7};
  }

 private:
  const bool pending_;
  mutable std::mutex mutex_;
  Calls calls_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kyr::core::testing
