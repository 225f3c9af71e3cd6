#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include "core/log/log_capture.hpp"
#include "core/runtime/process/handle.hpp"
#include "core/runtime/process/child_test_support.hpp"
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

Bytes response_payload(bool success, std::string_view data, std::optional<std::string_view> error = std::nullopt) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<s::ResponsePayload>();
  root.setSuccess(success);
  root.setData(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>(data.data()), data.size()));
  if (error) root.initError().setMessage(capnp::Text::Reader(error->data(), error->size()));
  const auto words = capnp::messageToFlatArray(builder);
  return Bytes(words.asBytes().begin(), words.asBytes().end());
}

IpcEnvelopeRecord from_module(IpcMessageType type, std::string request_id, Bytes payload = {}) {
  return {type, std::move(request_id), "m@1.0.0/a", std::move(payload), std::nullopt, 0, 0};
}

// The module's end: sends what a step says once the host's request has arrived, and
// keeps everything the host wrote to it.
struct ScriptedModule {
  std::vector<IpcEnvelopeRecord> to_send;  // "{id}" in a request id is the host's request id
  std::vector<IpcEnvelopeRecord> received;
  bool close_after = false;
  std::chrono::milliseconds delay{0};  // before the first send
};

asio::awaitable<void> run_module(IpcStream* stream, ScriptedModule* module) {
  auto request = co_await read_envelope(*stream);
  if (!request) co_return;
  module->received.push_back(*request);
  if (module->delay.count() > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, module->delay);
    co_await wait.async_wait(asio::use_awaitable);
  }
  for (auto e : module->to_send) {
    if (e.request_id == "{id}") e.request_id = request->request_id;
    (void)co_await write_envelope(*stream, e);
    if (e.message_type == IpcMessageType::ServiceRequest) {
      auto answer = co_await read_envelope(*stream);
      if (answer) module->received.push_back(*answer);
    }
  }
  if (module->close_after) stream->close();
}

class Exchange : public testing::HandleOverSocketPair {
 protected:

  // Runs the module script beside one exchange. Real time passes (the limit is short).
  Result<DecodedResponse> exchange(ScriptedModule& module, std::chrono::milliseconds limit = 2000ms,
                                   IpcMessageType type = IpcMessageType::Handle) {
    asio::co_spawn(io_, run_module(&module_end, &module), asio::detached);
    auto op = [](ProcessModuleHandle* h, IpcMessageType t, std::chrono::milliseconds l)
        -> asio::awaitable<Result<DecodedResponse>> { co_return co_await send_and_receive(*h, t, bytes_of("q"), l); };
    auto done = asio::co_spawn(io_, op(handle.get(), type, limit), asio::use_future);
    return run_until(done);
  }
};

TEST_F(Exchange, ReplyWithTheRequestIdIsReturned) {
  ScriptedModule module{{from_module(IpcMessageType::Response, "{id}", response_payload(true, "pong"))}};
  auto got = exchange(module);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->data, bytes_of("pong"));
  ASSERT_EQ(module.received.size(), 1u);
  EXPECT_EQ(module.received[0].request_id, "req-1");
  EXPECT_EQ(module.received[0].module_id, "m@1.0.0/a");
  EXPECT_EQ(module.received[0].timeout_ms, 2000u);
  EXPECT_EQ(module.received[0].payload, bytes_of("q"));
}

// Each service request is answered, in order, under its own id; without a service
// context the answer says so, and an unreadable request is refused before that.
TEST_F(Exchange, ServiceRequestsAreAnsweredWhileWaiting) {
  capnp::MallocMessageBuilder builder;
  builder.initRoot<s::ServiceRequestPayload>().setServiceName("kvstore");
  const auto words = capnp::messageToFlatArray(builder);
  const Bytes readable(words.asBytes().begin(), words.asBytes().end());
  ScriptedModule module{{from_module(IpcMessageType::ServiceRequest, "svc-1", readable),
                         from_module(IpcMessageType::ServiceRequest, "svc-2", {}),
                         from_module(IpcMessageType::Response, "{id}", {})}};
  auto got = exchange(module);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(got->success);
  ASSERT_EQ(module.received.size(), 3u);
  EXPECT_EQ(module.received[1].message_type, IpcMessageType::ServiceResponse);
  EXPECT_EQ(module.received[1].request_id, "svc-1");
  auto first = decode_response_payload(module.received[1].payload);
  EXPECT_EQ(first->error_code, std::optional<std::string>("NO_CONTEXT"));
  EXPECT_EQ(first->error_message, std::optional<std::string>("ProcessServiceContext not initialized"));
  EXPECT_EQ(module.received[2].request_id, "svc-2");
  auto second = decode_response_payload(module.received[2].payload);
  EXPECT_EQ(second->error_code, std::optional<std::string>("PARSE_ERROR"));
  EXPECT_EQ(second->error_message, std::optional<std::string>("Runtime error: Empty ServiceRequestPayload"));
}

