/*
 * Cuts a module's function bodies into consecutive chunks of similar byte size and decides how
 * many threads they are worth.
 */
#include "core/runtime/wasm/body_ranges.hpp"

#include <algorithm>

#include "core/common/cpus.hpp"

namespace kyr::core::runtime::wasm {

namespace {

constexpr std::size_t kBytesPerThread = 256 * 1024;
constexpr std::size_t kMostThreads = 8;
constexpr std::size_t kChunksPerThread = 8;

}  // namespace

std::size_t body_threads() { return std::min(usable_cpus(), kMostThreads); }

BodyChunks body_chunks(std::span<const std::span<const std::uint8_t>> bodies, std::size_t most_threads) {
  std::size_t total = 0;
  for (const auto& b : bodies) total += b.size();
  BodyChunks out;
  out.threads = std::max<std::size_t>(1, std::min(total / kBytesPerThread, most_threads));
  // For 1 MiB of code and `most_threads` 8 this gives 4 threads and 32 chunks of about 32 KiB.
  const std::size_t wanted = out.threads == 1 ? 1 : out.threads * kChunksPerThread;
  out.bounds = {0};
  std::size_t seen = 0;
  for (std::size_t i = 0; i < bodies.size() && out.bounds.size() < wanted; ++i) {
    seen += bodies[i].size();
    // Chunk k ends where k/wanted of the bytes have been seen.
    if (seen * wanted >= total * out.bounds.size()) out.bounds.push_back(i + 1);
  }
  // Closes the last chunk over the remaining bodies. With no bodies the size test still adds a
  // bound, giving {0, 0}: one empty chunk.
  if (out.bounds.size() == 1 || out.bounds.back() != bodies.size()) out.bounds.push_back(bodies.size());
  return out;
}

}  // namespace kyr::core::runtime::wasm
