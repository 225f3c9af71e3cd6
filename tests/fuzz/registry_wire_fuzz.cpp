// libFuzzer target for a worker's registry traffic: the readers of lookup (kind 8) and
// write (kind 9) requests and replies, and the worker's whole reading of a peer's reply
// bytes, metadata text included. No crash, no sanitizer report, and whatever reads
// writes back to the same value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mesh/registry/registry_forwarding.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace m = kyr::core::mesh;

namespace {

// A peer that answers every request with the fuzzer's bytes.
class BytesLink final : public m::registry::RegistryPeerLink {
 public:
  explicit BytesLink(m::Bytes reply) : reply_(std::move(reply)) {}
  kyr::core::ResultOf<void, std::string> allow(const std::string&) override { return {}; }
  boost::asio::awaitable<m::TransportResult<m::Bytes>> exchange(std::string, std::uint8_t, m::Bytes,
                                                                 std::chrono::milliseconds) override {
    co_return reply_;
  }

 private:
  m::Bytes reply_;
};

template <class T, class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> body, Decode decode, Encode encode) {
  auto value = decode(body);
  if (!value) return;
  auto bytes = encode(*value);
  if (!bytes) return;  // a text too long for the writer
  auto again = decode(*bytes);
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto body = std::span(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: round_trip<m::RegistryQuery>(body, m::decode_registry_query, m::encode_registry_query); break;
    case 1: round_trip<m::RegistryWrite>(body, m::decode_registry_write, m::encode_registry_write); break;
    case 2: round_trip<m::RegistryQueryResult>(body, m::decode_registry_query_reply, m::encode_registry_query_reply); break;
    case 3: round_trip<m::RegistryWriteResult>(body, m::decode_registry_write_reply, m::encode_registry_write_reply); break;
    default: {
      // The worker reading a peer's reply; the reply's correlation id never matches a
      // fresh one, so the wrong-id path is taken unless the body fails earlier.
      boost::asio::io_context io;
      auto link = std::make_shared<BytesLink>(m::Bytes(body.begin(), body.end()));
      if (data[0] % 6 == 4) {
        boost::asio::co_spawn(io, m::registry::query_control_plane_registry({"a", "1.0.0", "i"}, {"p"}, link),
                              boost::asio::detached);
      } else {
        boost::asio::co_spawn(io, m::registry::forward_registry_write({"p"}, "{}", link), boost::asio::detached);
      }
      io.run();
      break;
    }
  }
  return 0;
}
