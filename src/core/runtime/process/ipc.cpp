/*
 * Carries messages between processes as frames: a four-byte little-endian length, then one
 * serialised Cap'n Proto envelope. write_envelope encodes, checks the size and sends;
 * read_envelope checks the length, fills a word-aligned FrameBody and parses it into a record that
 * owns its data. An envelope's payload is opaque bytes here, and the payload functions further
 * down build and read the separate messages that travel inside it. Received bytes are opened
 * through open_root, and pointer fields are read inside try blocks because Cap'n Proto validates
 * them on access and reports bad data by throwing.
 */
#include "core/runtime/process/ipc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log/log.hpp"
#include "core/runtime/dispatch/capnp_codec.hpp"
#include "schema/process_ipc.capnp.h"

namespace kyr::core::process {

namespace asio = boost::asio;
namespace s = kyr::schema::process;
using dispatch::describe;
using dispatch::utf8_error;

namespace {

// 8 KiB, at eight bytes a word. A message that outgrows its first segment continues in further
// ones.
constexpr unsigned kFirstSegmentWords = 1024;

// Words a message of one struct `S` (no nested structs) takes at most: its root pointer,
// its sections, and its blobs in whole words, a text's closing NUL counted.
template <class S>
constexpr std::size_t struct_words() {
  return 1 + S::_capnpPrivate::dataWordSize + S::_capnpPrivate::pointerCount;
}
// The extra word makes room for the NUL: 7 bytes fit in 1 word with it, while 8 bytes need 2.
constexpr std::size_t text_words(std::string_view text) { return text.size() / sizeof(capnp::word) + 1; }
// Rounds up with no terminator: 0 bytes take 0 words, 8 take 1 and 9 take 2.
constexpr std::size_t data_words(std::size_t bytes) { return (bytes + sizeof(capnp::word) - 1) / sizeof(capnp::word); }

// A first segment of what the message needs, not of the default size: the builder zeroes
// all of it, and a request's two messages are mostly much smaller. Bounded by the default,
// so a message is laid out in the same segments, and serialised to the same bytes, as
// with it.
unsigned first_segment_words(std::size_t need) {
  // The minimum is taken in size_t before narrowing, so a huge need cannot wrap to a small number.
  return static_cast<unsigned>(std::min<std::size_t>(need, kFirstSegmentWords));
}

// The text of a failed read or write; the end of the stream reads as "early eof".
std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Serialised straight into the returned bytes, without a flat copy in between.
Bytes flat_bytes(capnp::MessageBuilder& builder) {
  // The segments are views of the builder's memory, so the builder must live until writeMessage is
  // done. The output stream cannot grow; the size computed here includes the segment table and
  // fits exactly.
  const auto segments = builder.getSegmentsForOutput();
  Bytes out(capnp::computeSerializedSizeInWords(segments) * sizeof(capnp::word));
  kj::ArrayOutputStream stream(kj::arrayPtr(out.data(), out.size()));
  capnp::writeMessage(stream, segments);
  return out;
}

// This view and the one below copy nothing. The builder's setters copy the bytes into the message,
// so the source need only live until the setter returns.
capnp::Text::Reader text_of(std::string_view s) { return {s.data(), s.size()}; }
capnp::Data::Reader data_of(std::span<const std::uint8_t> d) { return {d.data(), d.size()}; }

// A message's words: the bytes themselves when they are word-aligned (as a vector's
// are), else an aligned copy; the bytes past the last whole word cannot belong to a
// message.
struct OwnedMessage {
  // In the aligned case `view` points at the caller's bytes, which must then outlive this object
  // and any reader on it. The count rounds down: 20 bytes give 2 words and the last 4 are ignored.
  explicit OwnedMessage(std::span<const std::uint8_t> bytes) {
    const std::size_t count = bytes.size() / sizeof(capnp::word);
    // The reader works on the words in place, which needs their alignment; a span that starts in
    // the middle of a buffer may not have it.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
      view = kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.data()), count);
      return;
    }
    copy = kj::heapArray<capnp::word>(count);
    if (count > 0) std::memcpy(copy.begin(), bytes.data(), count * sizeof(capnp::word));
    view = copy.asPtr();
  }
  [[nodiscard]] kj::ArrayPtr<const capnp::word> words() const { return view; }

  // Empty unless the bytes were misaligned; `view` is what readers use in both cases.
  kj::Array<capnp::word> copy;
  kj::ArrayPtr<const capnp::word> view;
};

// An empty buffer is not even a segment table; the reader would take it as an empty
// message, so it is refused the way a short table is.
constexpr std::string_view kNoSegmentTable = "Message ends prematurely in segment table.";

