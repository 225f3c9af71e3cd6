/*
 * Translates between the host's bus types and the Cap'n Proto buffers that SDK modules read and
 * write. On a handle call, sdk_handle encodes the message and its context, calls the module,
 * decodes the answer into host-owned values and only then hands the buffer back. Decoding faults
 * travel inside as exceptions (ReadFault for unreadable input, CoreError for an error answer) and
 * become returned errors in decode_sdk_response. Lifecycle calls are simpler: one encoded module
 * context goes in, one status byte comes out. The functions keep no state between calls.
 */
#include "core/runtime/native/sdk_codec.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "schema/native_sdk.capnp.h"

namespace kyr::core::runtime::native {

namespace {

using message_bus::BusMessage;
using message_bus::Response;

// Size of the builder's first allocation, 1024 words or 8 KiB. It is not a limit: a larger message
// continues in further segments.
constexpr unsigned kFirstSegmentWords = 1024;

// Milliseconds since the Unix epoch, with fractions cut off. Times before the epoch become 0,
// because a negative count cast to unsigned would wrap to a huge timestamp.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The flat array starts with the segment table, so the receiver can parse the bytes without
// knowing how many segments the builder used. The copy is needed because the array is freed on
// return.
std::vector<std::uint8_t> to_bytes(capnp::MessageBuilder& builder) {
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// Shifting makes the byte order independent of the host: 300 is written as 2C 01 00 00.
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Borrows the string without copying, so it must outlive the use; the Cap'n Proto setters copy the
// text at once. The explicit size keeps embedded NUL characters, and c_str() supplies the
// terminator that StringPtr requires.
kj::StringPtr text_of(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

// The list must already have been initialised with items.size() elements, since a Cap'n Proto list
// cannot grow afterwards.
void fill_text_list(capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& items) {
  for (unsigned i = 0; i < items.size(); ++i) list.set(i, text_of(items[i]));
}

void write_message(schema::SdkMessage::Builder out, const BusMessage& message) {
  out.setTopic(text_of(message.topic));
  // A message without a payload is sent as one of zero bytes. The conditional yields a temporary
  // vector, which the reference keeps alive until setPayload has copied it.
  const auto& payload = message.payload ? *message.payload : std::vector<std::uint8_t>{};
  out.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
  out.setReserved2("");
  out.setPriority(static_cast<schema::SdkPriority>(priority_ordinal(message.flag)));
  // Zero on the wire stands for no ttl, and read_message reads it that way. A ttl of 1 s and
  // 500,000,000 ns becomes 1500.
  std::uint64_t timeout = 0;
  if (message.ttl) timeout = message.ttl->secs * 1000 + message.ttl->nanos / 1'000'000;
  out.setTimeoutMs(timeout);
}

// A fault while reading: CoreError::Configuration "{label}: {what}".
struct ReadFault {
  std::string text;
};

// Cap'n Proto does not check that Text is valid UTF-8, so strings from a module are checked here
// before they enter host types. The result is a copy that no longer depends on the module's
// buffer.
std::string checked_text(capnp::Text::Reader text, const char* invalid_label) {
  std::string_view view(text.cStr(), text.size());
  if (!is_valid_utf8(view)) throw ReadFault{fmt::format("{}: invalid UTF-8", invalid_label)};
  return std::string(view);
}

// Cap'n Proto validates a pointer when its getter runs, not when the message is opened, so each
// pointer read can throw. Wrapping the getter ties the fault to the field being read. Plain
// numbers need no wrapper, as they lie in a data section that is already bounds-checked.
template <class Fn>
auto reading(const char* label, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const kj::Exception& e) {
    throw ReadFault{fmt::format("{}: {}", label, e.getDescription().cStr())};
  }
}

BusMessage read_message(schema::SdkMessage::Reader in) {
  BusMessage out;
  const auto topic = reading("Failed to read topic", [&] { return in.getTopic(); });
  out.topic = checked_text(topic, "Topic is not valid UTF-8");
  const auto payload = reading("Failed to read payload", [&] { return in.getPayload(); });
  // Copied, because the reader points into the word array of decode_sdk_response, which is gone
  // once that function returns.
  out.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  // An ordinal the schema does not know passes through the enum unchanged and ends up as priority
  // 2.
  out.flag = priority_from_ordinal(static_cast<std::uint16_t>(in.getPriority()));
  if (const auto ms = in.getTimeoutMs(); ms != 0) {
    // Splits the milliseconds back into seconds and nanoseconds: 1500 gives 1 s and 500,000,000
    // ns.
    out.ttl = Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  return out;
}

// `words`: the size of the module's buffer, which bounds what it may make the host build.
Response decode_root(schema::SdkResponse::Reader root, std::size_t words) {
  // The discriminant comes from the module and may match no enumerator. Such a value passes
  // through the switch and reaches the throw at the end.
  const auto which = reading("Failed to read response variant", [&] { return root.which(); });
  switch (which) {
    case schema::SdkResponse::REPLY: {
      auto reply = reading("Failed to read reply message", [&] { return root.getReply(); });
      return Response{Response::Message{read_message(reply)}};
    }
    case schema::SdkResponse::STREAM: {
      auto list = reading("Failed to read stream", [&] { return root.getStream(); });
      // Empty elements cost the sender nothing; each message costs the host allocations.
      if (list.size() > words) {
        throw ReadFault{fmt::format("Failed to read stream: {} messages claimed in a {}-word response", list.size(),
                                    words)};
      }
      Response::Messages messages;
      // The reservation relies on the check above; before it, the claimed count could ask for far
      // more memory than the answer's size justifies.
      messages.messages.reserve(list.size());
      for (auto m : list) messages.messages.push_back(read_message(m));
      return Response{std::move(messages)};
    }
    case schema::SdkResponse::FORWARD: {
      auto forward = reading("Failed to read forward", [&] { return root.getForward(); });
      auto message = reading("Failed to read forward message", [&] { return forward.getMessage(); });
      auto target_text = reading("Failed to read target", [&] { return forward.getTarget(); });
      auto target = checked_text(target_text, "Target is not valid UTF-8");
      return Response{Response::Forward{read_message(message), parse_forward_target(target)}};
    }
    case schema::SdkResponse::DEFERRED: {
      auto deferred = reading("Failed to read deferred", [&] { return root.getDeferred(); });
      (void)checked_text(reading("Failed to read callback token", [&] { return deferred.getCallbackToken(); }),
                         "Callback token is not valid UTF-8");
      return Response{Response::Deferred{}};
    }
    case schema::SdkResponse::ERROR: {
      auto error = reading("Failed to read error", [&] { return root.getError(); });
      const auto code = error.getCode();
      // Codes 0 to 11 are accepted. Checking here matters because sdk_error_to_core turns any
      // number it does not list into "Not implemented".
      if (code >= 12) throw ReadFault{fmt::format("Failed to read error code: unknown code {}", code)};
      auto message = checked_text(reading("Failed to read error message", [&] { return error.getMessage(); }),
                                  "Error message is not valid UTF-8");
      auto details = checked_text(reading("Failed to read error details", [&] { return error.getDetails(); }),
                                  "Error details is not valid UTF-8");
      // An error answer was decoded successfully, yet it leaves by exception so that
      // decode_sdk_response returns it as the call's error, distinct from a ReadFault.
      throw sdk_error_to_core(code, std::move(message), std::move(details));
    }
  }
  throw ReadFault{fmt::format("Failed to read response variant: unknown discriminant {}", static_cast<int>(which))};
}

// Shared by init and on-ready, with `what` naming the step in the error. Status 0 is success; a 3
// from init gives "SDK init failed with code: 3". The request buffer lives only for the duration
// of the call.
ResultOf<void, std::string> lifecycle_call(SdkLifecycleFn fn, const SdkModuleContextParts& parts, const char* what) {
  const auto request = encode_module_context(parts);
  const std::uint8_t code = fn(request.data(), request.size());
  if (code == 0) return {};
  return fail(fmt::format("SDK {} failed with code: {}", what, code));
}

}  // namespace

// The wire order differs from the host's numbering: host 4 travels as 2, and host 2 as 0. Must
// stay the inverse of priority_from_ordinal for 1 to 4, or priorities change on the way through a
// module.
std::uint16_t priority_ordinal(std::uint8_t priority) {
  switch (priority) {
    case 1: return 1;
    case 3: return 3;
    case 4: return 2;
    default: return 0;
  }
}

std::uint8_t priority_from_ordinal(std::uint16_t ordinal) {
  switch (ordinal) {
    case 1: return 1;
    case 2: return 4;
    case 3: return 3;
    default: return 2;
  }
}

// Message and context are built as two independent Cap'n Proto messages, each behind its own
// 32-bit little-endian length. With 120 and 200 bytes, the second length sits at offset 124 and
// the request is 328 bytes long.
std::vector<std::uint8_t> build_handle_request(const BusMessage& message, const MessageContext& context) {
  capnp::MallocMessageBuilder message_builder(kFirstSegmentWords);
  write_message(message_builder.initRoot<schema::SdkMessage>(), message);

  capnp::MallocMessageBuilder context_builder(kFirstSegmentWords);
  auto ctx = context_builder.initRoot<schema::SdkCallContext>();
  // The 16 id bytes become 32 lower-case hex digits without dashes.
  ctx.setContextId(fmt::format("{:02x}", fmt::join(context.context_id, "")));
  ctx.setModuleId(context.caller.to_string());
  ctx.setReserved2(0);
  ctx.setTimestampMs(epoch_ms(context.timestamp));
  // The list's size is fixed here, so the loop must fill exactly one slot per map entry; they come
  // out in key order.
  auto attributes = ctx.initAttributes(static_cast<unsigned>(context.attributes.size()));
  unsigned i = 0;
  for (const auto& [key, value] : context.attributes) {
    attributes[i].setKey(text_of(key));
    attributes[i].setValue(text_of(value));
    ++i;
  }
  auto security = ctx.initSecurity();
  security.setLevel(context.security.level);
  // The temporary string from value_or lives until the end of the statement, which is long enough
  // for the setter to copy it. Storing the text_of result in a variable first would leave it
  // dangling.
  security.setIdentity(text_of(context.security.identity.value_or("")));
  security.setAuthorization(text_of(context.security.authorization.value_or("")));
  fill_text_list(security.initScopes(static_cast<unsigned>(context.security.scopes.size())), context.security.scopes);
  security.setForwardedFor(text_of(context.security.forwarded_for.value_or("")));
  if (context.lease) {
    auto lease = ctx.getLease().initSome();
    lease.setHolder(text_of(context.lease->holder));
    lease.setGrantedMs(epoch_ms(context.lease->granted));
    // Zero marks a lease without an expiry time.
    lease.setExpiresMs(context.lease->expires ? epoch_ms(*context.lease->expires) : 0);
  } else {
    ctx.getLease().setNone();
  }

  const auto m = to_bytes(message_builder);
  const auto c = to_bytes(context_builder);
  std::vector<std::uint8_t> out;
  out.reserve(8 + m.size() + c.size());
  append_u32_le(out, static_cast<std::uint32_t>(m.size()));
  out.insert(out.end(), m.begin(), m.end());
  append_u32_le(out, static_cast<std::uint32_t>(c.size()));
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<std::uint8_t> encode_module_context(const SdkModuleContextParts& parts) {
  capnp::MallocMessageBuilder builder(kFirstSegmentWords);
  auto root = builder.initRoot<schema::SdkModuleContext>();
  root.setModuleId(parts.module_id.to_string());
  auto metadata = root.initMetadata();
  metadata.setName(text_of(parts.name));
  metadata.setVersion(text_of(parts.version));
  metadata.setDescription(text_of(parts.description));
  metadata.setAuthor(text_of(parts.author));
  metadata.setModuleKind(parts.module_kind);
  metadata.setCheckService(text_of(parts.check_service.value_or("")));
  fill_text_list(metadata.initTags(static_cast<unsigned>(parts.tags.size())), parts.tags);
  auto lists = root.initLists();
  fill_text_list(lists.initProvidedServices(static_cast<unsigned>(parts.provided_services.size())),
                 parts.provided_services);
  fill_text_list(lists.initRequiredServices(static_cast<unsigned>(parts.required_services.size())),
                 parts.required_services);
  lists.initReserved2(0);
  return to_bytes(builder);
}

// Picks the host error by the module's code. Where the chosen error has no separate place for the
// details, most branches join them to the message; codes 0 to 2 pass on the message alone.
CoreError sdk_error_to_core(std::uint16_t code, std::string message, std::string details) {
  switch (code) {
    case 0: return CoreError::init(std::move(message));
    case 1: return CoreError::configuration(std::move(message));
    case 2: return CoreError::module_load(std::move(message));
    case 3: return CoreError::runtime(fmt::format("Message handler error: {} - {}", message, details));
    case 4: return CoreError::runtime(fmt::format("Security error: {} - {}", message, details));
    case 5: return CoreError::runtime(fmt::format("Capability error: {} - {}", message, details));
    // No duration reaches this function, so the error carries a fixed 30 seconds rather than a
    // measured time.
    case 6: return CoreError::timeout(std::move(message), std::chrono::seconds(30), std::move(details));
    case 7: return CoreError::no_route(fmt::format("{} - {}", message, details));
    case 8: return CoreError::runtime(fmt::format("Invalid message: {} - {}", message, details));
    case 9: return CoreError::service_unavailable(std::move(message), std::move(details));
    case 10: return CoreError::runtime(fmt::format("{} - {}", message, details));
    // From decode_root only code 11 arrives here, as higher ones are refused there.
    default: return CoreError::runtime(fmt::format("Not implemented: {} - {}", message, details));
  }
}

MessageTarget parse_forward_target(const std::string& target) {
  if (target.find(':') == std::string::npos) return MessageTarget::service(target);
  const auto at = target.find('@');
  if (at == std::string::npos) return MessageTarget::module(ModuleId{target, "1.0.0", Uuid::new_v4().to_string()});
  const auto rest = target.substr(at + 1);
  // Searched only after the '@', so a slash in the name does not split it. Further slashes stay in
  // the instance part.
  const auto slash = rest.find('/');
  if (slash == std::string::npos) {
    return MessageTarget::module(ModuleId{target.substr(0, at), rest, Uuid::new_v4().to_string()});
  }
  return MessageTarget::module(ModuleId{target.substr(0, at), rest.substr(0, slash), rest.substr(slash + 1)});
}

Result<Response> decode_sdk_response(std::span<const std::uint8_t> bytes) {
  // The module's buffer may be unaligned; the reader wants whole words.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>((bytes.size() + 7) / 8);
  // Rounding up leaves up to 7 bytes that the copy does not fill: 100 bytes take 13 words, whose
  // last 4 bytes stay zero instead of holding uninitialised memory.
  std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  // A well-formed answer is read about once; the limit stops a small buffer whose
  // pointers lead to the same bytes again and again from costing more.
  options.traversalLimitInWords = std::min<std::uint64_t>(8 * 1024 * 1024, words.size() * 4 + 64);
  options.nestingLimit = 64;
  try {
    // An optional lets the construction, which parses the segment table, have its own error text
    // while the reader outlives the inner try. The reader does not copy `words`, so both must stay
    // alive until decode_root is done.
    std::optional<capnp::FlatArrayMessageReader> reader;
    try {
      reader.emplace(words.asPtr(), options);
    } catch (const kj::Exception& e) {
      return fail(CoreError::configuration(fmt::format("Failed to deserialize SDK response: {}", e.getDescription().cStr())));
    }
    auto root = reading("Failed to read SDK response root", [&] { return reader->getRoot<schema::SdkResponse>(); });
    return decode_root(root, words.size());
  } catch (const ReadFault& fault) {
    return fail(CoreError::configuration(fault.text));
  } catch (const CoreError& answer) {
    return fail(answer);
  } catch (const kj::Exception& e) {
    // Reached by Cap'n Proto faults raised outside a reading() call, which therefore carry no
    // field label.
    return fail(CoreError::configuration(fmt::format("Failed to read SDK response: {}", e.getDescription().cStr())));
  }
}

// Errors come back as text. The module owns the answer buffer, so each path that received a
// non-null pointer offers it to `release`, which may itself be null.
ResultOf<Response, std::string> sdk_handle(SdkCallFn handle, SdkReleaseFn release, const BusMessage& message,
                                           const MessageContext& context) {
  std::vector<std::uint8_t> request;
  try {
    request = build_handle_request(message, context);
  } catch (const kj::Exception& e) {
    return fail(fmt::format("Failed to serialize message: {}", e.getDescription().cStr()));
  }
  const SdkBuffer answer = handle(request.data(), request.size());
  if (answer.ptr == nullptr || answer.len == 0) {
    // A non-null buffer of length 0 is still the module's to release.
    if (answer.ptr != nullptr && release != nullptr) release(answer.ptr, answer.len);
    return fail(std::string("SDK handler returned null response"));
  }
  auto decoded = decode_sdk_response(std::span<const std::uint8_t>(answer.ptr, answer.len));
  // Must follow the decoding, which reads the buffer, and comes before the result is examined so
  // that a failed decode releases it too. The decoded response holds copies and stays valid
  // afterwards.
  if (release != nullptr) release(answer.ptr, answer.len);
  if (!decoded) return fail(fmt::format("Failed to convert SDK response: {}", decoded.error().to_string()));
  return std::move(*decoded);
}

ResultOf<void, std::string> sdk_init(SdkLifecycleFn init, const SdkModuleContextParts& parts) {
  return lifecycle_call(init, parts, "init");
}

ResultOf<void, std::string> sdk_on_ready(SdkLifecycleFn on_ready, const SdkModuleContextParts& parts) {
  return lifecycle_call(on_ready, parts, "on_ready");
}

}  // namespace kyr::core::runtime::native
