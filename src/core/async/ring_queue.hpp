#pragma once
// FIFO queue for the channels and lanes of the message path: its first value lives inside
// the queue itself and the heap is touched only when more than one value waits, so the
// one-answer channels of a request allocate nothing for their queue. (std::deque
// allocates two blocks as soon as it is constructed.)
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kyr::core {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() {
    clear();
    if (slots_ != inline_slot()) std::allocator<T>().deallocate(slots_, capacity_);
  }

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Slots held, the inline one included.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(slots_ + ((head_ + size_) & (capacity_ - 1)))) T(std::move(value));
    ++size_;
    if (size_ > peak_) peak_ = size_;
  }

  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    if (size_ != 0) return;
    // An empty queue starts again at its first slot: a receiver that keeps up then reuses
    // the same few cache lines instead of walking the whole room.
    head_ = 0;
    if (capacity_ > kKeptCapacity) drained();
  }

  // Moves every value out, in order, leaving the queue empty.
  std::vector<T> take_all() {
    std::vector<T> out;
    if (size_ == 0) return out;
    out.reserve(size_);
    while (size_ != 0) {
      out.push_back(std::move(front()));
      pop_front();
    }
    return out;
  }

  void clear() {
    while (size_ != 0) pop_front();
  }

 private:
  // Room a drained queue always keeps.
  static constexpr std::size_t kKeptCapacity = 64;
  // Past kKeptCapacity, a drained queue keeps its room while it is busy, so a queue
  // filled by every burst does not allocate (and fault in) its room again each time. It
  // gives the room back at once when the room is larger than kKeptBytes, and otherwise
  // after kQuietDrains drains in a row that each needed at most a quarter of it.
  // 64 KiB holds a burst of a few hundred bus envelopes; a host with a thousand idle
  // modules then keeps at most 64 MiB of such room.
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 10;
  static constexpr std::size_t kQuietDrains = 64;

  T* inline_slot() { return reinterpret_cast<T*>(inline_); }

  void drained() {
    const bool quiet = peak_ <= capacity_ / 4;
    peak_ = 0;
    quiet_drains_ = quiet ? quiet_drains_ + 1 : 0;
    if (capacity_ > kKeptBytes / sizeof(T) || quiet_drains_ >= kQuietDrains) release_heap();
  }

  void release_heap() {
    std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = inline_slot();
    capacity_ = 1;
    head_ = 0;
    quiet_drains_ = 0;
  }

  void grow() {
    const std::size_t capacity = capacity_ < 8 ? 8 : capacity_ * 2;
    T* slots = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slots_ + ((head_ + i) & (capacity_ - 1));
      ::new (static_cast<void*>(slots + i)) T(std::move(*from));
      std::destroy_at(from);
    }
    if (slots_ != inline_slot()) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  alignas(T) unsigned char inline_[sizeof(T)];
  T* slots_ = inline_slot();
  std::size_t capacity_ = 1;  // a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;  // most values held since the last drain
  std::size_t quiet_drains_ = 0;
};

}  // namespace kyr::core
