#include "core/message_bus/zero_copy_routing.hpp"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace kyr::core::message_bus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A ServiceRequest-shaped root: one data word and `pointers` pointers; `fill` sets them.
Bytes encode(std::uint16_t pointers, const std::function<void(capnp::AnyStruct::Builder)>& fill,
             unsigned first_segment_words = capnp::SUGGESTED_FIRST_SEGMENT_WORDS) {
  capnp::MallocMessageBuilder builder(first_segment_words, capnp::AllocationStrategy::FIXED_SIZE);
  auto root = builder.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, pointers);
  fill(root);
  auto words = capnp::messageToFlatArray(builder);
  auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes request_for(std::string_view service, std::string_view body = "body") {
  return encode(3, [&](capnp::AnyStruct::Builder root) {
    root.getPointerSection()[0].setAs<capnp::Text>(std::string(body));
    root.getPointerSection()[1].setAs<capnp::Text>(std::string(service));
  });
}

void fill_data(capnp::AnyStruct::Builder root, std::size_t size) {
  auto data = root.getPointerSection()[0].initAs<capnp::Data>(size);
  std::memset(data.begin(), 7, data.size());
}

Result<std::string> read(const Bytes& bytes) { return read_zero_copy_service(bytes); }

std::string error_of(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Runtime);
  return std::string(r.error().text());
}

TEST(ZeroCopyReaderTest, ReadsTheServiceInPlace) {
  EXPECT_EQ(read(request_for("calc")).value(), "calc");
  // A root without a second pointer, or with a null one, names the empty service.
  EXPECT_EQ(read(encode(1, [](auto) {})).value(), "");
  EXPECT_EQ(read(encode(2, [](auto) {})).value(), "");
  // The request spread over several segments reads the same.
  const auto spread = encode(
      2,
      [](capnp::AnyStruct::Builder root) {
        root.getPointerSection()[0].setAs<capnp::Text>(std::string(200, 'x'));
        root.getPointerSection()[1].setAs<capnp::Text>("math.add");
      },
      4);
  std::uint32_t segments_minus_one = 0;
  std::memcpy(&segments_minus_one, spread.data(), 4);
  ASSERT_GT(segments_minus_one, 0U);
  EXPECT_EQ(read(spread).value(), "math.add");
}

TEST(ZeroCopyReaderTest, ServiceNameLengthBound) {
  EXPECT_EQ(read(request_for(std::string(256, 'a'))).value().size(), 256U);
  EXPECT_EQ(error_of(read(request_for(std::string(257, 'a')))), "Service name too long: 257 bytes (max: 256)");
}

TEST(ZeroCopyReaderTest, UnalignedBufferIsRefused) {
  const auto good = request_for("calc");
  for (std::size_t offset : {1, 4}) {
    Bytes storage(good.size() + 8);
    std::memcpy(storage.data() + offset, good.data(), good.size());
    auto result = read_zero_copy_service(std::span<const std::uint8_t>(storage.data() + offset, good.size()));
    const auto text = error_of(result);
    EXPECT_TRUE(text.starts_with("Invalid ServiceRequest: ")) << text;
    EXPECT_NE(text.find("unaligned"), std::string::npos) << text;
  }
}

TEST(ZeroCopyReaderTest, SizeAndWordLimits) {
  // Exactly the size bound passes the size check and then exceeds the word bound.
  const auto big = encode(2, [](capnp::AnyStruct::Builder root) {
    fill_data(root, kZeroCopyMaxBytes - 64);
    root.getPointerSection()[1].setAs<capnp::Text>("calc");
  });
  ASSERT_LE(big.size(), kZeroCopyMaxBytes);
  Bytes exact = big;
  exact.resize(kZeroCopyMaxBytes, 0);  // trailing bytes after the message are carried, not read
  EXPECT_EQ(error_of(read(exact)),
            "Invalid Cap'n Proto message: Message is too large.  To increase the limit on the receiving end, see "
            "capnp::ReaderOptions.");
  exact.push_back(0);
  EXPECT_EQ(error_of(read(exact)), "Message too large for zero-copy routing: 1048577 bytes (max: 1048576)");

  // Just under the word bound still reads.
  const auto fits = encode(2, [](capnp::AnyStruct::Builder root) {
    fill_data(root, 65536 * 8 - 64);
    root.getPointerSection()[1].setAs<capnp::Text>("calc");
  });
  EXPECT_EQ(read(fits).value(), "calc");
}

TEST(ZeroCopyReaderTest, BrokenInputsAreRefusedWithTheirStep) {
  const auto good = request_for("calc");
  auto truncated = good;
  truncated.resize(good.size() - 8);
  auto segments = good;
  const std::uint32_t many = 600;
  std::memcpy(segments.data(), &many, 4);
  auto table_cut = Bytes(good.begin(), good.begin() + 8);
  const std::uint32_t two = 2;  // three segments need a two-word table
  std::memcpy(table_cut.data(), &two, 4);
  const std::uint32_t huge = 0xFFFFFFFFU;
  auto overflow = good;
  std::memcpy(overflow.data(), &huge, 4);

  const auto root_is_text = [] {
    capnp::MallocMessageBuilder builder;
    builder.getRoot<capnp::AnyPointer>().setAs<capnp::Text>("calc");
    auto words = capnp::messageToFlatArray(builder);
    return Bytes(words.asBytes().begin(), words.asBytes().end());
  }();
  const auto service_is_struct = encode(2, [](capnp::AnyStruct::Builder root) {
    root.getPointerSection()[1].initAsAnyStruct(1, 0);
  });
  const auto service_not_utf8 = request_for(std::string_view("ab\xff", 3));
  const auto service_cut_short = request_for(std::string_view("ab\xe2\x82", 4));

  struct Case {
    const char* what;
    Bytes input;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Invalid Cap'n Proto message: Message ends prematurely in segment table."},
      {"short", Bytes(5, 0), "Invalid Cap'n Proto message: Message ends prematurely in segment table."},
      {"table cut", table_cut, "Invalid Cap'n Proto message: Message ends prematurely in segment table."},
      {"truncated", truncated, "Invalid Cap'n Proto message: Message ends prematurely."},
      {"600 segments", segments, "Invalid Cap'n Proto message: Message has too many segments."},
      {"count wraps", overflow, "Invalid Cap'n Proto message: Message has too many segments."},
      {"root is text", root_is_text, "Invalid ServiceRequest: "},
      {"service is a struct", service_is_struct, "Missing service field: "},
      {"not utf-8", service_not_utf8, "Invalid UTF-8 in service name: invalid utf-8 sequence of 1 bytes from index 2"},
      {"bad second byte", request_for(std::string_view("ab\xe0\x80", 4)),
       "Invalid UTF-8 in service name: invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut utf-8", service_cut_short, "Invalid UTF-8 in service name: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    const auto text = error_of(read(c.input));
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.what << ": " << text;
  }
}

TEST(ZeroCopyReaderTest, QueuedMessageSharesTheCallersBuffer) {
  auto request = std::make_shared<const Bytes>(request_for("calc"));
  auto message = zero_copy_message("calc", request);
  EXPECT_EQ(message.payload.get(), request.get());
  EXPECT_EQ(message.topic, "calc");
  EXPECT_EQ(message.flag, 2);
  EXPECT_FALSE(message.ttl.has_value());
  EXPECT_FALSE(message.headers.has_value());
}

}  // namespace
}  // namespace kyr::core::message_bus
