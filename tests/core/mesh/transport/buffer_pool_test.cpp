#include "core/mesh/transport/buffer_pool.hpp"

#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"

namespace kyr::core::mesh {
namespace {

TEST(BufferPoolTest, PreallocatesHalfAndBoundsWhatItKeeps) {
  log::ScopedLogCapture capture;
  BufferPool pool;
  EXPECT_EQ(pool.available(), 512u);
  std::vector<BufferPool::Buffer> taken;
  for (int i = 0; i < 512; ++i) taken.push_back(pool.get());
  EXPECT_EQ(capture.sink().count("BufferPool miss - allocating new buffer"), 0u);
  taken.push_back(pool.get());
  EXPECT_EQ(capture.sink().count("BufferPool miss - allocating new buffer"), 1u);
  EXPECT_GE(taken.back().capacity(), BufferPool::kBufferSize);

  for (int i = 0; i < 600; ++i) taken.push_back(BufferPool::Buffer(10, 1));
  for (auto& b : taken) pool.put(std::move(b));
  EXPECT_EQ(pool.available(), 1024u);
  EXPECT_EQ(capture.sink().count("BufferPool full - dropping buffer"), taken.size() - 1024);
  // A returned buffer comes back empty.
  EXPECT_TRUE(pool.get().empty());
}

TEST(BufferPoolTest, HandsOutTheBufferReturnedLast) {
  // Taken and returned one after another, a frame's buffer is the same warm memory each
  // time; the untouched slots behind it are never reached.
  BufferPool pool;
  auto first = pool.get();
  const auto* memory = first.data();
  pool.put(std::move(first));
  for (int i = 0; i < 600; ++i) {
    auto again = pool.get();
    ASSERT_EQ(again.data(), memory) << "round " << i;
    pool.put(std::move(again));
  }
}

TEST(BufferPoolTest, FreesBuffersThatGrewLarge) {
  BufferPool pool;
  const auto before = pool.available();
  BufferPool::Buffer big;
  big.reserve(BufferPool::kMaxKeptCapacity + 1);
  pool.put(std::move(big));
  EXPECT_EQ(pool.available(), before);
  BufferPool::Buffer ok;
  ok.reserve(BufferPool::kMaxKeptCapacity);
  pool.put(std::move(ok));
  EXPECT_EQ(pool.available(), before + 1);
}

}  // namespace
}  // namespace kyr::core::mesh
