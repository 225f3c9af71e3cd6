/*
 * Converts an Event to and from its framed Cap'n Proto bytes. Writing fills a message and flattens
 * it; reading checks the size, copies the input to aligned memory and then checks each restricted
 * field before returning an Event. Absent optional fields travel as empty text or data and are
 * read back as absent, so the two directions must change together. Exceptions thrown while
 * building or parsing the message become error results.
 */
#include "core/events/event_codec.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>

#include <cstring>

#include "schema/event.capnp.h"

namespace kyr::core {
namespace {

// An event is at most a message-bus payload plus its texts; the reader never walks more.
constexpr std::size_t kMaxEncodedEventBytes = 64u << 20;

// Takes the description alone, without the source location and stack trace KJ keeps beside it, and
// copies it so that the text outlives the exception.
std::string kj_text(const kj::Exception& e) { return std::string(e.getDescription().cStr()); }

// A view, not a copy: the bytes must stay alive until a setter has copied them into the message.
capnp::Data::Reader as_data(std::span<const std::uint8_t> bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

// An absent identifier becomes zero-length data, which read_id turns back into nullopt. For a
// present one the reader points into the caller's optional, so that must outlive the reader.
template <std::size_t N>
capnp::Data::Reader optional_data(const std::optional<std::array<std::uint8_t, N>>& bytes) {
  if (!bytes) return capnp::Data::Reader(static_cast<const kj::byte*>(nullptr), 0);
  return capnp::Data::Reader(bytes->data(), N);
}

// Absence is a success holding nullopt; only a wrong length is an error. With N = 8, 0 bytes give
// nullopt, 8 bytes give an array, and 7 bytes fail with "7 bytes, expected 8".
template <std::size_t N>
Result<std::optional<std::array<std::uint8_t, N>>> read_id(capnp::Data::Reader data, std::string_view field) {
  if (data.size() == 0) return std::nullopt;
  if (data.size() != N) {
    return std::unexpected(
        CoreError::serialization(fmt::format("Invalid {}: {} bytes, expected {}", field, data.size(), N)));
  }
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), data.begin(), N);
  return out;
}

std::optional<std::string> optional_text(capnp::Text::Reader text) {
  if (text.size() == 0) return std::nullopt;
  return std::string(text.cStr(), text.size());
}

}  // namespace

// deserialize_event splits this text at the first colon and then at the first slash after it.
// "kv:1.2/a/b" therefore comes back as name "kv", version "1.2" and instance "a/b"; a colon in the
// name or a slash in the version would move the split.
std::string encoded_source(const ModuleId& id) {
  if (id.instance.empty()) return fmt::format("{}:{}", id.name, id.version);
  return fmt::format("{}:{}/{}", id.name, id.version, id.instance);
}

