#pragma once
// Rewriting of a guest before compilation, for what the engine cannot do itself.
//
// Fuel: a mutable i64 global exported as kFuelExport counts down one unit per guest
// instruction, charged ahead: at function entry with the longest path the function can
// take outside its loops, and at the header of each loop that is branched back to with
// the longest path of one iteration (loops inside it charge themselves). A function
// without calls and such loops that only the module's own calls enter is not charged
// itself; each call to it is charged its longest path. Both checks trap (`unreachable`)
// once the counter is below zero, before the code paid for runs, so a guest never runs
// more instructions than it was given fuel; a path shorter than the longest is charged
// more than it ran. The host sets the counter before a call and reads it after. A
// function with such loops keeps the counter in a local while it runs and stores it at
// calls, returns and exhaustion, so after any other trap the global may read higher than
// what was left.
//
// Growth refusals: every `memory.grow` that fails records the size it asked for, in bytes,
// in the i64 global exported as kGrowRefusedExport, for the host to log after the call.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core::runtime::wasm {

struct WasmBinaryInfo;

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
// change. A module that read_wasm_binary refuses is refused with its reason; the error
// text is the reason only.
ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const GuestRewrite& rewrite);
// The same, for a module whose reading `info` (by read_wasm_binary) succeeded.
ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const WasmBinaryInfo& info,
                                                                 const GuestRewrite& rewrite);
// The same, with the function bodies rewritten on at most `most_threads` threads.
ResultOf<std::vector<std::uint8_t>, std::string> instrument_guest(std::span<const std::uint8_t> bytes,
                                                                 const WasmBinaryInfo& info,
                                                                 const GuestRewrite& rewrite,
                                                                 std::size_t most_threads);

}  // namespace kyr::core::runtime::wasm
