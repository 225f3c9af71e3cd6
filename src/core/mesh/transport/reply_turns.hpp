#pragma once
// The replies owed on one connection. A peer answers a connection's requests one at a
// time and in order, so requests may follow each other on the stream without waiting
// for replies: each takes a turn when it is written, and the oldest one outstanding
// reads the next reply, its own, then calls the next.
//
// A request cut short breaks the line: the connection goes, and every request still
// owed a reply ends with it, at once when a failure cut it, at its own deadline (as
// Timeout) when a deadline did. So that a cut at one request's deadline never holds up
// another for long, nor ends one that could have gone elsewhere, requests share the line
// only while their deadlines lie close (`spread`); one that does not fit waits, unsent,
// for the line to empty, as it would wait for a connection used one request at a time.
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/oneshot_channel.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

class ReplyTurns {
 public:
  using Clock = std::chrono::steady_clock;
  using Call = OneshotReceiver<TransportResult<void>>;
  // How far from the others' deadlines a request's may lie for it to join them. Small:
  // a caller may give up on its request long before its deadline, and that cut ends the
  // requests written behind it.
  static constexpr auto kSpread = std::chrono::milliseconds(5);

  // What `join` gives: a turn (read at once, or when `call` comes), or `drained`, which
  // comes when the line is empty or broken; the request then asks again.
  struct Joined {
    std::optional<Call> call;
    std::optional<Call> drained;
  };

  // Asked while the request's frame is about to be written (under the request lock), so
  // that turns follow the order of the frames on the stream.
  TransportResult<Joined> join(Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(*broken_);
    if (line_.empty()) {
      line_.push_back(Entry{deadline, std::nullopt});
      return Joined{};
    }
    auto low = line_.front().deadline;
    auto high = low;
    for (const auto& entry : line_) {
      low = std::min(low, entry.deadline);
      high = std::max(high, entry.deadline);
    }
    auto [tx, rx] = oneshot_channel<TransportResult<void>>();
    if (deadline + spread_ < high || deadline > low + spread_) {
      drain_.push_back(std::move(tx));
      return Joined{std::nullopt, std::move(rx)};
    }
    line_.push_back(Entry{deadline, std::move(tx)});
    return Joined{std::move(rx), std::nullopt};
  }

  // Nothing written and owed, nobody waiting, not broken: a request may start a line.
  [[nodiscard]] bool idle() {
    std::lock_guard lock(mutex_);
    return !broken_ && line_.empty() && drain_.empty();
  }

  // A wider spread lets tests pipeline requests whose starts a loaded machine spreads out.
  void set_spread(Clock::duration spread) {
    std::lock_guard lock(mutex_);
    spread_ = spread;
  }

  // The reader has its reply: the next in line reads now. A next request that left
  // meanwhile cannot read its reply, so the line breaks.
  void next() {
    std::optional<OneshotSender<TransportResult<void>>> called;
    std::vector<OneshotSender<TransportResult<void>>> drained;
    {
      std::lock_guard lock(mutex_);
      if (broken_ || line_.empty()) return;
      line_.pop_front();
      if (line_.empty()) {
        drained.swap(drain_);
      } else if (line_.front().call) {
        called = std::move(line_.front().call);
        line_.front().call.reset();
      }
    }
    for (auto& tx : drained) (void)std::move(tx).send(TransportResult<void>{});
    if (called && !std::move(*called).send(TransportResult<void>{})) {
      break_line(TransportError::connection_closed());
    }
  }

  // Every request still owed a reply fails with `error` (or, `held`, is left to its own
  // deadline), later ones are refused, and those waiting for the line to empty look
  // again (and find it broken).
  void break_line(const TransportError& error, bool held = false) {
    std::deque<Entry> line;
    std::vector<OneshotSender<TransportResult<void>>> drained;
    {
      std::lock_guard lock(mutex_);
      if (broken_) return;
      broken_ = error;
      holds_to_deadlines_ = held;
      line.swap(line_);
      drained.swap(drain_);
      if (held) {
        for (auto& entry : line) {
          if (entry.call) held_.push_back(std::move(*entry.call));
        }
        line.clear();
      }
    }
    for (auto& entry : line) {
      if (entry.call) (void)std::move(*entry.call).send(std::unexpected(error));
    }
    for (auto& tx : drained) (void)std::move(tx).send(std::unexpected(error));
  }

  // Whether the line was broken by a request that left early (its deadline, or its caller
  // giving up), not by a failure: those on it are then held to their own deadlines.
  bool holds_to_deadlines() {
    std::lock_guard lock(mutex_);
    return broken_ && holds_to_deadlines_;
  }

  // The one strand every read and write on the stream is issued from, made on first use.
  // A caller's own strand is not taken: the new strand goes on what is under it.
  boost::asio::any_io_executor strand(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    std::lock_guard lock(mutex_);
    if (!strand_) {
      if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
        strand_ = asio::make_strand(s->get_inner_executor());
      } else if (const auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        strand_ = asio::make_strand(t->get_inner_executor());
      } else {
        strand_ = asio::make_strand(ex);
      }
    }
    return *strand_;
  }

 private:
  struct Entry {
    Clock::time_point deadline;
    std::optional<OneshotSender<TransportResult<void>>> call;  // empty for the reader
  };
  std::mutex mutex_;
  Clock::duration spread_ = kSpread;
  std::deque<Entry> line_;  // written and owed a reply, oldest (the reader) first
  std::vector<OneshotSender<TransportResult<void>>> drain_;  // waiting for the line to empty
  std::optional<TransportError> broken_;
  bool holds_to_deadlines_ = false;
  // Never called: their requests end at their deadlines (or, should the connection go
  // first, as closed).
  std::vector<OneshotSender<TransportResult<void>>> held_;
  std::optional<boost::asio::any_io_executor> strand_;
};

}  // namespace kyr::core::mesh
