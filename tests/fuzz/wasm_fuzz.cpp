// libFuzzer target: the guest binary reader and the rewrite over arbitrary bytes. Any
// crash, hang or sanitizer report is a fault; so is a rewrite the reader cannot read back
// with the same signatures plus the host's two globals. (The reader checks less than the
// engine, so the rewrite may still refuse an invalid module the reader let through; the
// engine refuses those too. tests/tools/wasm_rewrite_check.sh covers valid modules.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"

using namespace kyr::core::runtime::wasm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto info = read_wasm_binary(bytes);
  if (!info) return 0;
  (void)clamp_memory_maximum(bytes, 16);
  for (const auto& e : info->exports) {
    if (e.name == kFuelExport || e.name == kGrowRefusedExport) return 0;  // refused by the host, by design
  }
  auto rewritten = instrument_guest(bytes, GuestRewrite{.fuel = true, .growth_log = true, .initial_fuel = 1000});
  if (!rewritten) return 0;
  auto again = read_wasm_binary(*rewritten);
  if (!again) std::abort();
  if (again->imports.size() != info->imports.size()) std::abort();
  if (again->exports.size() != info->exports.size() + 2) std::abort();
  for (std::size_t i = 0; i < info->exports.size(); ++i) {
    if (again->exports[i].name != info->exports[i].name || again->exports[i].type != info->exports[i].type) std::abort();
  }
  return 0;
}
