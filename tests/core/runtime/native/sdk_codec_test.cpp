#include "core/runtime/native/sdk_codec.hpp"

#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>

#include "schema/native_sdk.capnp.h"

namespace kyr::core::runtime::native {
namespace {

using message_bus::BusMessage;
using message_bus::Response;

std::vector<std::uint8_t> bytes_of(capnp::MessageBuilder& builder) {
  auto words = capnp::messageToFlatArray(builder);
  auto b = words.asBytes();
  return {b.begin(), b.end()};
}

// Reads one length-prefixed frame at `offset` and moves past it.
std::vector<capnp::word> frame(const std::vector<std::uint8_t>& buf, std::size_t& offset) {
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(buf.at(offset + i)) << (8 * i);
  offset += 4;
  std::vector<capnp::word> words(len / 8);
  std::memcpy(words.data(), buf.data() + offset, len);
  offset += len;
  return words;
}

TEST(SdkCodecTest, HandleRequestCarriesMessageAndContextFrames) {
  BusMessage message;
  message.topic = "orders";
  message.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  message.flag = 2;
  MessageContext context;
  context.context_id = {0x01, 0xab};
  context.caller = ModuleId{"caller", "1.2.3", "c1"};
  context.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
  context.attributes = {{"k", "v"}};
  context.security.level = 3;
  context.security.scopes = {"a", "b"};

  const auto request = build_handle_request(message, context);
  std::size_t offset = 0;
  auto m_words = frame(request, offset);
  auto c_words = frame(request, offset);
  EXPECT_EQ(offset, request.size());

  capnp::FlatArrayMessageReader m_reader(kj::arrayPtr(m_words.data(), m_words.size()));
  auto m = m_reader.getRoot<schema::SdkMessage>();
  EXPECT_EQ(std::string(m.getTopic().cStr()), "orders");
  EXPECT_EQ(m.getPayload().size(), 3U);
  EXPECT_EQ(static_cast<int>(m.getPriority()), 0);  // priority 2 is ordinal 0
  EXPECT_EQ(m.getTimeoutMs(), 0U);
  EXPECT_TRUE(m.hasReserved2());

  capnp::FlatArrayMessageReader c_reader(kj::arrayPtr(c_words.data(), c_words.size()));
  auto c = c_reader.getRoot<schema::SdkCallContext>();
  EXPECT_EQ(std::string(c.getContextId().cStr()), "01ab0000000000000000000000000000");
  EXPECT_EQ(std::string(c.getModuleId().cStr()), "caller@1.2.3/c1");
  EXPECT_EQ(c.getTimestampMs(), 0U);  // before the epoch
  ASSERT_EQ(c.getAttributes().size(), 1U);
  EXPECT_EQ(std::string(c.getAttributes()[0].getValue().cStr()), "v");
  auto security = c.getSecurity();
  EXPECT_EQ(security.getLevel(), 3);
  // Absent texts are written as empty texts, not null pointers.
  EXPECT_TRUE(security.hasIdentity());
  EXPECT_TRUE(security.hasAuthorization());
  EXPECT_TRUE(security.hasForwardedFor());
  EXPECT_EQ(security.getScopes().size(), 2U);
  EXPECT_EQ(c.getLease().which(), schema::SdkCallContext::Lease::NONE);
}

TEST(SdkCodecTest, MessageFrameMatchesTheSchemaToolsEncoding) {
  // capnp encode schema/native_sdk.capnp SdkMessage <<< '(topic = "t", payload = 0x"01",
  //   reserved2 = "", priority = critical, timeoutMs = 1500)'
  const std::vector<std::uint8_t> golden = {
      0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 2, 0, 0, 0, 0, 0, 0,  0,   220, 5, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0,
      18, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 116, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0};
  BusMessage message;
  message.topic = "t";
  message.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1});
  message.flag = 4;
  message.ttl = Duration{1, 500'000'000};
  const auto request = build_handle_request(message, MessageContext{});
  ASSERT_GE(request.size(), 4 + golden.size());
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.begin() + 4),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(golden.size()), 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 4, request.begin() + 4 + golden.size()), golden);
}

TEST(SdkCodecTest, PriorityOrdinalsBothWays) {
  const std::pair<std::uint8_t, std::uint16_t> table[] = {{1, 1}, {2, 0}, {3, 3}, {4, 2}};
  for (const auto& [priority, ordinal] : table) {
    EXPECT_EQ(priority_ordinal(priority), ordinal);
    EXPECT_EQ(priority_from_ordinal(ordinal), priority);
  }
  EXPECT_EQ(priority_ordinal(9), 0);
  EXPECT_EQ(priority_from_ordinal(7), 2);
}

std::vector<std::uint8_t> reply_bytes(std::uint16_t ordinal, std::uint64_t timeout_ms) {
  capnp::MallocMessageBuilder b;
  auto reply = b.initRoot<schema::SdkResponse>().initReply();
  reply.setTopic("t");
  reply.setPriority(static_cast<schema::SdkPriority>(ordinal));
  reply.setTimeoutMs(timeout_ms);
  return bytes_of(b);
}

std::vector<std::uint8_t> error_bytes(std::uint16_t code) {
  capnp::MallocMessageBuilder b;
  auto error = b.initRoot<schema::SdkResponse>().initError();
  error.setCode(code);
  error.setMessage("op");
  error.setDetails("why");
  return bytes_of(b);
}

