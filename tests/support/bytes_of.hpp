#pragma once
// The bytes of a text, for tests that build binary values from literals.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kyr::test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace kyr::test
