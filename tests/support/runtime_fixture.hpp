#pragma once
// A started run time for tests of asynchronous code, with `run` to drive one awaitable
// to its end from the test thread.
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"

namespace kyr::core::testing {

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start().has_value()); }

  // T must be default-constructible (wrap other results in std::optional).
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return block_on(runtime_, std::move(work));
  }

  // A few workers, so that coroutines really run in parallel.
  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 8}};
};

}  // namespace kyr::core::testing