// A late answer to an abandoned request, and kinds the host does not expect, are passed
// over; the exchange still takes its own reply.
TEST_F(Exchange, StaleRepliesAndOtherKindsAreSkipped) {
  ScriptedModule module{{from_module(IpcMessageType::Response, "req-0", response_payload(true, "stale")),
                         from_module(IpcMessageType::HealthCheck, "x"),
                         from_module(IpcMessageType::Response, "{id}", response_payload(true, "mine"))}};
  auto got = exchange(module);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->data, bytes_of("mine"));
}

TEST_F(Exchange, SilenceTimesOutAndTheLateReplyIsDroppedNextTime) {
  ScriptedModule silent;
  auto timed_out = exchange(silent, 30ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), CoreError::Kind::Timeout);
  EXPECT_TRUE(timed_out.error().to_string().ends_with("during module_response: Module m@1.0.0/a did not respond in time"))
      << timed_out.error().to_string();
  // A slow module keeps its stream: nothing of a frame was read.
  EXPECT_FALSE(handle->stream_lost().is_cancelled());
  // The module answers the first request late, then the second.
  ASSERT_TRUE(drive(write_envelope(module_end, from_module(IpcMessageType::Response, "req-1",
                                                           response_payload(true, "late")))).has_value());
  ScriptedModule second{{from_module(IpcMessageType::Response, "{id}", response_payload(true, "second"))}};
  auto got = exchange(second);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->data, bytes_of("second"));
}

// An exchange that ended in time leaves nothing of its deadline behind to cut short a
// later, slower one.
TEST_F(Exchange, AnEndedExchangesDeadlineLeavesTheNextAlone) {
  ScriptedModule quick{{from_module(IpcMessageType::Response, "{id}", response_payload(true, "quick"))}};
  auto first = exchange(quick, 40ms);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ScriptedModule slow{{from_module(IpcMessageType::Response, "{id}", response_payload(true, "slow"))}};
  slow.delay = 120ms;
  auto second = exchange(slow, 2000ms);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->data, bytes_of("slow"));
  EXPECT_FALSE(handle->stream_lost().is_cancelled());
}

// A time-out in the middle of a frame would leave its rest to be read as the next
// frame's start: the stream is closed instead, and later exchanges say it is gone. The
// prefix alone counts as part of a frame too.
TEST_F(Exchange, TimeOutInsideAFrameClosesTheStream) {
  const Bytes frame = [] {
    auto body = encode_envelope(from_module(IpcMessageType::Response, "req-1", response_payload(true, "x"))).value();
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }();
  for (const std::size_t sent : {std::size_t{2}, std::size_t{4}, frame.size() - 3}) {
    SetUp();
    asio::write(module_end, asio::buffer(frame.data(), sent));
    ScriptedModule silent;
    auto timed_out = exchange(silent, 50ms);
    ASSERT_FALSE(timed_out.has_value()) << sent;
    EXPECT_EQ(timed_out.error().kind(), CoreError::Kind::Timeout) << sent;
    auto next = exchange(silent, 50ms);
    ASSERT_FALSE(next.has_value()) << sent;
    EXPECT_EQ(next.error().to_string(), "Runtime error: IPC stream not available (already shut down?)") << sent;
    // Supervision is told, so the module does not stay up without a stream.
    EXPECT_TRUE(handle->stream_lost().is_cancelled()) << sent;
  }
}

// A module that stops reading its socket cannot hold the host: the request's write is
// bounded by the request's limit, and the stream is given up (supervision restarts the
// module), so the lock is free again and later exchanges fail at once.
TEST_F(Exchange, AModuleThatStopsReadingLosesItsStream) {
  auto op = [](ProcessModuleHandle* h) -> asio::awaitable<Result<DecodedResponse>> {
    // Far more than a socket buffer holds.
    co_return co_await send_and_receive(*h, IpcMessageType::Handle, Bytes(4 << 20, 0x5a), 50ms);
  };
  // Turned by hand with a cap, so a write that waits for ever fails the test instead.
  auto pending = asio::co_spawn(io_, wrap(op(handle.get())), asio::use_future);
  for (int i = 0; i < 1000 && pending.wait_for(0s) != std::future_status::ready; ++i) {
    io_.restart();
    io_.run_one_for(10ms);
  }
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready) << "the write still waits on the module";
  auto got = *pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Timeout);
  EXPECT_TRUE(handle->stream_lost().is_cancelled());
  auto next = drive(op(handle.get()));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().to_string(), "Runtime error: IPC stream not available (already shut down?)");
}

