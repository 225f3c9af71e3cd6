#include "host/admin/admin_line_reader.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/race.hpp"

namespace kyr::host {

namespace asio = boost::asio;

void LineAssembler::begin(std::size_t limit) {
  line_.clear();
  limit_ = std::max<std::size_t>(limit, 1);
  complete_ = false;
  // A long line of an earlier, larger limit is not kept around for a short one.
  if (line_.capacity() > limit_) line_.shrink_to_fit();
}

std::size_t LineAssembler::feed(std::string_view data) {
  if (complete_ || line_.size() >= limit_) return 0;
  const std::size_t room = limit_ - line_.size();
  const std::size_t scan = std::min(room, data.size());
  const auto feed_at = data.substr(0, scan).find('\n');
  const std::size_t take = feed_at == std::string_view::npos ? scan : feed_at + 1;
  const std::size_t needed = line_.size() + take;
  if (needed > line_.capacity()) {
    // Doubling, but never past the limit the client is held to.
    line_.reserve(std::min(limit_, std::max(needed, line_.capacity() * 2)));
  }
  line_.append(data.data(), take);
  complete_ = feed_at != std::string_view::npos;
  return take;
}

void AdminLineReader::begin_line(std::size_t limit) { line_.begin(limit); }

std::optional<LineRead> AdminLineReader::take_buffered() {
  if (begin_ < end_) {
    begin_ += line_.feed(std::string_view(buffer_.data() + begin_, end_ - begin_));
    if (begin_ == end_) begin_ = end_ = 0;
  }
  if (line_.complete()) return LineRead{.status = LineStatus::Line, .line = line_.line(), .error = {}};
  if (line_.full()) return LineRead{.status = LineStatus::Unterminated, .line = {}, .error = {}};
  return std::nullopt;
}

asio::awaitable<LineRead> AdminLineReader::read_rest() {
  for (;;) {
    if (auto decided = take_buffered()) co_return *decided;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return LineRead{.status = line_.empty() ? LineStatus::Closed : LineStatus::Unterminated, .line = {},
                         .error = {}};
    }
    if (ec) co_return LineRead{.status = LineStatus::Failed, .line = {}, .error = ec};
    begin_ = 0;
    end_ = n;
  }
}

asio::awaitable<LineRead> AdminLineReader::read_line(std::size_t limit) {
  begin_line(limit);
  if (auto decided = take_buffered()) co_return *decided;
  co_return co_await read_rest();
}

asio::awaitable<boost::system::error_code> write_admin_line(AdminLineReader::Socket& socket, std::string text) {
  text.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

namespace {

bool stop_pending(AdminStopReceiver* stop) {
  if (!stop) return false;
  auto got = stop->try_recv();
  return got || got.error().kind != core::RecvError::Kind::Empty;
}

asio::awaitable<LineWaitEnd> stopped(AdminStopReceiver* stop) {
  // Cancelled, this side lost the race to a line and its answer is thrown away; it ends
  // quietly, as the timer's side does, since that happens on nearly every request.
  (void)co_await stop->recv_unless_cancelled();
  co_return LineWaitEnd::Stopped;
}

asio::awaitable<LineWaitEnd> timed_out(core::Clock* clock, core::Clock::TimePoint deadline) {
  if (clock == core::steady_clock().get()) {
    // The process's own clock on a timer whose cancellation (the usual end: a line came
    // first) completes without an exception.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  } else {
    co_await clock->sleep_until(deadline);
  }
  co_return LineWaitEnd::TimedOut;
}

template <class... T>
LineWait from_race(std::variant<T...>&& first) {
  return std::visit([](auto&& v) -> LineWait { return LineWait(std::move(v)); }, std::move(first));
}

// The race itself. Its branches run side by side on this coroutine's executor, so that
// must be a strand: on a bare multi-threaded context, the winner's cancellation of a
// loser could run while the loser finishes on another thread, into a freed wait.
asio::awaitable<LineWait> race_line(AdminLineReader& reader, std::optional<core::Clock::TimePoint> deadline,
                                    core::Clock& clock, AdminStopReceiver* stop) {
  using namespace asio::experimental::awaitable_operators;
  // Each side is named before the race (a g++ 12 coroutine fault with inline temporaries).
  auto read = reader.read_rest();
  if (deadline && stop) {
    auto timer = timed_out(&clock, *deadline);
    auto halt = stopped(stop);
    // One group of three, not `a || b || c`: that nests a group inside a branch of
    // another, and Boost's nested group could be cancelled after it was freed.
    const auto executor = co_await asio::this_coro::executor;
    auto [order, read_error, line, timer_error, timer_end, halt_error, halt_end] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(read), asio::deferred),
                                                         asio::co_spawn(executor, std::move(timer), asio::deferred),
                                                         asio::co_spawn(executor, std::move(halt), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    switch (order[0]) {
      case 0:
        if (read_error) std::rethrow_exception(read_error);
        co_return line;
      case 1:
        if (timer_error) std::rethrow_exception(timer_error);
        co_return timer_end;
      default:
        if (halt_error) std::rethrow_exception(halt_error);
        co_return halt_end;
    }
  }
  if (deadline) {
    auto timer = timed_out(&clock, *deadline);
    auto first = co_await (std::move(read) || std::move(timer));
    co_return from_race(std::move(first));
  }
  auto halt = stopped(stop);
  auto first = co_await (std::move(read) || std::move(halt));
  co_return from_race(std::move(first));
}

}  // namespace

asio::awaitable<LineWait> read_line_within(AdminLineReader& reader, std::size_t limit,
                                           std::optional<core::Clock::TimePoint> deadline, core::Clock& clock,
                                           AdminStopReceiver* stop) {
  // A stop already sent ends the wait before any buffered line is taken.
  if (stop_pending(stop)) co_return LineWaitEnd::Stopped;
  if (deadline && clock.now() >= *deadline) co_return LineWaitEnd::TimedOut;
  reader.begin_line(limit);
  if (auto decided = reader.take_buffered()) co_return *decided;
  if (!deadline && !stop) co_return co_await reader.read_rest();
  // On a strand, whatever the caller runs on.
  const auto executor = co_await asio::this_coro::executor;
  if (core::is_strand(executor)) co_return co_await race_line(reader, deadline, clock, stop);
  co_return co_await asio::co_spawn(asio::make_strand(executor), race_line(reader, deadline, clock, stop),
                                    asio::use_awaitable);
}

}  // namespace kyr::host
