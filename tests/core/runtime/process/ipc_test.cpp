/*
 * Checks the IPC wire format at three levels: length-prefixed frames on a socket pair, the Cap'n
 * Proto envelope inside a frame, and the payload messages inside an envelope. Bytes come from the
 * host's own encoders, from Cap'n Proto builders standing in for a module, or from hand-written
 * arrays, and go to the host's readers. Results are compared with expected records, with error
 * text that names the stage that failed, or with the output of a reference decoder. The stream
 * tests share a fixture that owns both socket ends; the others work on byte buffers and need no
 * I/O.
 */
#include "core/runtime/process/ipc.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/common/files.hpp"
#include "core/runtime/process/ipc_test_support.hpp"
#include "schema/process_ipc.capnp.h"
#include "support/capnp_decode.hpp"
#include "support/manual_io.hpp"
#include "support/test_paths.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace s = kyr::schema::process;

using testing::bytes_of;
using testing::message;

// Puts a four-byte little-endian length in front of the body. A body of 300 bytes (0x012c) gets
// the prefix 2c 01 00 00; the length counts the body without the prefix.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One end of a socket pair for the code under test; the test writes raw bytes into the
// other end and may close it.
class IpcWire : public core::testing::ManualIo {
 protected:
  void SetUp() override { asio::local::connect_pair(ours, theirs); }

  // Writes synchronously, so the bytes must fit in the socket buffer when nobody is reading yet.
  // Shutting down the sending side makes a reader that wants more bytes see the end of the stream
  // instead of waiting.
  void send_raw(const Bytes& bytes, bool close_after = true) {
    asio::write(theirs, asio::buffer(bytes));
    if (close_after) theirs.shutdown(asio::socket_base::shutdown_send);
  }

  Result<IpcEnvelopeRecord> read() {
    // The stream comes in as a parameter because a coroutine copies its parameters into its frame,
    // while lambda captures stay in the lambda object and would dangle if the coroutine outlived
    // it.
    auto op = [](IpcStream* s) -> asio::awaitable<Result<IpcEnvelopeRecord>> { co_return co_await read_envelope(*s); };
    return drive(op(&ours));
  }

  // Both sockets are built on the context inherited from the base class, which is constructed
  // before these members and destroyed after them.
  IpcStream ours{io_};
  IpcStream theirs{io_};
};

TEST_F(IpcWire, EnvelopeRoundTripsThroughWriterAndReader) {
  IpcEnvelopeRecord sent{IpcMessageType::Handle, "req-7", "echo@1.0.0/a", bytes_of("body"), std::nullopt, 0, 5000};
  auto write = [](IpcStream* s, IpcEnvelopeRecord e) -> asio::awaitable<Result<void>> {
    co_return co_await write_envelope(*s, e);
  };
  ASSERT_TRUE(drive(write(&theirs, sent)).has_value());
  // The second envelope goes out before the first is read, so both frames sit in the socket
  // together. The first read must stop exactly at its frame's end or the second one fails. This
  // one also covers a present trace id and an empty payload.
  sent.trace_id = "trace-1";
  sent.payload.clear();
  ASSERT_TRUE(drive(write(&theirs, sent)).has_value());

  auto first = read();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->message_type, IpcMessageType::Handle);
  EXPECT_EQ(first->request_id, "req-7");
  EXPECT_EQ(first->module_id, "echo@1.0.0/a");
  EXPECT_EQ(first->payload, bytes_of("body"));
  EXPECT_FALSE(first->trace_id.has_value());
  EXPECT_EQ(first->timeout_ms, 5000u);
  // The record was sent with a time of 0, so a value above 1600000000000 ms (September 2020) shows
  // that the writing side puts in the current time itself.
  EXPECT_GT(first->timestamp_ms, 1600000000000u);
  auto second = read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->trace_id, std::optional<std::string>("trace-1"));
  EXPECT_TRUE(second->payload.empty());
}

