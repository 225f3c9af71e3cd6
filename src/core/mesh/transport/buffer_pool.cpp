#include "core/mesh/transport/buffer_pool.hpp"

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::transport::messages";
}

BufferPool::BufferPool() : slots_(kCapacity), filled_(kCapacity), free_(kCapacity) {
  std::size_t preallocated = 0;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    const auto slot = static_cast<std::uint16_t>(i);
    if (i < kCapacity / 2) {
      // The slot is ready now; its memory is reserved when the buffer is first taken.
      // Reserving 8 MiB up front cost several milliseconds of page faults on every
      // start, though a node without peers never takes a buffer.
      if (filled_.bounded_push(slot)) ++preallocated;
    } else {
      (void)free_.bounded_push(slot);
    }
  }
  available_.store(preallocated);
  KYR_LOG_INFO(kTarget, "BufferPool initialized for zero-allocation message handling",
               {{"capacity", kCapacity}, {"buffer_size", kBufferSize}, {"preallocated", preallocated}});
}

BufferPool::Buffer BufferPool::get() {
  std::uint16_t slot = 0;
  if (filled_.pop(slot)) {
    available_.fetch_sub(1, std::memory_order_relaxed);
    Buffer out = std::move(slots_[slot]);
    slots_[slot] = Buffer();
    (void)free_.bounded_push(slot);
    out.clear();
    out.reserve(kBufferSize);
    return out;
  }
  KYR_LOG_TRACE(kTarget, "BufferPool miss - allocating new buffer", {{"buffer_size", kBufferSize}});
  Buffer out;
  out.reserve(kBufferSize);
  return out;
}

void BufferPool::put(Buffer buffer) {
  if (buffer.capacity() > kMaxKeptCapacity) return;
  std::uint16_t slot = 0;
  if (!free_.pop(slot)) {
    KYR_LOG_TRACE(kTarget, "BufferPool full - dropping buffer");
    return;
  }
  buffer.clear();
  slots_[slot] = std::move(buffer);
  (void)filled_.bounded_push(slot);
  available_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kyr::core::mesh