TEST_F(Exchange, ZeroLimitFailsAfterWritingWithoutReading) {
  ScriptedModule module{{from_module(IpcMessageType::Response, "{id}", {})}};
  auto got = exchange(module, 0ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Timeout);
  // The request did go out.
  for (int i = 0; i < 100 && module.received.empty(); ++i) {
    io_.restart();
    io_.run_one_for(10ms);
  }
  EXPECT_EQ(module.received.size(), 1u);
}

TEST_F(Exchange, ClosedSocketEndsTheExchange) {
  ScriptedModule module;
  module.close_after = true;
  auto got = exchange(module);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Communication error: Failed to read length prefix: early eof");
  // The ended stream is given up and supervision told, also when the process lives on.
  EXPECT_TRUE(handle->stream_lost().is_cancelled());
}

// A module that exits when told to closes its stream as the protocol says: not a loss
// (no warning, supervision not woken), unlike the same close unasked above.
TEST_F(Exchange, AStreamEndingAfterShutdownIsNotLost) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  auto module = [](IpcStream* stream) -> asio::awaitable<void> {
    auto request = co_await read_envelope(*stream);
    if (!request) co_return;
    const auto reply = from_module(IpcMessageType::Response, request->request_id, response_payload(true, "ok"));
    (void)co_await write_envelope(*stream, reply);
    auto notice = co_await read_envelope(*stream);
    if (notice && notice->message_type == IpcMessageType::Shutdown) stream->close();
  };
  asio::co_spawn(io_, module(&module_end), asio::detached);
  auto op = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> {
    auto reply = co_await send_and_receive(*h, IpcMessageType::Handle, bytes_of("q"), 2s);
    if (!reply) co_return fail(std::move(reply.error()));
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    const IpcEnvelopeRecord notice{IpcMessageType::Shutdown, "req-2", "m@1.0.0/a", {}, std::nullopt, 0, 0};
    auto slot = co_await h->ipc_stream->lock();
    co_return co_await h->write_within(*slot, notice, 1s);
  };
  auto done = asio::co_spawn(io_, op(handle.get()), asio::use_future);
  auto sent = run_until(done);
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  for (int i = 0; i < 200 && !handle->stream_gone(); ++i) {
    io_.restart();
    io_.run_one_for(10ms);
  }
  EXPECT_TRUE(handle->stream_gone());
  EXPECT_FALSE(handle->stream_lost().is_cancelled());
  EXPECT_EQ(capture.sink().count("IPC stream lost, closing it"), 0u);
  EXPECT_EQ(capture.sink().count("IPC stream ended after Shutdown"), 1u);
}

TEST_F(Exchange, NoStreamFailsAtOnceWithoutDrawingAnId) {
  ProcessModuleHandle empty(ModuleId{"m", "1.0.0", "a"}, std::nullopt, std::nullopt, nullptr);
  auto op = [](ProcessModuleHandle* h) -> asio::awaitable<Result<DecodedResponse>> {
    co_return co_await send_and_receive(*h, IpcMessageType::Handle, {}, 1s);
  };
  auto got = drive(op(&empty));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Runtime error: IPC stream not available (already shut down?)");
  EXPECT_EQ(empty.next_request_number(), 1u);
}

