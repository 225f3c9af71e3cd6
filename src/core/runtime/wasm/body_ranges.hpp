#pragma once
// The function bodies of a large module worked on several threads: checked while the
// module is read, and rewritten. Small modules stay on the calling thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace kyr::core::runtime::wasm {

// The most threads the bodies of one module are worked on: the usable processors, at
// most eight.
std::size_t body_threads();

// How the bodies are shared out: `bounds` [0, b1, ..., n] cuts them into consecutive
// chunks of about equal bytes, at least one; `threads` take the chunks in turn. One
// thread per 256 KiB of code, at most `most_threads`; several chunks per thread, so that
// a thread that starts late or runs on a busy core leaves its share to the others.
struct BodyChunks {
  std::vector<std::size_t> bounds;
  std::size_t threads = 1;
  [[nodiscard]] std::size_t size() const { return bounds.size() - 1; }
};
BodyChunks body_chunks(std::span<const std::span<const std::uint8_t>> bodies, std::size_t most_threads);

// Runs `work(chunk, begin, end)` for the chunks of `chunks`, on this thread and on
// `threads - 1` of their own (fewer where none can be started); each chunk's bodies in
// order. The exception of the first chunk that threw, rethrown once all have ended, is
// what one thread working every body in order would have met first; chunks after it not
// yet started are skipped.
template <class Work>
void run_chunks(const BodyChunks& chunks, Work&& work) {
  const std::size_t n = chunks.size();
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{n};
  auto run = [&]() noexcept {
    for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < n;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      if (c > first_failed.load(std::memory_order_relaxed)) continue;
      try {
        work(c, chunks.bounds[c], chunks.bounds[c + 1]);
      } catch (...) {
        errors[c] = std::current_exception();
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (c < seen && !first_failed.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
        }
      }
    }
  };
  std::vector<std::thread> threads;
  if (chunks.threads > 1 && n > 1) {
    threads.reserve(chunks.threads - 1);
    for (std::size_t t = 1; t < chunks.threads; ++t) {
      try {
        threads.emplace_back(run);
      } catch (const std::system_error&) {
        break;  // this thread works what the others do not
      }
    }
  }
  run();
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace kyr::core::runtime::wasm