std::expected<std::vector<std::uint8_t>, std::string> serialize_event(const Event& event) {
  const auto since_epoch = event.timestamp.time_since_epoch();
  // The wire field is unsigned, so a negative time would wrap to a huge one if it got past this
  // point.
  if (since_epoch.count() < 0) {
    return std::unexpected(fmt::format("Invalid timestamp: {}", "time is before the Unix epoch"));
  }
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<kyr::schema::Event>();
    root.setTopic(event.topic);
    // A named empty vector lets the conditional below bind a reference in both cases; a temporary
    // there would make it copy the whole payload. A null payload is thus encoded like an empty
    // one.
    static const std::vector<std::uint8_t> kEmpty;
    const auto& payload = event.payload ? *event.payload : kEmpty;
    root.setPayload(as_data(payload));
    root.setSource(encoded_source(event.source));
    // Anything finer than a microsecond is cut off, so a decoded timestamp can be slightly earlier
    // than the one encoded.
    root.setTimestampUs(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()));
    root.setCorrelationId(event.correlation_id.value_or(""));
    root.setDeliveryGuarantee(static_cast<std::uint8_t>(event.delivery_guarantee));
    root.setIdempotencyKey(event.idempotency_key.value_or(""));
    root.setTraceId(optional_data(event.trace_id));
    root.setSpanId(optional_data(event.span_id));
    root.setParentSpanId(optional_data(event.parent_span_id));
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const kj::Exception& e) {
    return std::unexpected(fmt::format("Failed to serialize: {}", kj_text(e)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize: {}", e.what()));
  }
}

Result<Event> deserialize_event(std::span<const std::uint8_t> bytes) {
  // Tested before the aligned copy is allocated, so an oversized input costs no memory. Exactly
  // 67108864 bytes still pass.
  if (bytes.size() > kMaxEncodedEventBytes) {
    return std::unexpected(CoreError::serialization(
        fmt::format("Encoded event too large: {} bytes (max: {})", bytes.size(), kMaxEncodedEventBytes)));
  }
  // A word is 8 bytes: 24 bytes make 3 words, while 20 are refused. Without this the division
  // below would round down and the copy would overrun the array.
  if (bytes.size() % sizeof(capnp::word) != 0) {
    return std::unexpected(CoreError::serialization("Encoded event is not a whole number of words"));
  }
  // An aligned copy: the reader reads words in place.
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(words.begin(), bytes.data(), bytes.size());
  try {
    capnp::ReaderOptions options;
    // The limit follows the size of the input because pointers in a crafted message can refer to
    // the same data repeatedly, making a small message expensive to walk.
    options.traversalLimitInWords = words.size() + 16;
    options.nestingLimit = 8;
    capnp::FlatArrayMessageReader reader(words, options);
    const auto root = reader.getRoot<kyr::schema::Event>();
    Event event;
    event.topic = std::string(root.getTopic().cStr(), root.getTopic().size());
    const auto payload = root.getPayload();
    // The decoded payload pointer is never null, even when the payload is empty.
    event.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    const auto source = root.getSource();
    const std::string_view text(source.cStr(), source.size());
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(CoreError::serialization(fmt::format("Invalid event source: '{}'", text)));
    }
    const auto rest = text.substr(colon + 1);
    const auto slash = rest.find('/');
    event.source.name = std::string(text.substr(0, colon));
    // Without a slash the count is npos, so the version takes all the remaining text and the
    // instance stays empty.
    event.source.version = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) event.source.instance = std::string(rest.substr(slash + 1));
    // The cap is INT64_MAX / 1000 microseconds, so that multiplying by 1000 for a clock that ticks
    // in nanoseconds cannot overflow. Larger values are lowered to the cap, not refused.
    event.timestamp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(static_cast<std::int64_t>(
                std::min<std::uint64_t>(root.getTimestampUs(), std::numeric_limits<std::int64_t>::max() / 1000)))));
    event.correlation_id = optional_text(root.getCorrelationId());
    const auto guarantee = root.getDeliveryGuarantee();
    // Checked before the cast, so that no value outside 0 to 2 becomes a DeliveryGuarantee.
    if (guarantee > 2) {
      return std::unexpected(CoreError::serialization(fmt::format("Invalid delivery guarantee: {}", guarantee)));
    }
    event.delivery_guarantee = static_cast<DeliveryGuarantee>(guarantee);
    event.idempotency_key = optional_text(root.getIdempotencyKey());
    auto trace = read_id<16>(root.getTraceId(), "trace_id");
    if (!trace) return std::unexpected(std::move(trace.error()));
    auto span = read_id<8>(root.getSpanId(), "span_id");
    if (!span) return std::unexpected(std::move(span.error()));
    auto parent = read_id<8>(root.getParentSpanId(), "parent_span_id");
    if (!parent) return std::unexpected(std::move(parent.error()));
    // Dereferencing the result yields the inner optional, so an absent identifier stays absent
    // here.
    event.trace_id = *trace;
    event.span_id = *span;
    event.parent_span_id = *parent;
    return event;
  } catch (const kj::Exception& e) {
    return std::unexpected(CoreError::serialization(fmt::format("Invalid encoded event: {}", kj_text(e))));
  } catch (const std::exception& e) {
    return std::unexpected(CoreError::serialization(fmt::format("Invalid encoded event: {}", e.what())));
  }
}

}  // namespace kyr::core