// init caches its context whatever the answer and moves the module to Running only when
// the module accepts it.
TEST_F(Exchange, InitOutcomesDriveTheSupervisionState) {
  ScriptedModule refusing{{from_module(IpcMessageType::Response, "{id}", response_payload(false, "", "bad key"))}};
  asio::co_spawn(io_, run_module(&module_end, &refusing), asio::detached);
  auto init = [](ProcessModuleHandle* h) -> asio::awaitable<Result<void>> { co_return co_await h->init(bytes_of("cfg")); };
  auto refused = drive(init(handle.get()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Initialization failed: Module m@1.0.0/a initialization failed: bad key");
  auto cached = [](ProcessModuleHandle* h) -> asio::awaitable<std::optional<Bytes>> {
    co_return *co_await h->init_context->lock();
  };
  EXPECT_EQ(drive(cached(handle.get())), std::optional<Bytes>(bytes_of("cfg")));
  EXPECT_EQ(drive(handle->supervisor->current()), SupervisionState::Starting);

  ScriptedModule ok{{from_module(IpcMessageType::Response, "{id}", {})}};
  asio::co_spawn(io_, run_module(&module_end, &ok), asio::detached);
  ASSERT_TRUE(drive(init(handle.get())).has_value());
  EXPECT_EQ(ok.received[0].message_type, IpcMessageType::Init);
  EXPECT_EQ(ok.received[0].timeout_ms, 30000u);
  EXPECT_EQ(drive(handle->supervisor->current()), SupervisionState::Running);
  EXPECT_EQ(handle->supervisor->lifecycle()->state(), runtime::ModuleLifecycleState::Ready);
}

TEST_F(Exchange, HandleRefusalNamesTheModule) {
  ScriptedModule module{{from_module(IpcMessageType::Response, "{id}", response_payload(false, "", "nope"))}};
  asio::co_spawn(io_, run_module(&module_end, &module), asio::detached);
  auto op = [](ProcessModuleHandle* h) -> asio::awaitable<Result<Bytes>> { co_return co_await h->handle(bytes_of("m")); };
  auto got = drive(op(handle.get()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Runtime error: Module m@1.0.0/a returned error: nope");
  EXPECT_EQ(module.received[0].timeout_ms, 5000u);
}

}  // namespace
}  // namespace kyr::core::process

namespace kyr::core::process {
namespace {

Bytes health_data(bool healthy) {
  return testing::message<s::HealthStatus>([&](auto r) { r.setHealthy(healthy); });
}

// The check answers the module's service requests, takes only its own reply, and reads
// an undecodable reply as unhealthy.
TEST_F(Exchange, HealthCheckJudgesItsOwnReply) {
  struct Case {
    const char* name;
    std::vector<IpcEnvelopeRecord> script;
    bool healthy;
  };
  const Bytes garbage = bytes_of("\x05\x00\x00\x00\x00\x00\x00\x00");
  const Case cases[] = {
      {"empty reply", {from_module(IpcMessageType::Response, "{id}")}, true},
      {"undecodable reply", {from_module(IpcMessageType::Response, "{id}", garbage)}, false},
      {"refused", {from_module(IpcMessageType::Response, "{id}", response_payload(false, ""))}, false},
      {"unreadable status", {from_module(IpcMessageType::Response, "{id}", encode_service_success(garbage))}, false},
      {"reports unhealthy",
       {from_module(IpcMessageType::Response, "{id}", encode_service_success(health_data(false)))}, false},
      {"service request first, then healthy",
       {from_module(IpcMessageType::ServiceRequest, "svc", {}),
        from_module(IpcMessageType::Response, "{id}", encode_service_success(health_data(true)))},
       true},
      {"stale reply skipped",
       {from_module(IpcMessageType::Response, "req-9", response_payload(false, "")),
        from_module(IpcMessageType::Response, "{id}")},
       true},
  };
  for (const auto& c : cases) {
    SetUp();
    handle->child = testing::start_sleeper(io_.get_executor());
    ScriptedModule module{c.script};
    asio::co_spawn(io_, run_module(&module_end, &module), asio::detached);
    auto op = [](ProcessModuleHandle* h) -> asio::awaitable<Result<bool>> { co_return co_await h->health_check(); };
    auto got = drive(op(handle.get()));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.healthy) << c.name;
    ASSERT_FALSE(module.received.empty()) << c.name;
    EXPECT_TRUE(module.received[0].request_id.starts_with("health-check-")) << c.name;
    EXPECT_EQ(module.received[0].message_type, IpcMessageType::HealthCheck);
    (void)handle->child->signal_group(SIGKILL);
  }
}

TEST_F(Exchange, HealthCheckWithoutALiveChildTouchesNoStream) {
  auto op = [](ProcessModuleHandle* h) -> asio::awaitable<Result<bool>> { co_return co_await h->health_check(); };
  EXPECT_FALSE(*drive(op(handle.get())));
  handle->child = ChildProcess::already_exited(1, 0);
  EXPECT_FALSE(*drive(op(handle.get())));
  EXPECT_EQ(handle->next_request_number(), 1u);
  module_end.non_blocking(true);
  std::array<char, 1> one{};
  boost::system::error_code ec;
  module_end.read_some(asio::buffer(one), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace kyr::core::process
