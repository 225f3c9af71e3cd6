#include "core/security/blake3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <system_error>

#include "core/formats/encoding.hpp"
#include "core/security/blake3_kernels.hpp"

namespace kyr::core::security {

using namespace blake3_detail;

namespace {

bool cpu_has(Blake3Backend backend) {
#if defined(__x86_64__)
  // The CPU feature checks also confirm that the kernel saves the wider registers.
  switch (backend) {
    case Blake3Backend::Portable:
      return true;
    case Blake3Backend::Sse41:
      return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::Avx2:
      return __builtin_cpu_supports("avx2");
    case Blake3Backend::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }
  return false;
#else
  return backend == Blake3Backend::Portable;
#endif
}

HashManyFn kernel_of(Blake3Backend backend) {
#if defined(__x86_64__)
  switch (backend) {
    case Blake3Backend::Portable:
      return hash_many_portable;
    case Blake3Backend::Sse41:
      return hash_many_sse41;
    case Blake3Backend::Avx2:
      return hash_many_avx2;
    case Blake3Backend::Avx512:
      return hash_many_avx512;
  }
#endif
  return hash_many_portable;
}

Blake3Backend usable_backend(Blake3Backend wanted) {
  auto b = static_cast<int>(wanted);
  while (b > 0 && !cpu_has(static_cast<Blake3Backend>(b))) --b;
  return static_cast<Blake3Backend>(b);
}


void store_words(std::uint8_t out[32], const std::uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, words[i]);
}

}  // namespace

// What the last compression of a node needs: turned into a chaining value when the node
// has a parent, or into output bytes (with the root flag) when it is the root.
struct Blake3Hasher::Output {
  std::uint32_t input_cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t cv[8];
    std::memcpy(cv, input_cv, sizeof cv);
    compress_in_place(cv, block, block_len, counter, flags);
    store_words(out, cv);
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::uint8_t buf[64];
    while (!out.empty()) {
      compress_xof(input_cv, block, block_len, output_block++, flags | kRoot, buf);
      const std::size_t n = std::min(out.size(), sizeof buf);
      std::memcpy(out.data(), buf, n);
      out = out.subspan(n);
    }
  }

  static Output parent(const std::uint8_t left_and_right[64]) {
    Output o{};
    std::memcpy(o.input_cv, kIv, sizeof kIv);
    std::memcpy(o.block, left_and_right, kBlockLen);
    o.block_len = kBlockLen;
    o.counter = 0;
    o.flags = kParent;
    return o;
  }
};

bool blake3_backend_supported(Blake3Backend backend) { return cpu_has(backend); }

Blake3Backend blake3_best_backend() {
  static const Blake3Backend best = usable_backend(Blake3Backend::Avx512);
  return best;
}

Blake3Hasher::Blake3Hasher() : Blake3Hasher(blake3_best_backend()) {}

