#include "core/message_bus/zero_copy_routing.hpp"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "core/formats/utf8.hpp"

namespace kyr::core::message_bus {

namespace {

std::uint32_t read_le32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;  // the framing is little-endian, like every host we build for
}

// The segment table and the announced sizes, checked with plain byte reads before the
// Cap'n Proto reader sees the buffer: it trusts the table more than a hostile sender
// deserves (its flat-array reader has no segment-count bound and no size bound).
std::optional<std::string_view> framing_error(std::span<const std::uint8_t> bytes) {
  const std::uint64_t words = bytes.size() / 8;
  if (words == 0) return "Message ends prematurely in segment table.";
  const std::uint64_t segments = std::uint64_t{read_le32(bytes.data())} + 1;
  if (segments >= kZeroCopySegmentLimit) return "Message has too many segments.";
  const std::uint64_t table_words = segments / 2 + 1;
  if (words < table_words) return "Message ends prematurely in segment table.";
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < segments; ++i) total += read_le32(bytes.data() + 4 + 4 * i);
  if (total > kZeroCopyTraversalLimitWords) {
    return "Message is too large.  To increase the limit on the receiving end, see capnp::ReaderOptions.";
  }
  if (words - table_words < total) return "Message ends prematurely.";
  return std::nullopt;
}

std::string kj_text(const kj::Exception& e) { return std::string(e.getDescription().cStr()); }

}  // namespace

Result<std::string> read_zero_copy_service(std::span<const std::uint8_t> request) {
  if (request.size() > kZeroCopyMaxBytes) {
    return std::unexpected(CoreError::runtime(fmt::format(
        "Message too large for zero-copy routing: {} bytes (max: {})", request.size(), kZeroCopyMaxBytes)));
  }
  if (auto error = framing_error(request)) {
    return std::unexpected(CoreError::runtime(fmt::format("Invalid Cap'n Proto message: {}", *error)));
  }

  capnp::ReaderOptions options;
  options.traversalLimitInWords = kZeroCopyTraversalLimitWords;
  options.nestingLimit = kZeroCopyNestingLimit;
  // The reader checks the segments' alignment before it reads any of them.
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(request.data()),
                                              request.size() / sizeof(capnp::word));
  // Text read in place points into `request` itself, so it outlives the reader.
  std::string_view name;
  try {
    capnp::FlatArrayMessageReader reader(words, options);
    capnp::AnyStruct::Reader root;
    try {
      root = reader.getRoot<capnp::AnyStruct>();
    } catch (const kj::Exception& e) {
      return std::unexpected(CoreError::runtime(fmt::format("Invalid ServiceRequest: {}", kj_text(e))));
    }
    const auto pointers = root.getPointerSection();
    if (pointers.size() >= 2) {
      try {
        const auto text = pointers[1].getAs<capnp::Text>();
        name = std::string_view(text.begin(), text.size());
      } catch (const kj::Exception& e) {
        return std::unexpected(CoreError::runtime(fmt::format("Missing service field: {}", kj_text(e))));
      }
    }
  } catch (const kj::Exception& e) {
    return std::unexpected(CoreError::runtime(fmt::format("Invalid Cap'n Proto message: {}", kj_text(e))));
  } catch (const std::exception& e) {
    return std::unexpected(CoreError::runtime(fmt::format("Invalid Cap'n Proto message: {}", e.what())));
  }

  if (auto error = utf8_error_text(name)) {
    return std::unexpected(CoreError::runtime(fmt::format("Invalid UTF-8 in service name: {}", *error)));
  }
  if (name.size() > kZeroCopyMaxServiceName) {
    return std::unexpected(CoreError::runtime(
        fmt::format("Service name too long: {} bytes (max: {})", name.size(), kZeroCopyMaxServiceName)));
  }
  return std::string(name);
}

BusMessage zero_copy_message(std::string service, SharedBytes request) {
  BusMessage message;
  message.topic = std::move(service);
  message.payload = std::move(request);
  return message;
}

}  // namespace kyr::core::message_bus
