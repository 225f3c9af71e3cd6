#pragma once
// Shared steps of the body readers and writers: opening a received body as one message
// with the reader limits, copying texts out with their UTF-8 check, and serialising.
// Failures inside a reader are thrown as WireFailure and caught by read_root, so that no
// exception leaves the wire functions.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>
#include <kj/io.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/utf8.hpp"
#include "core/mesh/transport/mesh_message.hpp"
#include "core/mesh/transport/transport_error.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::mesh::wire {

struct WireFailure {
  TransportError error;
};

// Words of the message being read on this thread (set by read_message).
inline thread_local std::size_t t_message_words = 0;

// A list as read from a message. Every element we write takes at least one word, so a
// count past the message's size is a list of empty elements sent to make the reader
// allocate far more than it received.
template <class List>
List listed(List list) {
  if (list.size() > t_message_words) throw WireFailure{TransportError::invalid_message_format()};
  return list;
}

// How a text that is not UTF-8 fails.
enum class Utf8Rule : std::uint8_t { Invalid, Serialization };

// The reader defaults: 8 Mi words (64 MiB) and nesting 64.
inline constexpr std::uint64_t kDefaultTraversalWords = std::uint64_t{8} << 20;
inline constexpr int kNestingLimit = 64;

// What a body of `words` may make the reader walk: twice its own size and a little. A
// body whose pointers alias walks the same words over and over, and decodes to far more
// than was sent; the limit refuses it long before.
inline constexpr std::uint64_t traversal_words_for(std::size_t words, std::uint64_t cap = kDefaultTraversalWords) {
  const std::uint64_t bound = std::uint64_t{2} * words + 64;
  return bound < cap ? bound : cap;
}

// Refuses a body whose blobs share bytes: each text and data we write owns its words,
// so an overlap is a body built to decode into more than it holds.
class DistinctBlobs {
 public:
  void add(const void* begin, std::size_t size) {
    if (size == 0) return;
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    ranges_.emplace_back(at, at + size);
  }
  void add(capnp::Data::Reader data) { add(data.begin(), data.size()); }
  void add(capnp::Text::Reader text) { add(text.begin(), text.size()); }
  // Throws for the reader to refuse the body.
  void check() {
    std::sort(ranges_.begin(), ranges_.end());
    for (std::size_t i = 1; i < ranges_.size(); ++i) {
      if (ranges_[i].first < ranges_[i - 1].second) throw WireFailure{TransportError::invalid_message_format()};
    }
  }

 private:
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
};

inline std::string text_of(capnp::Text::Reader text, Utf8Rule rule) {
  std::string_view view(text.begin(), text.size());
  if (auto error = core::utf8_error_text(view)) {
    throw WireFailure{rule == Utf8Rule::Serialization ? TransportError::serialization("Invalid UTF-8: " + *error)
                                                      : TransportError::invalid_message_format()};
  }
  return std::string(view);
}

// A text field's value with its full length: texts may hold NUL bytes, which the
// library's own conversion from std::string would cut at.
inline capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

inline Bytes bytes_of(capnp::Data::Reader data) { return Bytes(data.begin(), data.end()); }

inline kj::ArrayPtr<const kj::byte> as_kj(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const kj::byte*>(data.data()), data.size()};
}

inline TransportResult<Bytes> to_bytes(capnp::MessageBuilder& message) {
  try {
    // Written straight into the result: a large body is not copied once more.
    Bytes out(capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word));
    kj::ArrayOutputStream stream(kj::arrayPtr(reinterpret_cast<kj::byte*>(out.data()), out.size()));
    capnp::writeMessage(stream, message);
    return out;
  } catch (const kj::Exception& e) {
    return std::unexpected(TransportError::serialization(std::string("Cap'n Proto error: ") +
                                                         e.getDescription().cStr()));
  }
}

