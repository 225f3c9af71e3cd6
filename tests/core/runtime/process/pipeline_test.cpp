// Several requests to one module at once: all written before any reply, each reply matched
// to its caller by request id, whatever order the module answers in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "core/log/log_capture.hpp"
#include "core/runtime/process/handle_pair_fixture.hpp"
#include "core/runtime/process/ipc_test_support.hpp"
#include "schema/process_ipc.capnp.h"
#include "support/manual_io.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace s = kyr::schema::process;
using namespace std::chrono_literals;
using testing::bytes_of;

Bytes answer_payload(std::string_view data) {
  return testing::message<s::ResponsePayload>([&](auto root) {
    root.setSuccess(true);
    root.setData(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(data.data()), data.size()));
  });
}

// One Response the module sends: to the request it read as number `to` (counting from 0),
// or, when `to` is negative, under `forged` as id.
struct Send {
  int to;
  std::string data;
  std::string forged = {};
};

// The module's end: reads `expected` requests before answering any, then sends `script`
// after `pause`; `close_after` ends the stream instead of leaving it open; `half_frame`
// writes the start of a frame and stalls.
struct Module {
  std::size_t expected = 0;
  std::vector<Send> script;
  std::chrono::milliseconds pause{0};
  bool close_after = false;
  bool half_frame = false;
  std::vector<IpcEnvelopeRecord> received;
};

asio::awaitable<void> run_module(IpcStream* stream, Module* module) {
  while (module->received.size() < module->expected) {
    auto request = co_await read_envelope(*stream);
    if (!request) co_return;
    module->received.push_back(*request);
  }
  if (module->pause.count() > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, module->pause);
    co_await wait.async_wait(asio::use_awaitable);
  }
  for (const auto& step : module->script) {
    IpcEnvelopeRecord reply{IpcMessageType::Response,
                            step.to >= 0 ? module->received.at(static_cast<std::size_t>(step.to)).request_id
                                         : step.forged,
                            "m@1.0.0/a", answer_payload(step.data), std::nullopt, 0, 0};
    (void)co_await write_envelope(*stream, reply);
  }
  if (module->half_frame) {
    const std::array<std::uint8_t, 6> start{200, 0, 0, 0, 0, 0};
    (void)co_await asio::async_write(*stream, asio::buffer(start), asio::use_awaitable);
  }
  if (module->close_after) stream->close();
}

class Pipeline : public testing::HandleOverSocketPair {
 protected:

  // Starts one request per limit, in order, beside the module, and runs until all ended.
  std::vector<Result<DecodedResponse>> requests(Module& module, const std::vector<std::chrono::milliseconds>& limits) {
    asio::co_spawn(io_, run_module(&module_end, &module), asio::detached);
    auto op = [](ProcessModuleHandle* h, std::size_t i, std::chrono::milliseconds limit)
        -> asio::awaitable<std::optional<Result<DecodedResponse>>> {
      co_return co_await send_and_receive(*h, IpcMessageType::Handle, bytes_of("q" + std::to_string(i)), limit);
    };
    std::vector<std::future<std::optional<Result<DecodedResponse>>>> pending;
    for (std::size_t i = 0; i < limits.size(); ++i) {
      pending.push_back(asio::co_spawn(io_, op(handle.get(), i, limits[i]), asio::use_future));
    }
    std::vector<Result<DecodedResponse>> out;
    for (auto& p : pending) out.push_back(std::move(*run_until(p)));
    return out;
  }

  static std::string data(const Result<DecodedResponse>& r) {
    if (!r) return "error: " + r.error().to_string();
    return {r->data.begin(), r->data.end()};
  }

};