Blake3Hasher::Blake3Hasher(Blake3Backend backend) : backend_(usable_backend(backend)) { reset_chunk(0); }

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  std::memcpy(chunk_.cv, kIv, sizeof kIv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3Hasher::chunk_update(std::span<const std::uint8_t> data) {
  const auto start_flag = [this] { return chunk_.blocks_compressed == 0 ? kChunkStart : std::uint8_t{0}; };
  while (!data.empty()) {
    // A full block is compressed only once more input shows it is not the chunk's last.
    if (chunk_.block_len == kBlockLen) {
      compress_in_place(chunk_.cv, chunk_.block, kBlockLen, chunk_.counter, start_flag());
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    if (chunk_.block_len == 0) {
      while (data.size() > kBlockLen) {
        compress_in_place(chunk_.cv, data.data(), kBlockLen, chunk_.counter, start_flag());
        ++chunk_.blocks_compressed;
        data = data.subspan(kBlockLen);
      }
    }
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

Blake3Hasher::Output Blake3Hasher::chunk_output() const {
  Output o{};
  std::memcpy(o.input_cv, chunk_.cv, sizeof o.input_cv);
  // Bytes past block_len may be left over from an earlier block; the last block is zero-padded.
  std::memcpy(o.block, chunk_.block, chunk_.block_len);
  o.block_len = chunk_.block_len;
  o.counter = chunk_.counter;
  o.flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  return o;
}

// Hashes `chunks` (a power of two, at least 2) whole chunks to the chaining values of
// the subtree's two halves, `out` = left || right. The subtree's own parent is left to
// the stack, since this subtree may turn out to be the root.
void Blake3Hasher::hash_subtree(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                                std::uint8_t out[64]) const {
  assert(chunks >= 2 && chunks <= kMaxSubtreeChunks && std::has_single_bit(chunks));
  const HashManyFn kernel = kernel_of(backend_);
  alignas(64) std::uint8_t cvs[kMaxSubtreeChunks * 32];
  alignas(64) std::uint8_t parents[kMaxSubtreeChunks / 2 * 32];
  kernel(HashMany{input, chunks, kChunkLen, kChunkLen / kBlockLen, kIv, counter, true, 0, kChunkStart, kChunkEnd,
                  cvs});
  // One tree level at a time: each pair of values (64 adjacent bytes) is one parent block.
  for (std::size_t n = chunks; n > 2; n /= 2) {
    kernel(HashMany{cvs, n / 2, 64, 1, kIv, 0, false, kParent, 0, 0, parents});
    std::memcpy(cvs, parents, n / 2 * 32);
  }
  std::memcpy(out, cvs, 64);
}

// The stack holds the chaining values of complete subtrees, left to right. Subtrees are
// pushed without merging (one of them might be the root); once `total_chunks` chunks are
// known to be followed by more input, their canonical tree has one subtree per set bit of
// `total_chunks`, so merge the newest pairs down to that count.
void Blake3Hasher::merge_stack(std::uint64_t total_chunks) {
  const auto target = static_cast<std::size_t>(std::popcount(total_chunks));
  while (stack_len_ > target) {
    std::uint8_t* pair = stack_ + (stack_len_ - 2) * 32;
    Output::parent(pair).chaining_value(pair);
    --stack_len_;
  }
}

void Blake3Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) {
  merge_stack(chunk_counter);
  assert(stack_len_ < kMaxStackDepth);
  std::memcpy(stack_ + stack_len_ * 32, cv, 32);
  ++stack_len_;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  // Top up a chunk begun by an earlier call; it is finished only when more input follows.
  if (chunk_.len() > 0) {
    const std::size_t take = std::min(kChunkLen - chunk_.len(), data.size());
    chunk_update(data.first(take));
    data = data.subspan(take);
    if (data.empty()) return *this;
    std::uint8_t cv[32];
    chunk_output().chaining_value(cv);
    push_cv(cv, chunk_.counter);
    reset_chunk(chunk_.counter + 1);
  }

  // Whole subtrees straight from the input, while more than one chunk remains: the
  // largest power of two that fits and that starts at a multiple of its own size.
  while (data.size() > kChunkLen) {
    std::size_t chunks = std::min(std::bit_floor(data.size()) / kChunkLen, kMaxSubtreeChunks);
    while ((chunk_.counter & (chunks - 1)) != 0) chunks /= 2;
    if (chunks == 1) {
      // More input follows this chunk, so it is not the root.
      std::uint8_t cv[32];
      kernel_of(Blake3Backend::Portable)(
          HashMany{data.data(), 1, kChunkLen, kChunkLen / kBlockLen, kIv, chunk_.counter, true, 0, kChunkStart,
                   kChunkEnd, cv});
      push_cv(cv, chunk_.counter);
    } else {
      std::uint8_t halves[64];
      hash_subtree(data.data(), chunks, chunk_.counter, halves);
      push_cv(halves, chunk_.counter);
      push_cv(halves + 32, chunk_.counter + chunks / 2);
    }
    chunk_.counter += chunks;
    data = data.subspan(chunks * kChunkLen);
  }

  // The last 1 to 1024 bytes start a chunk that may be the final one. Everything on the
  // stack now precedes it, so no stack entry can be the root any more.
  if (!data.empty()) {
    chunk_update(data);
    merge_stack(chunk_.counter);
  }
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Blake3Hasher::Output Blake3Hasher::root_output() const {
  // Either the current chunk is the rightmost node, or (input ended on a subtree
  // boundary) the two newest stack entries are the rightmost pair.
  std::size_t remaining = stack_len_;
  Output out{};
  if (chunk_.len() > 0 || stack_len_ == 0) {
    out = chunk_output();
  } else {
    assert(stack_len_ >= 2);
    out = Output::parent(stack_ + (stack_len_ - 2) * 32);
    remaining -= 2;
  }
  while (remaining > 0) {
    --remaining;
    std::uint8_t block[64];
    std::memcpy(block, stack_ + remaining * 32, 32);
    out.chaining_value(block + 32);
    out = Output::parent(block);
  }
  return out;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize(digest);
  return digest;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const { root_output().root_bytes(out); }

Blake3Digest blake3(std::span<const std::uint8_t> data) { return Blake3Hasher().update(data).finalize(); }

Blake3Digest blake3(std::string_view text) { return Blake3Hasher().update(text).finalize(); }

std::string blake3_hex(std::span<const std::uint8_t> data) { return hex_encode(blake3(data)); }

std::string blake3_hex(std::string_view text) { return hex_encode(blake3(text)); }

std::expected<void, std::string> Blake3Hasher::update_from_file(const std::filesystem::path& path, FollowLinks follow) {
  auto file = open_regular_file(path, follow);
  if (!file) return std::unexpected(file.error().reason());
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) break;
    update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return {};
}

}  // namespace kyr::core::security