// Opens `body` as exactly one message (trailing bytes or a short segment table fail) and
// hands its reader to `fn`. Any failure of the reader is InvalidMessageFormat unless
// `fn` threw a WireFailure of its own.
template <class Out, class Fn>
TransportResult<Out> read_message(std::span<const std::uint8_t> body, Fn&& fn,
                                  std::uint64_t traversal_words = kDefaultTraversalWords) {
  if (body.empty() || body.size() % sizeof(capnp::word) != 0) {
    return std::unexpected(TransportError::invalid_message_format());
  }
  // Pooled buffers come from the allocator and are word-aligned; anything else is copied.
  std::vector<capnp::word> copy;
  const capnp::word* words = reinterpret_cast<const capnp::word*>(body.data());
  if (reinterpret_cast<std::uintptr_t>(body.data()) % alignof(capnp::word) != 0) {
    copy.resize(body.size() / sizeof(capnp::word));
    std::memcpy(copy.data(), body.data(), body.size());
    words = copy.data();
  }
  const kj::ArrayPtr<const capnp::word> array(words, body.size() / sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_words_for(array.size(), traversal_words);
  options.nestingLimit = kNestingLimit;
  struct MessageWords {
    std::size_t saved = t_message_words;
    ~MessageWords() { t_message_words = saved; }
  } words_scope;
  t_message_words = array.size();
  try {
    capnp::FlatArrayMessageReader reader(array, options);
    if (reader.getEnd() != array.end()) return std::unexpected(TransportError::invalid_message_format());
    return fn(reader);
  } catch (const WireFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const kj::Exception&) {
    return std::unexpected(TransportError::invalid_message_format());
  } catch (const std::bad_alloc&) {
    return std::unexpected(TransportError::invalid_message_format());
  }
}

template <class Root, class Out, class Fn>
TransportResult<Out> read_root(std::span<const std::uint8_t> body, Fn&& fn,
                               std::uint64_t traversal_words = kDefaultTraversalWords) {
  return read_message<Out>(
      body, [&](capnp::MessageReader& reader) -> TransportResult<Out> { return fn(reader.getRoot<Root>()); },
      traversal_words);
}

// Builds one message with `fn(root builder)` and serialises it.
template <class Root, class Fn>
TransportResult<Bytes> write_root(Fn&& fn) {
  try {
    capnp::MallocMessageBuilder message(1024);
    fn(message.initRoot<Root>());
    return to_bytes(message);
  } catch (const WireFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const kj::Exception& e) {
    return std::unexpected(TransportError::serialization(std::string("Cap'n Proto error: ") +
                                                         e.getDescription().cStr()));
  }
}

}  // namespace kyr::core::mesh::wire

namespace kyr::core::mesh {

// A built message and its stream form, fixed once built.
struct OutgoingBody::Built {
  std::shared_ptr<const void> kept;  // what the message references; goes after it
  capnp::MallocMessageBuilder message{1024};
  std::vector<std::uint32_t> table;  // segment count - 1, sizes in words, padded to a word
  std::vector<std::span<const std::uint8_t>> segments;
  std::size_t size = 0;

  void seal() {
    const auto output = message.getSegmentsForOutput();
    table.assign(output.size() + 1 + (output.size() + 1) % 2, 0);
    table[0] = static_cast<std::uint32_t>(output.size() - 1);
    size = table.size() * sizeof(std::uint32_t);
    for (std::size_t i = 0; i < output.size(); ++i) {
      table[i + 1] = static_cast<std::uint32_t>(output[i].size());
      segments.emplace_back(reinterpret_cast<const std::uint8_t*>(output[i].begin()),
                            output[i].size() * sizeof(capnp::word));
      size += segments.back().size();
    }
  }
};

namespace wire {

// Builds one message with `fn(root builder)` and keeps it as it is for writing; `kept`
// holds whatever the message references.
template <class Root, class Fn>
TransportResult<OutgoingBody> build_root(std::shared_ptr<const void> kept, Fn&& fn) {
  try {
    auto built = std::make_shared<OutgoingBody::Built>();
    built->kept = std::move(kept);
    fn(built->message.initRoot<Root>());
    built->seal();
    return OutgoingBody(std::shared_ptr<const OutgoingBody::Built>(std::move(built)));
  } catch (const WireFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const kj::Exception& e) {
    return std::unexpected(TransportError::serialization(std::string("Cap'n Proto error: ") +
                                                         e.getDescription().cStr()));
  }
}

}  // namespace wire
}  // namespace kyr::core::mesh