// The one way a message is opened from received bytes: `reader` keeps the message alive
// for the returned root. `open_text` prefixes a failure to read the segment table,
// `root_text` a failure to reach the root.
template <class S>
Result<typename S::Reader> open_root(kj::ArrayPtr<const capnp::word> words,
                                     std::optional<capnp::FlatArrayMessageReader>& reader, std::string_view open_text,
                                     std::string_view root_text) {
  // Also catches inputs of 1 to 7 bytes, which hold no whole word.
  if (words.size() == 0) return fail(CoreError::runtime(fmt::format("{}: {}", open_text, kNoSegmentTable)));
  try {
    // The reader is built in the caller's optional because its constructor can throw and because
    // the root returned below points into it. The caller must keep both the reader and the words
    // until it has copied out what it needs.
    reader.emplace(words);
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("{}: {}", open_text, describe(e))));
  }
  try {
    return reader->getRoot<S>();
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("{}: {}", root_text, describe(e))));
  }
}

// A Text field read through `get`: "{bad}: {}" when the slot holds something else,
// "{bad_utf8}: {}" when the bytes are not UTF-8; null reads as the empty text.
template <class Get>
Result<std::string> read_text_field(std::string_view bad, std::string_view bad_utf8, Get&& get) {
  // `get` is called inside the try because the field's pointer is checked only at that moment. The
  // text is returned as a copy, so it outlives the reader.
  try {
    const capnp::Text::Reader text = get();
    const std::string_view view(text.begin(), text.size());
    if (auto why = utf8_error(view)) return fail(CoreError::runtime(fmt::format("{}: {}", bad_utf8, *why)));
    return std::string(view);
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("{}: {}", bad, describe(e))));
  }
}

}  // namespace

std::string_view ipc_message_type_name(IpcMessageType type) {
  switch (type) {
    case IpcMessageType::Init: return "Init";
    case IpcMessageType::Shutdown: return "Shutdown";
    case IpcMessageType::HealthCheck: return "HealthCheck";
    case IpcMessageType::Handle: return "Handle";
    case IpcMessageType::ServiceRequest: return "ServiceRequest";
    case IpcMessageType::ServiceResponse: return "ServiceResponse";
    case IpcMessageType::Response: return "Response";
    case IpcMessageType::OnReady: return "OnReady";
    case IpcMessageType::KvChangeNotification: return "KvChangeNotification";
  }
  // Reached for a number cast to the enum that matches no enumerator.
  return "Unknown";
}

Result<Bytes> encode_envelope(const IpcEnvelopeRecord& envelope) {
  Bytes out;
  try {
    // Must count each blob set below. If one is left out, the message may spill into a second
    // segment and its bytes differ from those of a default-sized builder.
    const std::size_t need = struct_words<s::IpcEnvelope>() + text_words(envelope.request_id) +
                             text_words(envelope.module_id) + data_words(envelope.payload.size()) +
                             (envelope.trace_id ? text_words(*envelope.trace_id) : 0);
    capnp::MallocMessageBuilder builder(first_segment_words(need));
    auto root = builder.initRoot<s::IpcEnvelope>();
    root.setMessageType(static_cast<std::uint16_t>(envelope.message_type));
    root.setRequestId(text_of(envelope.request_id));
    root.setModuleId(text_of(envelope.module_id));
    root.setPayload(data_of(envelope.payload));
    // The time of encoding is sent; the record's own `timestamp_ms` is not used here.
    root.setTimestampMs(now_ms());
    root.setTimeoutMs(envelope.timeout_ms);
    // Without a trace id the slot stays null, which parse_envelope reads back as none. An empty
    // trace id is still written and comes back as an empty string.
    if (envelope.trace_id) root.setTraceId(text_of(*envelope.trace_id));
    out = flat_bytes(builder);
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("Failed to serialize IpcEnvelope: {}", describe(e))));
  }
  // Measures the serialised size, segment table included, against the same limit that frame_length
  // applies on the reading side, so a frame sent from here is not refused there for its length.
  if (out.size() > kMaxIpcMessageBytes) {
    return fail(CoreError::communication(
        fmt::format("Message too large: {} bytes (max {})", out.size(), kMaxIpcMessageBytes)));
  }
  return out;
}