// Frames refused at the stream level, and what the stream gives when it ends early.
TEST_F(IpcWire, FramingFaultsNameTheirCause) {
  struct Case {
    const char* name;
    Bytes raw;
    const char* error;
  };
  const Bytes valid = message<s::IpcEnvelope>([](auto e) { e.setRequestId("x"); });
  Bytes cut_body = frame(valid);
  // The prefix was computed before the cut, so it promises three bytes more than will arrive.
  cut_body.resize(cut_body.size() - 3);
  // The first prefix reads as 0x04000001, which is 67108865, one more than 64 MiB. The two prefix
  // cases and the body case differ in where the stream ends, and the error text has to tell a
  // missing length from a missing body.
  const Case cases[] = {
      {"one over the limit", {0x01, 0x00, 0x00, 0x04, 0xaa},
       "Communication error: Message too large: 67108865 bytes (max 67108864)"},
      {"zero length", {0, 0, 0, 0}, "Communication error: Empty message"},
      {"prefix cut", {0x10, 0x00}, "Communication error: Failed to read length prefix: early eof"},
      {"body cut", cut_body, "Communication error: Failed to read message: early eof"},
      {"nothing at all", {}, "Communication error: Failed to read length prefix: early eof"},
  };
  for (const auto& c : cases) {
    // A fresh pair per case, because the writing end is shut down to produce the early end and
    // cannot send again.
    IpcStream a{io_}, b{io_};
    asio::local::connect_pair(a, b);
    asio::write(b, asio::buffer(c.raw));
    b.shutdown(asio::socket_base::shutdown_send);
    auto op = [](IpcStream* s) -> asio::awaitable<Result<IpcEnvelopeRecord>> { co_return co_await read_envelope(*s); };
    auto got = drive(op(&a));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
}

TEST_F(IpcWire, RefusedLengthLeavesTheBodyUnread) {
  // The same prefix of 67108865 as above, now followed by four bytes that must still be in the
  // socket after the refusal.
  send_raw({0x01, 0x00, 0x00, 0x04, 'n', 'e', 'x', 't'}, true);
  ASSERT_FALSE(read().has_value());
  std::array<char, 4> rest{};
  // This read throws on end of stream, so a reader that had consumed part of the body would fail
  // the test here and not just at the comparison.
  asio::read(ours, asio::buffer(rest));
  EXPECT_EQ(std::string(rest.data(), 4), "next");
}

// The largest frame is accepted: a single segment padded to exactly 64 MiB.
TEST_F(IpcWire, FrameOfExactlyTheLimitIsRead) {
  Bytes body(kMaxIpcMessageBytes, 0);
  // A serialised message opens with its segment count minus one, then the size of each segment in
  // words. The zero-filled first four bytes therefore mean one segment, and the next four hold its
  // size: (67108864 - 8) / 8 = 8388607 words, which leaves out the 8-byte table itself.
  const std::uint32_t words = (kMaxIpcMessageBytes - 8) / 8;
  std::memcpy(body.data() + 4, &words, 4);
  // Root pointer: struct at offset 0, 3 data words, 4 pointers; the message type is 6.
  const std::uint64_t root = (0ull << 2) | (3ull << 32) | (4ull << 48);
  std::memcpy(body.data() + 8, &root, 8);
  // Byte 16 is the start of the struct's data: 8 bytes of segment table and 8 of root pointer come
  // before it. The pointer slots stay zero, which Cap'n Proto reads as null, so the text fields
  // take their defaults.
  body[16] = 6;
  const Bytes framed = frame(body);
  // The write needs its own thread: 64 MiB does not fit in a socket buffer, so a blocking write on
  // this thread would wait for a read that never starts.
  std::thread writer([&] { asio::write(theirs, asio::buffer(framed)); });
  auto got = read();
  // Joined before the assertion, since a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->message_type, IpcMessageType::Response);
}

TEST(IpcEnvelope, WriterRefusesOversizedMessageBeforeWriting) {
  // The payload alone is as large as the whole limit, so the segment table, pointers and ids push
  // the encoded message over it.
  IpcEnvelopeRecord big{IpcMessageType::Handle, "req-1", "m@1.0.0/a", Bytes(kMaxIpcMessageBytes, 1), {}, 0, 0};
  auto got = encode_envelope(big);
  ASSERT_FALSE(got.has_value());
  // The exact total depends on the encoding overhead, so the text is checked on both sides of the
  // number.
  EXPECT_TRUE(got.error().to_string().starts_with("Communication error: Message too large: ")) << got.error().to_string();
  EXPECT_TRUE(got.error().to_string().ends_with(" bytes (max 67108864)"));
}

Result<IpcEnvelopeRecord> parse(const Bytes& bytes) {
  // Goes straight to the parser with no length prefix or socket, so even input that is no message
  // at all reaches it.
  FrameBody body(static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(body.bytes().data(), bytes.data(), bytes.size());
  return parse_envelope(body);
}

// Envelopes from modules with other section sizes, or with the wrong things in slots.
TEST(IpcEnvelope, ReaderToleratesShortSectionsAndRefusesWrongContent) {
  // No data section, three pointers (text, text, data): an Init with no times or trace.
  auto short_data = parse(message<s::ServiceRequestPayload>([](auto r) {
    // Cap'n Proto puts no type name in a message; a reader takes fields by slot position. Read as
    // an envelope, the service name is the request id, the method the module id and the request
    // the payload. The absent data section reads as zeros, which gives type 0, Init, and times of
    // 0.
    r.setServiceName("req-1");
    r.setMethod("m@1.0.0/a");
    r.setRequest(capnp::Data::Reader(reinterpret_cast<const capnp::byte*>("p"), 1));
  }));
  ASSERT_TRUE(short_data.has_value());
  EXPECT_EQ(short_data->message_type, IpcMessageType::Init);
  EXPECT_EQ(short_data->request_id, "req-1");
  EXPECT_EQ(short_data->payload, bytes_of("p"));
  EXPECT_FALSE(short_data->trace_id.has_value());
  EXPECT_EQ(short_data->timestamp_ms, 0u);
  EXPECT_EQ(short_data->timeout_ms, 0u);
  // Two pointers: no payload.
  auto two = parse(message<s::ConfigEntry>([](auto r) { r.setKey("k"); r.setValue("v"); }));
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->payload.empty());
  // The value is in the second pointer slot, where an envelope keeps its module id.
  EXPECT_EQ(two->module_id, "v");

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error_prefix;
  };
  // The byte 0xff cannot occur in UTF-8, and it follows one good byte, hence "index 1" in the
  // expected error. The literal's own NUL also supplies the terminator that a Text reader expects
  // after the given length.
  const char bad_utf8[] = "a\xff";
  // Other schemas are borrowed to put a wrong pointer kind in an envelope slot; InitConfig's
  // entries, a list of structs, land where the request id text should be. The last case is a
  // one-word segment whose root has the low bits 01, a list pointer, where a struct has 00. It
  // therefore passes the segment table check and fails at the root.
  const Case cases[] = {
      {"type 9", message<s::IpcEnvelope>([](auto e) { e.setMessageType(9); }), "Runtime error: Invalid message type: 9"},
      {"request id not UTF-8",
       message<s::IpcEnvelope>([&](auto e) { e.setRequestId(capnp::Text::Reader(bad_utf8, 2)); }),
       "Runtime error: Invalid request_id UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"module id not UTF-8",
       message<s::IpcEnvelope>([&](auto e) { e.setModuleId(capnp::Text::Reader(bad_utf8, 2)); }),
       "Runtime error: Invalid module_id UTF-8: "},
      {"request id a list of structs", message<s::InitConfig>([](auto r) { r.initEntries(1); }),
       "Runtime error: Invalid request_id: "},
      {"payload a struct",
       message<s::ErrorInfo>([](auto r) { r.getReserved().template initAs<s::HealthStatus>().setHealthy(true); }),
       "Runtime error: Invalid payload: "},
      {"trace id a struct",
       message<s::HandlePayload>([](auto r) { r.getReserved().template initAs<s::HealthStatus>(); r.setSource("x"); }),
       "Runtime error: Invalid module_id: "},
      {"not a message", bytes_of("\xff\xff\xff\x7f\x00\x00\x00\x00"), "Runtime error: Failed to parse IpcEnvelope: "},
      {"shorter than a word", bytes_of("abc"), "Runtime error: Failed to parse IpcEnvelope: "},
      {"root not a struct", Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       "Runtime error: Failed to get IpcEnvelope root: "},
  };
  for (const auto& c : cases) {
    auto got = parse(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with(c.error_prefix)) << c.name << ": " << got.error().to_string();
  }
}