// All requests are out before the first reply; replies in another order, a forged id
// and a second reply to an answered request neither reach the wrong caller nor end the
// stream.
TEST_F(Pipeline, RepliesInAnyOrderReachTheirOwnCallers) {
  log::ScopedLogCapture capture;
  Module module{4,
                {{-1, "forged", "req-99"}, {2, "a2"}, {0, "a0"}, {2, "again"}, {3, "a3"}, {1, "a1"}}};
  auto got = requests(module, {2s, 2s, 2s, 2s});
  ASSERT_EQ(module.received.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(data(got[i]), "a" + std::to_string(i)) << i;
    EXPECT_EQ(module.received[i].request_id, "req-" + std::to_string(i + 1));
    EXPECT_EQ(module.received[i].payload, bytes_of("q" + std::to_string(i)));
  }
  EXPECT_EQ(capture.sink().count("Dropping stale response"), 2u);
  EXPECT_FALSE(handle->stream_lost().is_cancelled());
}

// One caller's limit passing fails that caller alone; its late reply is dropped and the
// others still get theirs.
TEST_F(Pipeline, ATimeOutLeavesTheOtherRequestsAlone) {
  log::ScopedLogCapture capture;
  Module module{3, {{0, "late"}, {2, "a2"}, {1, "a1"}}};
  module.pause = 150ms;
  auto got = requests(module, {40ms, 2s, 2s});
  ASSERT_FALSE(got[0].has_value());
  EXPECT_EQ(got[0].error().kind(), CoreError::Kind::Timeout);
  EXPECT_TRUE(got[0].error().to_string().ends_with("during module_response: Module m@1.0.0/a did not respond in time"))
      << got[0].error().to_string();
  EXPECT_EQ(data(got[1]), "a1");
  EXPECT_EQ(data(got[2]), "a2");
  EXPECT_EQ(capture.sink().count("Dropping stale response"), 1u);
  EXPECT_FALSE(handle->stream_lost().is_cancelled());
}

// When the stream ends, or a frame is cut short by one caller's limit, every request
// still waiting fails at once, not at its own limit, and later ones find no stream.
TEST_F(Pipeline, AnEndedStreamFailsEveryWaitingRequest) {
  struct Case {
    const char* name;
    Module module;
    std::vector<std::chrono::milliseconds> limits;
    std::vector<std::string> expected;
  };
  const std::string eof = "error: Communication error: Failed to read length prefix: early eof";
  const std::string gone = "error: Runtime error: IPC stream not available (already shut down?)";
  Case cases[] = {
      {"closed with three waiting", Module{3, {}, 0ms, true}, {30s, 30s, 30s}, {eof, eof, eof}},
      {"answered one, then closed", Module{3, {{1, "a1"}}, 0ms, true}, {30s, 30s, 30s}, {eof, "a1", eof}},
      {"frame cut short by one limit", Module{2, {}, 0ms, false, true}, {60ms, 30s}, {"timeout", gone}},
  };
  for (auto& c : cases) {
    SetUp();
    auto got = requests(c.module, c.limits);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.expected[i] == "timeout") {
        ASSERT_FALSE(got[i].has_value()) << c.name;
        EXPECT_EQ(got[i].error().kind(), CoreError::Kind::Timeout) << c.name;
      } else {
        EXPECT_EQ(data(got[i]), c.expected[i]) << c.name << " " << i;
      }
    }
    EXPECT_TRUE(handle->stream_lost().is_cancelled()) << c.name;
    Module silent;
    EXPECT_EQ(data(requests(silent, {30s})[0]), gone) << c.name;
  }
}

// The host may leave a module's reply in the socket until its next write, so that taking
// it out does not wake the module a second time; with no next write it still comes out
// within a tick or two, so the module's send buffer is never held for long.
TEST_F(Pipeline, RepliesLeftInTheSocketComeOutWithoutAnotherRequest) {
  // What the module sent that the host has not taken out yet.
  auto unread = [this] {
    int n = 0;
    ::ioctl(module_end.native_handle(), SIOCOUTQ, &n);
    return n;
  };
  // One request at a time, so that each read brings one whole reply and leaves it.
  for (int i = 0; i < 3; ++i) {
    Module module{1, {{0, "a" + std::to_string(i)}}};
    EXPECT_EQ(data(requests(module, {2s})[0]), "a" + std::to_string(i));
  }
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (unread() > 0 && std::chrono::steady_clock::now() < until) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(unread(), 0);
  EXPECT_FALSE(handle->stream_lost().is_cancelled());
}

}  // namespace
}  // namespace kyr::core::process
