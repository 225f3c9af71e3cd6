#pragma once
// Shared by the WebAssembly runtime tests: the built guest fixtures and work on an
// engine thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/runtime/wasm/engine_thread.hpp"

namespace kyr::core::runtime::wasm::testing {

// tests/fixtures/wasm/<name>.wat or .c as built into the build tree.
inline std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(KYR_BINARY_DIR) + "/fixtures/wasm/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `fn` on the engine thread and waits for its result.
template <class F>
auto on_thread(EngineThread& thread, F fn) {
  auto result = thread.run_and_wait(std::move(fn));
  EXPECT_TRUE(result.has_value()) << "engine thread unavailable";
  return std::move(result).value();
}

}  // namespace kyr::core::runtime::wasm::testing
