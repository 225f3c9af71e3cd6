#pragma once
// Reusable message buffers, so that the request and receive paths do not allocate per
// message. The queues are lock-free: get and put never block. Filled buffers are taken
// last in, first out: the one returned last is warm in the cache, and a pool that is
// never drained does not fault in the memory of every slot in turn.
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/stack.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyr::core::mesh {

class BufferPool {
 public:
  using Buffer = std::vector<std::uint8_t>;

  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::size_t kBufferSize = 16384;
  // Buffers grown past this are freed on return rather than kept: one large message
  // must not pin its memory in the pool.
  static constexpr std::size_t kMaxKeptCapacity = 64 * 1024;

  // Readies half the capacity; each of those buffers reserves its memory when first taken.
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer with at least kBufferSize capacity; allocates on a miss.
  [[nodiscard]] Buffer get();
  // Takes a buffer back; dropped when the pool is full or the buffer has grown too big.
  void put(Buffer buffer);

  // Buffers held now (approximate under concurrency).
  [[nodiscard]] std::size_t available() const { return available_.load(std::memory_order_relaxed); }

 private:
  // Buffers sit in fixed slots; the stack and the queue pass slot numbers, so get and put
  // move a buffer without allocating. A slot is touched only by whoever popped its number.
  // Each holds its nodes in one array: made node by node, the two cost 2,048 aligned
  // allocations on every start.
  std::vector<Buffer> slots_;
  boost::lockfree::stack<std::uint16_t, boost::lockfree::fixed_sized<true>> filled_;
  boost::lockfree::queue<std::uint16_t, boost::lockfree::fixed_sized<true>> free_;
  std::atomic<std::size_t> available_{0};
};

}  // namespace kyr::core::mesh