TEST(IpcPayloads, ResponsePayloadDecodesEachShape) {
  // No bytes at all count as a success without data, so a module need not build a message just to
  // say it is done.
  auto empty = decode_response_payload({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->success);
  EXPECT_FALSE(empty->error_code.has_value());

  // The error pointer is left null. Cap'n Proto reads a null struct as one with default fields, so
  // code and message come out present but empty, not absent.
  auto null_error = decode_response_payload(message<s::ResponsePayload>([](auto r) { r.setSuccess(false); }));
  ASSERT_TRUE(null_error.has_value());
  EXPECT_FALSE(null_error->success);
  EXPECT_EQ(null_error->error_code, std::optional<std::string>(""));
  EXPECT_EQ(null_error->error_message, std::optional<std::string>(""));

  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it.
  const char bad_utf8[] = "\xc3";
  auto mixed = decode_response_payload(message<s::ResponsePayload>([&](auto r) {
    r.setSuccess(false);
    auto e = r.initError();
    e.setCode("E1");
    e.setMessage(capnp::Text::Reader(bad_utf8, 1));
  }));
  // Bad text in an error message is replaced by an empty string and the good code is kept, whereas
  // the envelope reader refuses the whole message for a bad id.
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->error_code, std::optional<std::string>("E1"));
  EXPECT_EQ(mixed->error_message, std::optional<std::string>(""));

  // The error slot holds a list: neither code nor message.
  auto listed = decode_response_payload(message<s::InitConfig>([](auto r) { r.initReserved(2); }));
  ASSERT_TRUE(listed.has_value());
  // No success flag is set in the borrowed message, so it reads as false. The wrong pointer kind
  // leaves both optionals unset, in contrast to the null error above, which fills them with empty
  // strings.
  EXPECT_FALSE(listed->success);
  EXPECT_FALSE(listed->error_code.has_value());
  EXPECT_FALSE(listed->error_message.has_value());

  // The first pointer slot holds the response data; a list of structs there cannot be read as
  // bytes. Unlike a faulty error slot, this fails the whole decode.
  auto data_struct = decode_response_payload(message<s::InitConfig>([](auto r) { r.initEntries(1); }));
  ASSERT_FALSE(data_struct.has_value());
  EXPECT_TRUE(data_struct.error().to_string().starts_with("Runtime error: Failed to get response data: "));

  auto garbage = decode_response_payload(bytes_of("\x05\x00\x00\x00\x00\x00\x00\x00"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().to_string().starts_with("Runtime error: Failed to read ResponsePayload: "));
}

TEST(IpcPayloads, ServiceRepliesReadBackAsResponses) {
  // Service replies use the same message shape as module responses, so the response decoder serves
  // to check both encoders.
  auto ok = decode_response_payload(encode_service_success(bytes_of("abc")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->data, bytes_of("abc"));
  auto err = decode_response_payload(encode_service_error("SERVICE_ERROR", "boom"));
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->success);
  EXPECT_EQ(err->error_code, std::optional<std::string>("SERVICE_ERROR"));
  EXPECT_EQ(err->error_message, std::optional<std::string>("boom"));
}

TEST(IpcPayloads, ServiceRequestReadingFailures) {
  // Just the service name is set. The unset method and request read as empty and are no error.
  auto ok = read_service_request(message<s::ServiceRequestPayload>([](auto r) { r.setServiceName("kvstore"); }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->service_name, "kvstore");
  EXPECT_EQ(ok->method, "");
  EXPECT_TRUE(ok->request.empty());
  struct Case {
    Bytes bytes;
    const char* error_prefix;
  };
  // An empty buffer is refused here, while decode_response_payload takes it as a success. The
  // other cases fail in turn at the message, at the name's slot and at the request's slot.
  const Case cases[] = {
      {{}, "Runtime error: Empty ServiceRequestPayload"},
      {bytes_of("\x05\x00\x00\x00\x00\x00\x00\x00"), "Runtime error: Failed to parse ServiceRequestPayload: "},
      {message<s::InitConfig>([](auto r) { r.initEntries(1); }), "Runtime error: Failed to get service_name: "},
      {message<s::ErrorInfo>([](auto r) { r.getReserved().template initAs<s::HealthStatus>(); }),
       "Runtime error: Failed to get request: "},
  };
  for (const auto& c : cases) {
    auto got = read_service_request(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().to_string().starts_with(c.error_prefix)) << got.error().to_string();
  }
}

// What the host writes, as the reference decoder reads it against the schema.
std::string capnp_decode(const std::string& type, const Bytes& bytes) {
  // The full qualification is required: inside this namespace the plain name finds this
  // two-argument wrapper, which hides the three-argument helper.
  return kyr::test::capnp_decode("process_ipc.capnp", type, bytes);
}

// Comparing with printed text checks the encoders without the host's own readers, so a mistake
// made alike in writer and reader would still show. It also pins the numbers on the wire, such as
// change 1 for Deleted and 0 for Set.
TEST(IpcPayloads, HostMessagesDecodeWithTheReferenceTool) {
  EXPECT_EQ(capnp_decode("ResponsePayload", encode_service_success({})), "(success = true, reserved = 0)");
  EXPECT_EQ(capnp_decode("ResponsePayload", encode_service_error("NO_CONTEXT", "ProcessServiceContext not initialized")),
            "(success = false, error = (code = \"NO_CONTEXT\", message = \"ProcessServiceContext not initialized\", "
            "reserved0 = 0, reserved1 = 0), reserved = 0)");
  EXPECT_EQ(capnp_decode("KvChangeNotificationPayload", encode_kv_change_payload(KvChange::Deleted, "sub-1", "a/b", {})),
            "(change = 1, subscriptionId = \"sub-1\", key = \"a/b\", value = \"\")");
  EXPECT_EQ(capnp_decode("KvChangeNotificationPayload",
                         encode_kv_change_payload(KvChange::Set, "sub-1", "a/b", bytes_of("v"))),
            "(change = 0, subscriptionId = \"sub-1\", key = \"a/b\", value = \"v\")");
  EXPECT_EQ(capnp_decode("HandlePayload", encode_handle_payload(bytes_of("hi"), "t.x")),
            "(payload = \"hi\", topic = \"t.x\", source = \"runtime\")");
  EXPECT_EQ(capnp_decode("InitConfig", encode_init_config({{"a", "1"}})),
            "(entries = [(key = \"a\", value = \"1\")], reserved = [])");
  auto envelope = encode_envelope({IpcMessageType::ServiceResponse, "req-2", "m@1.0.0/a", bytes_of("p"), {}, 0, 0});
  ASSERT_TRUE(envelope.has_value());
  auto text = capnp_decode("IpcEnvelope", *envelope);
  // The timestamp differs from run to run, so the text before and after it is compared separately.
  EXPECT_TRUE(text.starts_with("(messageType = 5, requestId = \"req-2\", moduleId = \"m@1.0.0/a\", payload = \"p\", "
                               "timestampMs = "))
      << text;
  EXPECT_TRUE(text.ends_with(", timeoutMs = 0)")) << text;
}

// The segment table of a serialised message: each segment's size in words.
std::vector<std::uint32_t> segment_sizes(const Bytes& bytes) {
  // The first word of the table is the segment count minus one. A message of two segments of 1024
  // and 3 words starts with 1, 1024, 3 and yields {1024, 3}. The input must hold at least its
  // whole table.
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  std::vector<std::uint32_t> sizes(count + 1);
  std::memcpy(sizes.data(), bytes.data() + 4, sizes.size() * 4);
  return sizes;
}

// The host sizes each message's first segment to its content. Under that size a field
// would spill into a second segment; the layout must stay the one a builder of the default
// first segment (1024 words) gives, whose bytes modules have always read.
TEST(IpcPayloads, MessagesKeepTheLayoutOfTheDefaultFirstSegment) {
  // Cap'n Proto allocates in the order of the set calls, so payload, topic, source is part of the
  // layout under test. Nothing in this message varies between runs, which allows a comparison of
  // whole byte strings.
  const auto reference_handle = [](const Bytes& body, const std::string& topic) {
    capnp::MallocMessageBuilder builder(1024);
    auto root = builder.initRoot<s::HandlePayload>();
    root.setPayload({body.data(), body.size()});
    root.setTopic(topic);
    root.setSource("runtime");
    auto words = capnp::messageToFlatArray(builder);
    return Bytes(words.asBytes().begin(), words.asBytes().end());
  };
  const auto reference_envelope_segments = [](const IpcEnvelopeRecord& e) {
    capnp::MallocMessageBuilder builder(1024);
    auto root = builder.initRoot<s::IpcEnvelope>();
    root.setMessageType(static_cast<std::uint16_t>(e.message_type));
    root.setRequestId(e.request_id);
    root.setModuleId(e.module_id);
    root.setPayload({e.payload.data(), e.payload.size()});
    // Any time will do: it is a fixed-width field and does not change the segment sizes. Because
    // the encoder's own time differs, envelopes are compared by segment table and not byte for
    // byte.
    root.setTimestampMs(1);
    root.setTimeoutMs(e.timeout_ms);
    if (e.trace_id) root.setTraceId(*e.trace_id);
    auto words = capnp::messageToFlatArray(builder);
    return segment_sizes(Bytes(words.asBytes().begin(), words.asBytes().end()));
  };
  // Lengths at the edges of a word, and around the default segment's end.
  for (const std::size_t size : {0, 1, 7, 8, 9, 64, 4096, 8000, 8100, 8192, 20000}) {
    // Text is stored with a terminating NUL, so 7 and 15 characters exactly fill one and two
    // words, while 8 characters need a second word. Among the payloads, 8192 bytes make 1024
    // words, a whole default segment, so they cannot share it with the root.
    for (const std::string text : {"", "1234567", "12345678", "123456789abcdef"}) {
      SCOPED_TRACE(::testing::Message() << "payload " << size << ", text " << text.size());
      const Bytes body(size, 0x5a);
      const auto handle = encode_handle_payload(body, text);
      EXPECT_EQ(handle, reference_handle(body, text));
      const IpcEnvelopeRecord envelope{IpcMessageType::Handle, text, text, body, std::optional<std::string>(text), 0,
                                       7};
      auto encoded = encode_envelope(envelope);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(segment_sizes(*encoded), reference_envelope_segments(envelope));
      // Matching sizes say nothing about content, so the envelope is also parsed back, including
      // those whose fields spread over several segments.
      FrameBody frame_body(static_cast<std::uint32_t>(encoded->size()));
      std::memcpy(frame_body.bytes().data(), encoded->data(), encoded->size());
      auto back = parse_envelope(frame_body);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_EQ(back->request_id, text);
      EXPECT_EQ(back->payload, body);
      // For the empty text this also demands that a trace id set to "" comes back as present and
      // not as absent.
      EXPECT_EQ(back->trace_id, text);
    }
  }
}

TEST(IpcPayloads, HealthStatusReadsItsFlag) {
  // Each fallback is the opposite of the expected flag, so a decoding error cannot pass for the
  // right answer.
  EXPECT_EQ(decode_health_status(message<s::HealthStatus>([](auto r) { r.setHealthy(true); })).value_or(false), true);
  EXPECT_EQ(decode_health_status(message<s::HealthStatus>([](auto) {})).value_or(true), false);
  EXPECT_FALSE(decode_health_status(bytes_of("xyz")).has_value());
}

}  // namespace
}  // namespace kyr::core::process
