// libFuzzer target for the process module stream reader: the input is what a module
// writes on its socket (any number of frames, then the end of the stream), read as the
// host's connection reads it. Every frame read is written again and must read back the
// same through the one-frame reader; its payload goes through each
// payload reader the host applies to module content.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "core/runtime/process/frame_reader.hpp"
#include "core/runtime/process/ipc.hpp"

namespace {

namespace asio = boost::asio;
namespace p = kyr::core::process;

void check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> read_all(p::IpcStream* in, p::IpcStream* out, p::IpcStream* back) {
  p::FrameReader reader;
  std::atomic<bool> inside_frame{false};
  for (;;) {
    auto got = co_await reader.next(*in, inside_frame);
    if (!got) break;
    (void)p::decode_response_payload(got->payload);
    (void)p::read_service_request(got->payload);
    (void)p::decode_health_status(got->payload);
    auto written = co_await p::write_envelope(*out, *got);
    check(written.has_value());
    auto again = co_await p::read_envelope(*back);
    check(again.has_value());
    check(again->message_type == got->message_type && again->request_id == got->request_id &&
          again->module_id == got->module_id && again->payload == got->payload &&
          again->trace_id == got->trace_id && again->timeout_ms == got->timeout_ms);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  p::IpcStream module_end(io), host_end(io), echo_out(io), echo_in(io);
  asio::local::connect_pair(module_end, host_end);
  asio::local::connect_pair(echo_out, echo_in);
  // Inputs stay far below the socket buffer, so one blocking write cannot stall.
  asio::write(module_end, asio::buffer(data, size));
  module_end.shutdown(asio::socket_base::shutdown_send);
  asio::co_spawn(io, read_all(&host_end, &echo_out, &echo_in), asio::detached);
  io.run();
  return 0;
}