// Lowest byte first, whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
std::array<std::uint8_t, 4> frame_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Result<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> prefix) {
  // Each byte is widened before its shift; a plain byte would be promoted to signed int, and
  // shifting 0x80 or more by 24 would reach its sign bit. 2C 01 00 00 gives 300 again.
  const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                               static_cast<std::uint32_t>(prefix[2]) << 16 |
                               static_cast<std::uint32_t>(prefix[3]) << 24;
  // Tested before a body is allocated, so the length announced by the peer cannot ask for a larger
  // buffer than the limit.
  if (length > kMaxIpcMessageBytes) {
    return fail(
        CoreError::communication(fmt::format("Message too large: {} bytes (max {})", length, kMaxIpcMessageBytes)));
  }
  if (length == 0) return fail(CoreError::communication("Empty message"));
  return length;
}

// Rounds up to whole words and keeps the exact byte length beside them: 20 bytes take 3 words.
// Storage made of words is aligned, so the envelope is parsed in place without a copy.
FrameBody::FrameBody(std::uint32_t length)
    : words_(kj::heapArray<capnp::word>((static_cast<std::size_t>(length) + sizeof(capnp::word) - 1) /
                                        sizeof(capnp::word))),
      length_(length) {
  // The body's bytes are all read over; only the tail past them must read as zero.
  if (words_.size() > 0) std::memset(&words_[words_.size() - 1], 0, sizeof(capnp::word));
}

// The record receives copies of the texts and the payload, so neither the reader nor `body` has to
// outlive the call. The first bad field ends the parse with an error that names it.
Result<IpcEnvelopeRecord> parse_envelope(const FrameBody& body) {
  std::optional<capnp::FlatArrayMessageReader> reader;
  auto opened = open_root<s::IpcEnvelope>(body.whole_words(), reader, "Failed to parse IpcEnvelope",
                                          "Failed to get IpcEnvelope root");
  if (!opened) return fail(std::move(opened.error()));
  const s::IpcEnvelope::Reader root = *opened;
  IpcEnvelopeRecord out;
  const std::uint16_t type = root.getMessageType();
  // The bound is the highest type accepted, so a type numbered above it is refused until this line
  // changes. The check must precede the cast, or an unknown number would pass as an enum value.
  if (type > static_cast<std::uint16_t>(IpcMessageType::KvChangeNotification)) {
    return fail(CoreError::runtime(fmt::format("Invalid message type: {}", type)));
  }
  out.message_type = static_cast<IpcMessageType>(type);
  auto request_id =
      read_text_field("Invalid request_id", "Invalid request_id UTF-8", [&] { return root.getRequestId(); });
  if (!request_id) return fail(std::move(request_id.error()));
  out.request_id = std::move(*request_id);
  auto module_id = read_text_field("Invalid module_id", "Invalid module_id UTF-8", [&] { return root.getModuleId(); });
  if (!module_id) return fail(std::move(module_id.error()));
  out.module_id = std::move(*module_id);
  try {
    // A null payload leaves the vector empty and is not an error.
    if (root.hasPayload()) {
      const auto payload = root.getPayload();
      out.payload.assign(payload.begin(), payload.end());
    }
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("Invalid payload: {}", describe(e))));
  }
  // Asks whether the slot is set, since reading a null text would give "" and blur the difference
  // between no trace id and an empty one.
  if (root.hasTraceId()) {
    auto trace = read_text_field("Invalid trace_id", "Invalid trace_id UTF-8", [&] { return root.getTraceId(); });
    if (!trace) return fail(std::move(trace.error()));
    out.trace_id = std::move(*trace);
  }
  out.timestamp_ms = root.getTimestampMs();
  out.timeout_ms = root.getTimeoutMs();
  return out;
}

