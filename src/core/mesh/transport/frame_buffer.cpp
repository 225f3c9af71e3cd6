/*
 * Supplies memory for frame bodies and lays out outgoing frames for writing. ReceivedBody borrows
 * from one of two pools by length and gives the buffer back when destroyed, so both pools must
 * outlive it. On the sending side, frame_buffers copies small pieces together and refers to large
 * ones in place.
 */
#include "core/mesh/transport/frame_buffer.hpp"

namespace kyr::core::mesh {

namespace {

// Capacities are whole 64 KiB steps, so that bodies of nearby sizes share buffers.
constexpr std::size_t kStepBytes = 64 * 1024;

// Rounds up: 65,537 bytes become 131,072, or 16,384 words, while 65,536 stay one step and 0 stays
// 0.
std::size_t words_for(std::size_t bytes) {
  const auto stepped = (bytes + kStepBytes - 1) / kStepBytes * kStepBytes;
  return stepped / sizeof(std::uint64_t);
}

}  // namespace

// `new T[n]` of a trivial type leaves the memory as it is: no zero-fill.
FrameBuffer::FrameBuffer(std::size_t capacity_bytes)
    : data_(new std::uint64_t[words_for(capacity_bytes)]), words_(words_for(capacity_bytes)) {}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t length) {
  if (length > capacity()) *this = FrameBuffer(length);
  return {reinterpret_cast<std::uint8_t*>(data_.get()), length};
}

FrameBuffer FrameBufferPool::take(std::size_t length) {
  {
    std::lock_guard lock(mutex_);
    // From the back: of equal fits, the one given last, whose memory is still warm.
    std::size_t best = kept_.size();
    // An index equal to kept_.size() means no fit yet. The strict comparison keeps the later of
    // two equal capacities.
    for (std::size_t i = kept_.size(); i-- > 0;) {
      const auto capacity = kept_[i].capacity();
      if (capacity >= length && (best == kept_.size() || capacity < kept_[best].capacity())) best = i;
    }
    if (best != kept_.size()) {
      FrameBuffer out = std::move(kept_[best]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      kept_bytes_ -= out.capacity();
      return out;
    }
  }
  return FrameBuffer(length);
}

void FrameBufferPool::give(FrameBuffer buffer) {
  const auto size = buffer.capacity();
  if (size == 0) return;
  std::lock_guard lock(mutex_);
  // Whichever limit is hit first decides: 64 buffers of 64 KiB reach the count at 4 MiB, while 1
  // MiB buffers reach the default budget at 32.
  if (kept_.size() >= kMaxKept || kept_bytes_ + size > budget_) return;  // freed on leaving
  kept_bytes_ += size;
  kept_.push_back(std::move(buffer));
}

std::size_t FrameBufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

std::size_t FrameBufferPool::kept_buffers() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

ReceivedBody::ReceivedBody(BufferPool& small, FrameBufferPool& large, std::size_t length)
    : small_(&small), large_(&large) {
  if (length <= BufferPool::kMaxKeptCapacity) {
    small_buffer_ = small.get();
    small_buffer_.resize(length);
    bytes_ = small_buffer_;
  } else {
    large_buffer_ = large.take(length);
    bytes_ = large_buffer_.prepare(length);
  }
}

ReceivedBody::~ReceivedBody() {
  // Only the large branch of the constructor gives this buffer a capacity, so it tells which pool
  // to repay.
  if (large_buffer_.capacity() > 0) {
    large_->give(std::move(large_buffer_));
  } else {
    small_->put(std::move(small_buffer_));
  }
}

FrameParts frame_buffers(std::span<const std::uint8_t> head, const OutgoingBody& body,
                           BufferPool::Buffer& staging) {
  // Pieces below this are joined with their neighbours.
  constexpr std::size_t kSmallPiece = 4096;
  auto pieces = body.pieces();
  pieces.insert(pieces.begin(), head);
  // For a head of 100 bytes and body pieces of 200, 100,000 and 50, joining is off and staging
  // gets 350 bytes. The result is three buffers: staging 0 to 300, the large piece in place,
  // staging 300 to 350.
  const bool join_all = head.size() + body.size() <= kJoinedFrameLimit;
  std::size_t joined = 0;
  for (const auto piece : pieces) {
    if (join_all || piece.size() < kSmallPiece) joined += piece.size();
  }
  staging.clear();
  staging.reserve(joined);  // no reallocation below: the buffers point into it
  FrameParts out;
  std::size_t run_start = 0;
  auto close_run = [&] {
    if (staging.size() > run_start) out.emplace_back(staging.data() + run_start, staging.size() - run_start);
    run_start = staging.size();
  };
  for (const auto piece : pieces) {
    if (join_all || piece.size() < kSmallPiece) {
      staging.insert(staging.end(), piece.begin(), piece.end());
    } else {
      // Ends the joined run first, so that the buffers keep the order of the pieces.
      close_run();
      out.emplace_back(piece.data(), piece.size());
    }
  }
  close_run();
  return out;
}

}  // namespace kyr::core::mesh
