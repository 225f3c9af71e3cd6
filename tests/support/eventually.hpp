#pragma once
// Polls a condition with a generous deadline: a loaded machine may be slow, and a test
// must not fail for it.
#include <chrono>
#include <functional>
#include <thread>

namespace kyr::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace kyr::test