// Encoding comes first, so a message that cannot be encoded or is too large leaves the stream
// untouched. A failed write may leave part of a frame behind, after which the peer can no longer
// find the next frame's start.
asio::awaitable<Result<void>> write_envelope(IpcStream& stream, const IpcEnvelopeRecord& envelope) {
  auto body = encode_envelope(envelope);
  if (!body) co_return fail(std::move(body.error()));
  // The narrowing relies on the size limit that encode_envelope has just enforced.
  const auto prefix = frame_prefix(static_cast<std::uint32_t>(body->size()));
  // Prefix and body are two separate writes, so calls on one stream must not overlap or their
  // frames would mix. Both buffers live in the coroutine frame and stay valid while it is
  // suspended.
  auto [prefix_ec, prefix_n] = co_await asio::async_write(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (prefix_ec) {
    co_return fail(CoreError::communication(fmt::format("Failed to write length prefix: {}", io_text(prefix_ec))));
  }
  auto [body_ec, body_n] = co_await asio::async_write(stream, asio::buffer(*body), asio::as_tuple(asio::use_awaitable));
  if (body_ec) {
    co_return fail(CoreError::communication(fmt::format("Failed to write capnp message: {}", io_text(body_ec))));
  }
  KYR_LOG_DEBUG(kIpcLogTarget, "Sent Cap'n Proto message", {{"message_len", body->size()}});
  co_return Result<void>{};
}

asio::awaitable<Result<IpcEnvelopeRecord>> read_envelope(IpcStream& stream) {
  std::atomic<bool> inside_frame{false};
  // Awaited here instead of handing back the inner awaitable, because that one holds a reference
  // to the local flag.
  co_return co_await read_envelope(stream, inside_frame);
}

// `inside_frame` turns true with a frame's first byte and false once its body is complete, so
// another party can tell a peer stalled in mid-frame from an idle one. It stays true when a read
// fails in between or the length is refused, and it is not reset on entry.
asio::awaitable<Result<IpcEnvelopeRecord>> read_envelope(IpcStream& stream, std::atomic<bool>& inside_frame) {
  // The prefix is taken piece by piece, so its first byte already shows a frame begun.
  std::array<std::uint8_t, 4> prefix{};
  std::size_t have = 0;
  while (have < prefix.size()) {
    auto [prefix_ec, prefix_n] = co_await stream.async_read_some(asio::buffer(prefix.data() + have, prefix.size() - have),
                                                                 asio::as_tuple(asio::use_awaitable));
    // Relaxed order is enough, as the flag publishes no other data.
    if (prefix_n > 0) inside_frame.store(true, std::memory_order_relaxed);
    have += prefix_n;
    // A stream closed between two frames also ends here, as "early eof"; the flag tells whether
    // part of a frame had arrived.
    if (prefix_ec) {
      co_return fail(CoreError::communication(fmt::format("Failed to read length prefix: {}", io_text(prefix_ec))));
    }
  }
  auto length = frame_length(prefix);
  // The body is left unread, so the stream is no longer at a frame boundary after this error.
  if (!length) co_return fail(std::move(length.error()));
  FrameBody body(*length);
  const auto bytes = body.bytes();
  auto [body_ec, body_n] =
      co_await asio::async_read(stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (body_ec) co_return fail(CoreError::communication(fmt::format("Failed to read message: {}", io_text(body_ec))));
  // Cleared before parsing: the frame is consumed by now, so even if its content is bad the stream
  // stands at the next frame.
  inside_frame.store(false, std::memory_order_relaxed);
  co_return parse_envelope(body);
}

Result<DecodedResponse> decode_response_payload(std::span<const std::uint8_t> payload) {
  DecodedResponse out;
  // No payload gives the record's default values, not an error.
  if (payload.empty()) return out;
  OwnedMessage owned(payload);
  std::optional<capnp::FlatArrayMessageReader> reader;
  auto opened = open_root<s::ResponsePayload>(owned.words(), reader, "Failed to read ResponsePayload",
                                              "Failed to parse ResponsePayload");
  if (!opened) return fail(std::move(opened.error()));
  const s::ResponsePayload::Reader root = *opened;
  try {
    const auto data = root.getData();
    out.data.assign(data.begin(), data.end());
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("Failed to get response data: {}", describe(e))));
  }
  out.success = root.getSuccess();
  // On success the error slot is not looked at, whatever it holds.
  if (out.success) return out;
  s::ErrorInfo::Reader error;
  try {
    error = root.getError();
  } catch (const kj::Exception&) {
    // The failure is still reported, with `success` false and the data read above.
    return out;  // not a struct: neither code nor message
  }
  // Absent when the slot holds something else; empty when null or not UTF-8.
  const auto lenient_text = [](auto&& get) -> std::optional<std::string> {
    try {
      const capnp::Text::Reader text = get();
      const std::string_view view(text.begin(), text.size());
      if (utf8_error(view)) return std::string();
      return std::string(view);
    } catch (const kj::Exception&) {
      return std::nullopt;
    }
  };
  out.error_code = lenient_text([&] { return error.getCode(); });
  out.error_message = lenient_text([&] { return error.getMessage(); });
  return out;
}

// The data slot stays null, which decode_response_payload reads as empty data.
Bytes encode_service_error(std::string_view code, std::string_view message) {
  capnp::MallocMessageBuilder builder(kFirstSegmentWords);
  auto root = builder.initRoot<s::ResponsePayload>();
  root.setSuccess(false);
  auto error = root.initError();
  error.setCode(text_of(code));
  error.setMessage(text_of(message));
  return flat_bytes(builder);
}

