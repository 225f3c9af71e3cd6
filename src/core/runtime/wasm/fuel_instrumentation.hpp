#pragma once
// Rewriting of a guest before compilation, for what the engine cannot do itself.
//
// Fuel: a mutable i64 global exported as kFuelExport is charged, at function entry, at
// loop headers, at the start of each `if`/`else` arm, after each `end` of a block, after
// `br_if`/`br_table` and after each call, with the number of guest instructions up to the
// next such point; at function entry and loop headers the guest traps (`unreachable`)
// once the counter is below zero. The host sets the counter before a call and reads it
// after; the unit is one guest instruction.
//
// Growth refusals: every `memory.grow` that fails records the size it asked for, in bytes,
// in the i64 global exported as kGrowRefusedExport, for the host to log after the call.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core::runtime::wasm {

inline constexpr std::string_view kFuelExport = "__kyr_fuel";
inline constexpr std::string_view kGrowRefusedExport = "__kyr_grow_refused";

struct GuestRewrite {
  bool fuel = false;         // meter fuel
  bool growth_log = false;   // record refused `memory.grow`
  // The counter's value before the host first sets it: what a start function may use
  // while the instance is created.
  std::int64_t initial_fuel = 0;
};

// The rewritten bytes; custom sections other than "name" are dropped, since code offsets
// change. The error text is the reason only.
ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const GuestRewrite& rewrite);

}  // namespace kyr::core::runtime::wasm
