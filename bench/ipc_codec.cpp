// The host's side of one request to a process module, without the socket: the request
// encoded (its HandlePayload, then the envelope around it) and the reply decoded (the
// envelope, then its ResponsePayload), at the process echo benchmark's payload sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/runtime/process/ipc.hpp"

namespace {

using namespace kyr::core;
using namespace kyr::core::process;

void BM_EncodeRequest(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x5a);
  const std::string topic = "echo";
  for (auto _ : state) {
    IpcEnvelopeRecord envelope{IpcMessageType::Handle, "req-12345", "bench-echo@1.0.0/a",
                               encode_handle_payload(body, topic), std::nullopt, 0, 10000};
    auto encoded = encode_envelope(envelope);
    benchmark::DoNotOptimize(encoded);
  }
}

void BM_DecodeReply(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  const auto frame = encode_envelope(
      {IpcMessageType::Response, "req-12345", "bench-echo@1.0.0/a", encode_service_success(data), std::nullopt, 0, 0});
  if (!frame) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    FrameBody body(static_cast<std::uint32_t>(frame->size()));
    std::memcpy(body.bytes().data(), frame->data(), frame->size());
    auto envelope = parse_envelope(body);
    auto reply = decode_response_payload(envelope->payload);
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_EncodeRequest)->Arg(64)->Arg(4096);
BENCHMARK(BM_DecodeReply)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
