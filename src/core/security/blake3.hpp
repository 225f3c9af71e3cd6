#pragma once
// BLAKE3 hashing (the default unkeyed mode), streaming and one-shot.
//
// Long inputs are hashed many chunks at a time with the widest vector unit the CPU
// offers (chosen at run time); every backend gives the same digests.
#include <expected>
#include <filesystem>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/files.hpp"

namespace kyr::core::security {

inline constexpr std::size_t kBlake3DigestLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3DigestLen>;

enum class Blake3Backend { Portable, Sse41, Avx2, Avx512 };

[[nodiscard]] bool blake3_backend_supported(Blake3Backend backend);
// The widest backend this CPU runs.
[[nodiscard]] Blake3Backend blake3_best_backend();

class Blake3Hasher {
 public:
  Blake3Hasher();
  // Uses `backend`, or the widest supported one below it when this CPU lacks it.
  explicit Blake3Hasher(Blake3Backend backend);

  Blake3Hasher& update(std::span<const std::uint8_t> data);
  Blake3Hasher& update(std::string_view text);
  // Streams a whole regular file in 64 KiB reads, never holding it in memory; anything
  // else (a FIFO, a device, a directory) is refused before a read. On failure returns
  // why (FileError::reason).
  [[nodiscard]] std::expected<void, std::string> update_from_file(const std::filesystem::path& path,
                                                                  FollowLinks follow = FollowLinks::Yes);

  // The digest of everything given so far; the hasher may go on taking input.
  [[nodiscard]] Blake3Digest finalize() const;
  // Extendable output of any length; its first 32 bytes are finalize().
  void finalize(std::span<std::uint8_t> out) const;

  [[nodiscard]] Blake3Backend backend() const { return backend_; }

 private:
  // Largest power-of-two subtree hashed in one go from a long input (in chunks).
  static constexpr std::size_t kMaxSubtreeChunks = 256;
  // 2^64 bytes are 2^54 chunks: one entry a tree level, plus one entry that a subtree
  // pushed lazily may leave unmerged.
  static constexpr std::size_t kMaxStackDepth = 55;

  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter = 0;
    std::uint8_t block[64];
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    [[nodiscard]] std::size_t len() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };
  struct Output;

  void reset_chunk(std::uint64_t counter);
  void chunk_update(std::span<const std::uint8_t> data);
  [[nodiscard]] Output chunk_output() const;
  void hash_subtree(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                    std::uint8_t out[64]) const;
  void merge_stack(std::uint64_t total_chunks);
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter);
  [[nodiscard]] Output root_output() const;

  Blake3Backend backend_;
  ChunkState chunk_;
  std::size_t stack_len_ = 0;
  std::uint8_t stack_[kMaxStackDepth * 32];
};

[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> data);
[[nodiscard]] Blake3Digest blake3(std::string_view text);
// The digest as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string blake3_hex(std::span<const std::uint8_t> data);
[[nodiscard]] std::string blake3_hex(std::string_view text);

}  // namespace kyr::core::security
