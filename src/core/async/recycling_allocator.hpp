#pragma once
// An allocator for objects made and dropped at a high rate (a request's reply channel):
// each thread keeps a few freed blocks of each object size for its next allocation, so
// the steady path takes nothing from the heap. A block may be freed on another thread
// than the one that took it; it then joins that thread's blocks.
#include <array>
#include <cstddef>
#include <memory>
#include <new>

namespace kyr::core {

namespace detail {

template <std::size_t Size, std::size_t Align>
class BlockCache {
 public:
  static void* take() {
    auto& blocks = local();
    if (blocks.count > 0 && blocks.count <= kKept) return blocks.slots[--blocks.count];
    return allocate_block();
  }

  static void give(void* block) noexcept {
    auto& blocks = local();
    if (blocks.count < kKept) {
      blocks.slots[blocks.count++] = block;
      return;
    }
    free_block(block);
  }

 private:
  static constexpr std::size_t kKept = 32;
  // Past kKept: the thread is ending and its blocks are gone.
  static constexpr std::size_t kClosed = kKept + 1;

  // Trivially destructible, so a block freed by another thread-local object's destructor
  // late in the thread's exit still finds it (closed) rather than a destroyed object.
  struct Blocks {
    std::array<void*, kKept> slots;
    std::size_t count;
  };
  struct Releaser {
    Blocks* blocks;
    ~Releaser() {
      while (blocks->count > 0 && blocks->count <= kKept) {
        free_block(blocks->slots[--blocks->count]);
      }
      blocks->count = kClosed;
    }
  };

  static void* allocate_block() {
    if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new(Size, std::align_val_t{Align});
    } else {
      return ::operator new(Size);
    }
  }
  static void free_block(void* block) noexcept {
    if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block, Size, std::align_val_t{Align});
    } else {
      ::operator delete(block, Size);
    }
  }

  static Blocks& local() {
    thread_local constinit Blocks blocks{{}, 0};
    thread_local Releaser releaser{&blocks};
    (void)releaser;
    return blocks;
  }
};

}  // namespace detail

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  // Shared-pointer control blocks are allocated one at a time; that is all this serves.
  T* allocate(std::size_t n) {
    if (n != 1) throw std::bad_array_new_length();
    return static_cast<T*>(detail::BlockCache<sizeof(T), alignof(T)>::take());
  }

  void deallocate(T* p, std::size_t /*n*/) noexcept { detail::BlockCache<sizeof(T), alignof(T)>::give(p); }

  template <class U>
  bool operator==(const RecyclingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace kyr::core