Bytes encode_service_success(std::span<const std::uint8_t> data) {
  capnp::MallocMessageBuilder builder(kFirstSegmentWords);
  auto root = builder.initRoot<s::ResponsePayload>();
  root.setSuccess(true);
  // Empty data leaves the slot null; a reader gets zero bytes either way.
  if (!data.empty()) root.setData(data_of(data));
  return flat_bytes(builder);
}

Result<ServiceRequest> read_service_request(std::span<const std::uint8_t> payload) {
  // An empty payload is an error here, while decode_response_payload accepts one: a request
  // without a service and method cannot be acted on.
  if (payload.empty()) return fail(CoreError::runtime("Empty ServiceRequestPayload"));
  OwnedMessage owned(payload);
  std::optional<capnp::FlatArrayMessageReader> reader;
  auto opened = open_root<s::ServiceRequestPayload>(owned.words(), reader, "Failed to parse ServiceRequestPayload",
                                                    "Failed to get ServiceRequestPayload root");
  if (!opened) return fail(std::move(opened.error()));
  const s::ServiceRequestPayload::Reader root = *opened;
  ServiceRequest out;
  auto service =
      read_text_field("Failed to get service_name", "Invalid service_name UTF-8", [&] { return root.getServiceName(); });
  if (!service) return fail(std::move(service.error()));
  out.service_name = std::move(*service);
  auto method = read_text_field("Failed to get method", "Invalid method UTF-8", [&] { return root.getMethod(); });
  if (!method) return fail(std::move(method.error()));
  out.method = std::move(*method);
  try {
    // A null request reads as zero bytes, so a method without arguments needs no special form.
    const auto request = root.getRequest();
    out.request.assign(request.begin(), request.end());
  } catch (const kj::Exception& e) {
    return fail(CoreError::runtime(fmt::format("Failed to get request: {}", describe(e))));
  }
  return out;
}

Bytes encode_handle_payload(std::span<const std::uint8_t> body, std::string_view topic) {
  constexpr std::string_view kSource = "runtime";
  // With a 100-byte body and the topic "orders", the blobs take 13 + 1 + 1 words on top of the
  // struct's own. "runtime" and its NUL fill exactly one word.
  capnp::MallocMessageBuilder builder(first_segment_words(struct_words<s::HandlePayload>() + data_words(body.size()) +
                                                          text_words(topic) + text_words(kSource)));
  auto root = builder.initRoot<s::HandlePayload>();
  root.setPayload(data_of(body));
  root.setTopic(text_of(topic));
  root.setSource(text_of(kSource));
  return flat_bytes(builder);
}

// `value` is ignored for a deletion, so callers may pass an empty span there.
Bytes encode_kv_change_payload(KvChange change, std::string_view subscription_id, std::string_view key,
                               std::span<const std::uint8_t> value) {
  capnp::MallocMessageBuilder builder(kFirstSegmentWords);
  auto root = builder.initRoot<s::KvChangeNotificationPayload>();
  root.setChange(static_cast<std::uint8_t>(change));
  root.setSubscriptionId(text_of(subscription_id));
  root.setKey(text_of(key));
  // A deletion still carries a (zero-length) value, never a null one.
  if (change == KvChange::Deleted) {
    root.initValue(0);
  } else {
    root.setValue(data_of(value));
  }
  return flat_bytes(builder);
}

Bytes encode_init_config(const std::vector<std::pair<std::string, std::string>>& entries) {
  capnp::MallocMessageBuilder builder(kFirstSegmentWords);
  auto root = builder.initRoot<s::InitConfig>();
  // A Cap'n Proto list has its size fixed when it is created, so the count is given up front.
  // Entries keep their order, and duplicate keys are written as they come.
  auto list = root.initEntries(static_cast<unsigned>(entries.size()));
  for (unsigned i = 0; i < entries.size(); ++i) {
    list[i].setKey(text_of(entries[i].first));
    list[i].setValue(text_of(entries[i].second));
  }
  // Sets the slot to a zero-length value instead of leaving it null.
  root.initReserved(0);
  return flat_bytes(builder);
}

// Empty data is refused by open_root, so a missing status is an error and never reads as
// unhealthy. The flag is returned by value, so nothing refers to the reader afterwards.
Result<bool> decode_health_status(std::span<const std::uint8_t> data) {
  OwnedMessage owned(data);
  std::optional<capnp::FlatArrayMessageReader> reader;
  auto opened =
      open_root<s::HealthStatus>(owned.words(), reader, "Failed to read HealthStatus", "Failed to read HealthStatus");
  if (!opened) return fail(std::move(opened.error()));
  return opened->getHealthy();
}

}  // namespace kyr::core::process
