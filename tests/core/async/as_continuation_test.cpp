#include "core/async/as_continuation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <string>

#include "async_test_support.hpp"

namespace kyr::core {
namespace {

using namespace testing;
using Socket = asio::local::stream_protocol::socket;

class AsContinuationTest : public RuntimeFixture {};

constexpr auto kToken = as_continuation(asio::as_tuple(asio::use_awaitable));

// The adapter changes only where an at-once completion is queued: the coroutine still
// resumes on its own strand (not the sockets' executor), results come through whole, and
// the coroutine's own cancellation still reaches an operation that has to wait.
TEST_F(AsContinuationTest, TheHandlerKeepsItsExecutorResultsAndCancellation) {
  auto strand = asio::make_strand(runtime_.executor());
  Socket a(runtime_.executor()), b(runtime_.executor());
  asio::local::connect_pair(a, b);
  std::promise<void> waiting;
  asio::cancellation_signal stop;
  auto outcome = asio::co_spawn(
      strand,
      [&a, &b, &waiting, strand]() -> asio::awaitable<std::string> {
        for (int i = 0; i < 50; ++i) {
          const std::string text = "frame-" + std::to_string(i);
          // Both complete at once: the bytes fit the socket buffer, then are there to read.
          auto [wec, written] = co_await asio::async_write(a, asio::buffer(text), kToken);
          if (wec || written != text.size() || !strand.running_in_this_thread()) co_return "write " + std::to_string(i);
          std::array<char, 16> got{};
          auto [rec, n] = co_await asio::async_read(b, asio::buffer(got.data(), text.size()), kToken);
          if (rec || std::string(got.data(), n) != text || !strand.running_in_this_thread()) {
            co_return "read " + std::to_string(i);
          }
        }
        // Nothing to read: the read waits until the coroutine is cancelled from outside.
        waiting.set_value();
        std::array<char, 4> none{};
        auto [cec, cn] = co_await asio::async_read(b, asio::buffer(none), kToken);
        co_return cec == asio::error::operation_aborted && cn == 0 ? "ok" : "not cancelled: " + cec.message();
      },
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  auto waited = waiting.get_future();
  if (waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  }
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "ok");
}

}  // namespace
}  // namespace kyr::core
