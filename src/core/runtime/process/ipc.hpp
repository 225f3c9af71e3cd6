#pragma once
// The envelope stream between the host and a process module: a 4-byte little-endian
// length, then one Cap'n Proto message (standard stream serialisation, not packed).
// Both directions use the same framing; the length is checked before anything is
// allocated for the body, and the body is read with the standard reader limits.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <capnp/common.h>
#include <kj/array.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/core_error.hpp"

namespace kyr::core::process {

using Bytes = std::vector<std::uint8_t>;
using IpcStream = boost::asio::local::stream_protocol::socket;

inline constexpr std::string_view kIpcLogTarget = "kyr_core::runtime::process::ipc";
inline constexpr std::uint32_t kMaxIpcMessageBytes = 67108864;

// Wire values; anything above KvChangeNotification is refused on read.
enum class IpcMessageType : std::uint16_t {
  Init = 0,
  Shutdown = 1,
  HealthCheck = 2,
  Handle = 3,
  ServiceRequest = 4,
  ServiceResponse = 5,
  Response = 6,
  OnReady = 7,
  KvChangeNotification = 8,
};

[[nodiscard]] std::string_view ipc_message_type_name(IpcMessageType type);

// What the writer takes and the reader returns. The host gives a received timestamp or
// time limit no meaning; the writer stamps the time itself.
struct IpcEnvelopeRecord {
  IpcMessageType message_type = IpcMessageType::Init;
  std::string request_id;
  std::string module_id;
  Bytes payload;
  std::optional<std::string> trace_id;
  std::uint64_t timestamp_ms = 0;
  // 0 when the sender gives none.
  std::uint64_t timeout_ms = 0;
};

// The serialised envelope (without the length), stamped with the wall clock now.
// Fails when the message would exceed the frame limit.
[[nodiscard]] Result<Bytes> encode_envelope(const IpcEnvelopeRecord& envelope);

// The 4-byte little-endian prefix of a body of `length` bytes.
[[nodiscard]] std::array<std::uint8_t, 4> frame_prefix(std::uint32_t length);

// The body length a prefix announces, refused when zero or over the limit.
[[nodiscard]] Result<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> prefix);

// A body read to its announced length, word-aligned for the Cap'n Proto reader (the
// tail past the last whole word stays zero and is not part of the message).
class FrameBody {
 public:
  explicit FrameBody(std::uint32_t length);
  [[nodiscard]] std::span<std::uint8_t> bytes() { return {reinterpret_cast<std::uint8_t*>(words_.begin()), length_}; }
  [[nodiscard]] kj::ArrayPtr<const capnp::word> whole_words() const {
    return words_.slice(0, length_ / sizeof(capnp::word));
  }

 private:
  kj::Array<capnp::word> words_;
  std::uint32_t length_;
};

// Reads the envelope out of one complete body.
[[nodiscard]] Result<IpcEnvelopeRecord> parse_envelope(const FrameBody& body);

// The caller holds the stream's lock; neither call has a time limit of its own.
boost::asio::awaitable<Result<void>> write_envelope(IpcStream& stream, const IpcEnvelopeRecord& envelope);
boost::asio::awaitable<Result<IpcEnvelopeRecord>> read_envelope(IpcStream& stream);
// The same, with `inside_frame` set from the first byte of a frame until its last byte is
// in, so another thread can tell whether stopping now would cut a frame short (its rest
// would be read as the next frame's start). A Communication error (the stream ended, a
// bad length) leaves the stream unusable; an envelope that does not parse leaves it in
// step.
boost::asio::awaitable<Result<IpcEnvelopeRecord>> read_envelope(IpcStream& stream, std::atomic<bool>& inside_frame);

// What the host makes of a module's Response payload.
struct DecodedResponse {
  bool success = true;
  Bytes data;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

[[nodiscard]] Result<DecodedResponse> decode_response_payload(std::span<const std::uint8_t> payload);
[[nodiscard]] Bytes encode_service_error(std::string_view code, std::string_view message);
[[nodiscard]] Bytes encode_service_success(std::span<const std::uint8_t> data);

// A module's call into a host service.
struct ServiceRequest {
  std::string service_name;
  std::string method;
  Bytes request;
};

[[nodiscard]] Result<ServiceRequest> read_service_request(std::span<const std::uint8_t> payload);

// Payloads the host writes.
[[nodiscard]] Bytes encode_handle_payload(std::span<const std::uint8_t> body, std::string_view topic);

enum class KvChange : std::uint8_t { Set = 0, Deleted = 1 };
[[nodiscard]] Bytes encode_kv_change_payload(KvChange change, std::string_view subscription_id, std::string_view key,
                                             std::span<const std::uint8_t> value);

[[nodiscard]] Bytes encode_init_config(const std::vector<std::pair<std::string, std::string>>& entries);

// The `healthy` flag of a HealthStatus message.
[[nodiscard]] Result<bool> decode_health_status(std::span<const std::uint8_t> data);

}  // namespace kyr::core::process
