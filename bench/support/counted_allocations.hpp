#pragma once
// Counts every heap allocation of the process: those through operator new, and apart
// from them those Asio makes for coroutine frames and handlers (through aligned_alloc,
// which this replaces for the binary). The replacements are definitions: include this
// in exactly one source file of a benchmark binary.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kyr::bench {

inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<std::uint64_t> g_frame_allocations{0};

// The counts so far, for the difference over a run.
struct AllocationCount {
  std::uint64_t allocations = 0;
  std::uint64_t frame_allocations = 0;

  static AllocationCount now() {
    return {g_allocations.load(std::memory_order_relaxed), g_frame_allocations.load(std::memory_order_relaxed)};
  }
  AllocationCount operator-(const AllocationCount& earlier) const {
    return {allocations - earlier.allocations, frame_allocations - earlier.frame_allocations};
  }
};

}  // namespace kyr::bench

extern "C" void* __libc_memalign(std::size_t align, std::size_t n);

namespace kyr::bench::detail {

inline void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
inline void* counted_alloc(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_memalign(static_cast<std::size_t>(a), std::max<std::size_t>(n, 1))) return p;
  throw std::bad_alloc();
}

}  // namespace kyr::bench::detail

// Defined here, this binary's own calls (Asio's among them) come to it.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  kyr::bench::g_frame_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}

void* operator new(std::size_t n) { return kyr::bench::detail::counted_alloc(n); }
void* operator new[](std::size_t n) { return kyr::bench::detail::counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return kyr::bench::detail::counted_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return kyr::bench::detail::counted_alloc(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  kyr::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  kyr::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
