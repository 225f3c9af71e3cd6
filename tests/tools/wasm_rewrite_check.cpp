// wasm-rewrite-check FILE...: for valid modules. Our reader may refuse one only for a
// feature the host turns off, and every module it accepts must still compile after the
// host's rewriting, with fuel metering on and off. Prints one line per module that fails
// and exits 1 if any did.
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "core/runtime/wasm/wasm_binary.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"

using namespace kyr::core;
using namespace kyr::core::runtime::wasm;

int main(int argc, char** argv) {
  auto metered = WasmEngine::create(WasmSecurityConfig{.fuel_metering = true});
  auto unmetered = WasmEngine::create(WasmSecurityConfig{.fuel_metering = false});
  if (!metered || !unmetered) {
    std::cerr << "engine: " << (metered ? unmetered.error() : metered.error()).to_string() << "\n";
    return 2;
  }
  int compiled = 0;
  int refused = 0;
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (auto info = read_wasm_binary(bytes); !info) {
      if (info.error().find("support is disabled") == std::string::npos) {
        std::cout << "FAIL " << argv[i] << ": refused: " << info.error() << "\n";
        ++failed;
      } else {
        ++refused;
      }
      continue;
    }
    bool ok = true;
    for (const auto* engine : {&*metered, &*unmetered}) {
      auto result = (*engine)->compile(bytes);
      if (!result) {
        std::cout << "FAIL " << argv[i] << " (fuel " << ((*engine)->fuel_metering() ? "on" : "off")
                  << "): " << result.error().to_string() << "\n";
        ok = false;
      }
    }
    ok ? ++compiled : ++failed;
  }
  std::cout << compiled << " compiled, " << refused << " refused by the reader, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
