#pragma once
// The function bodies of a large module worked on several threads: checked while the
// module is read, and rewritten. Small modules stay on the calling thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace kyr::core::runtime::wasm {

// Bounds of consecutive ranges of the bodies, about equal in bytes: [0, b1, ..., n],
// at least one range. One range per 256 KiB of code, at most one per usable processor
// and eight in all.
std::vector<std::size_t> body_ranges(std::span<const std::span<const std::uint8_t>> bodies);

// Runs `work(range, begin, end)` for each range of `bounds`: the first on this thread,
// the others on threads of their own (here, after the first, where none can be started).
// Each range is worked in order, so the first range's exception, rethrown once all have
// ended, is what one thread working every body in order would have met first.
template <class Work>
void run_ranges(const std::vector<std::size_t>& bounds, Work&& work) {
  const std::size_t ranges = bounds.size() - 1;
  std::vector<std::exception_ptr> errors(ranges);
  auto run = [&](std::size_t r) noexcept {
    try {
      work(r, bounds[r], bounds[r + 1]);
    } catch (...) {
      errors[r] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(ranges);
  std::vector<std::size_t> here;
  here.reserve(ranges);
  for (std::size_t r = 1; r < ranges; ++r) {
    try {
      threads.emplace_back(run, r);
    } catch (const std::system_error&) {
      here.push_back(r);
    }
  }
  run(0);
  for (const std::size_t r : here) run(r);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace kyr::core::runtime::wasm
