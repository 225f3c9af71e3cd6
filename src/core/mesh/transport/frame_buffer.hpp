#pragma once
// Room for frame bodies larger than the BufferPool keeps. A large body used to cost a
// fresh allocation per frame on each side, and the page faults and zero-fill of its
// memory cost more than moving its bytes. FrameBuffers grow without zero-filling (every
// byte handed out is overwritten by a read before anyone looks at it) and go back to a
// FrameBufferPool, which keeps them up to a byte budget for the next frame of any
// connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "core/mesh/transport/buffer_pool.hpp"
#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::mesh {

// Word-aligned, so a body read into it is a Cap'n Proto message in place.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(std::size_t capacity_bytes);

  // The first `length` bytes; their contents are unspecified until written. Grows
  // (losing the contents) when the capacity is too small.
  [[nodiscard]] std::span<std::uint8_t> prepare(std::size_t length);
  [[nodiscard]] std::size_t capacity() const { return words_ * sizeof(std::uint64_t); }

 private:
  std::unique_ptr<std::uint64_t[]> data_;
  std::size_t words_ = 0;
};

class FrameBufferPool {
 public:
  // What the pool keeps between frames, in bytes, summed over its buffers.
  static constexpr std::size_t kDefaultBudget = std::size_t{32} << 20;
  static constexpr std::size_t kMaxKept = 64;

  explicit FrameBufferPool(std::size_t budget = kDefaultBudget) : budget_(budget) {}
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // A buffer with room for `length` bytes: the smallest kept one that fits, else a new one.
  [[nodiscard]] FrameBuffer take(std::size_t length);
  // Kept while the budget allows, freed otherwise.
  void give(FrameBuffer buffer);

  [[nodiscard]] std::size_t kept_bytes() const;
  [[nodiscard]] std::size_t kept_buffers() const;

 private:
  const std::size_t budget_;
  mutable std::mutex mutex_;  // never held across a wait
  std::vector<FrameBuffer> kept_;
  std::size_t kept_bytes_ = 0;
};

// Room for one received body: a BufferPool buffer up to the size that pool keeps, a
// FrameBufferPool one above it. Goes back to its pool with this object.
class ReceivedBody {
 public:
  ReceivedBody(BufferPool& small, FrameBufferPool& large, std::size_t length);
  ReceivedBody(const ReceivedBody&) = delete;
  ReceivedBody& operator=(const ReceivedBody&) = delete;
  ~ReceivedBody();

  [[nodiscard]] std::span<std::uint8_t> bytes() const { return bytes_; }

 private:
  BufferPool* small_;
  FrameBufferPool* large_;
  BufferPool::Buffer small_buffer_;
  FrameBuffer large_buffer_;
  std::span<std::uint8_t> bytes_;
};

// Frames up to this size are copied into one buffer before they are written, so that TLS
// makes one record of them and the socket sees one write.
inline constexpr std::size_t kJoinedFrameLimit = 64 * 1024;

// The buffers that write one frame, `head` then `body`. Small frames are joined in
// `staging` (a BufferPool buffer); in larger ones only the small pieces are, and large
// pieces are written where they lie. Valid while `head`, `body` and `staging` live and
// `staging` is left alone.
using FrameParts = boost::container::small_vector<boost::asio::const_buffer, 4>;
[[nodiscard]] FrameParts frame_buffers(std::span<const std::uint8_t> head,
                                         const OutgoingBody& body, BufferPool::Buffer& staging);

}  // namespace kyr::core::mesh