TEST(SdkCodecTest, ResponsesAndTheirFaults) {
  auto reply = decode_sdk_response(reply_bytes(7, 0));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto& message = std::get<Response::Message>(reply->value).message;
  EXPECT_EQ(message.topic, "t");
  EXPECT_EQ(message.flag, 2);
  EXPECT_FALSE(message.ttl);
  auto timed = decode_sdk_response(reply_bytes(2, 1500));
  ASSERT_TRUE(timed);
  EXPECT_EQ(std::get<Response::Message>(timed->value).message.ttl, (Duration{1, 500'000'000}));

  // Discriminant 5: the reply's bytes with the tag patched.
  auto bad_variant = reply_bytes(0, 0);
  bad_variant[16] = 5;  // segment table (8) + root pointer (8), then the data word
  auto variant = decode_sdk_response(bad_variant);
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().to_string().rfind("Configuration error: Failed to read response variant: ", 0), 0U);

  auto timeout = decode_sdk_response(error_bytes(6));
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().to_string(), "Timeout after 30s during op: why");
  auto handler = decode_sdk_response(error_bytes(3));
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().to_string(), "Runtime error: Message handler error: op - why");
  auto unknown = decode_sdk_response(error_bytes(12));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string().rfind("Configuration error: Failed to read error code: ", 0), 0U);

  // A root pointer that is null reads as an empty reply.
  const std::vector<std::uint8_t> empty_root = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto empty = decode_sdk_response(empty_root);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::holds_alternative<Response::Message>(empty->value));

  // Hostile framing: a segment table claiming more than the buffer holds.
  const std::vector<std::uint8_t> truncated = {0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3};
  auto short_read = decode_sdk_response(truncated);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().to_string().rfind("Configuration error: Failed to deserialize SDK response: ", 0), 0U);
}

// Four words claiming a stream of `count` empty messages: the host must not build them.
std::vector<std::uint8_t> empty_stream_bytes(std::uint32_t count) {
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 4, 0, 0, 0};
  auto word = [&](std::uint64_t w) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  };
  word(0x0001000100000000ULL);                           // root: struct, 1 data word, 1 pointer
  word(2);                                               // tag: stream
  word(0x0000000700000001ULL);                           // list pointer: composite, 0 words of elements
  word(static_cast<std::uint64_t>(count) << 2);          // tag word: `count` structs of no size
  return out;
}

TEST(SdkCodecTest, AStreamOfEmptyMessagesIsBoundedByTheBuffer) {
  auto few = decode_sdk_response(empty_stream_bytes(2));
  ASSERT_TRUE(few) << few.error().to_string();
  EXPECT_EQ(std::get<Response::Messages>(few->value).messages.size(), 2U);
  for (std::uint32_t count : {100U, 1U << 24, (1U << 29) - 1}) {
    auto many = decode_sdk_response(empty_stream_bytes(count));
    ASSERT_FALSE(many) << count;
    EXPECT_EQ(many.error().kind(), CoreError::Kind::Configuration);
  }
}

TEST(SdkCodecTest, ForwardTargets) {
  EXPECT_EQ(parse_forward_target("billing"), MessageTarget::service("billing"));
  EXPECT_EQ(parse_forward_target("a:b@2.0.0/x"), MessageTarget::module(ModuleId{"a:b", "2.0.0", "x"}));
  const auto bare = parse_forward_target("ns:mod");
  const auto* module = std::get_if<MessageTarget::Module>(&bare.value);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->id.name, "ns:mod");
  EXPECT_EQ(module->id.version, "1.0.0");
  EXPECT_EQ(module->id.instance.size(), 36U);
}

// Captureless stand-ins for a module's exports.
int g_released = 0;
std::vector<std::uint8_t> g_answer;
SdkBuffer answer_fn(const std::uint8_t*, std::size_t) {
  auto* copy = static_cast<std::uint8_t*>(std::malloc(g_answer.size() + 1));
  std::memcpy(copy, g_answer.data(), g_answer.size());
  return SdkBuffer{copy, g_answer.size()};
}
void release_fn(std::uint8_t* p, std::size_t) {
  ++g_released;
  std::free(p);
}
std::uint8_t init_code_3(const std::uint8_t*, std::size_t) { return 3; }
std::uint8_t init_ok(const std::uint8_t* p, std::size_t n) {
  std::vector<capnp::word> words(n / 8);
  std::memcpy(words.data(), p, n);
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  auto ctx = reader.getRoot<schema::SdkModuleContext>();
  const bool ok = ctx.getLists().getProvidedServices().size() == 2 && ctx.getLists().getRequiredServices().size() == 3 &&
                  ctx.getLists().getReserved2().size() == 0 && ctx.getMetadata().getTags().size() == 0 &&
                  ctx.getMetadata().hasCheckService() && ctx.getMetadata().getModuleKind() == 0 &&
                  std::string(ctx.getModuleId().cStr()) == "m@1.0.0/i";
  return ok ? 0 : 1;
}

TEST(SdkCodecTest, CallsReleaseTheModulesBufferOnce) {
  BusMessage message;
  message.topic = "t";
  MessageContext context;
  g_released = 0;
  g_answer = error_bytes(9);
  auto refused = sdk_handle(answer_fn, release_fn, message, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to convert SDK response: Service 'op' unavailable: why");
  EXPECT_EQ(g_released, 1);

  g_answer.clear();
  auto empty = sdk_handle(answer_fn, release_fn, message, context);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "SDK handler returned null response");
  EXPECT_EQ(g_released, 2);

  SdkModuleContextParts parts;
  parts.module_id = ModuleId{"m", "1.0.0", "i"};
  parts.provided_services = {"a", "b"};
  parts.required_services = {"x", "y", "z"};
  EXPECT_TRUE(sdk_init(init_ok, parts));
  auto failed = sdk_init(init_code_3, parts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SDK init failed with code: 3");
  EXPECT_EQ(sdk_on_ready(init_code_3, parts).error(), "SDK on_ready failed with code: 3");
}

}  // namespace
}  // namespace kyr::core::runtime::native
