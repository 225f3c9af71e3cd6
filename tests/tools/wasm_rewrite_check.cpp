// wasm-rewrite-check [--write-rewritten DIR] FILE...: for valid modules. Our reader may
// refuse one only for a feature the host turns off, and every module it accepts must
// still compile after the host's rewriting, with fuel metering on and off. With
// --write-rewritten, each accepted module is also written to DIR, rewritten with ample
// starting fuel, for comparing its behaviour with the original's. Prints one line per
// module that fails and exits 1 if any did.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"

using namespace kyr::core;
using namespace kyr::core::runtime::wasm;

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> out_dir;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--write-rewritten") == 0) {
    out_dir = argv[2];
    first = 3;
  }
  auto metered = WasmEngine::create(WasmSecurityConfig{.fuel_metering = true});
  auto unmetered = WasmEngine::create(WasmSecurityConfig{.fuel_metering = false});
  if (!metered || !unmetered) {
    std::cerr << "engine: " << (metered ? unmetered.error() : metered.error()).to_string() << "\n";
    return 2;
  }
  int compiled = 0;
  int refused = 0;
  int failed = 0;
  for (int i = first; i < argc; ++i) {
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
    if (ok && out_dir) {
      // Enough fuel that no generated function runs out.
      auto rewritten = instrument_guest(
          bytes, GuestRewrite{.fuel = true, .growth_log = true, .initial_fuel = std::numeric_limits<std::int64_t>::max() / 2});
      if (!rewritten) {
        std::cout << "FAIL " << argv[i] << ": rewrite: " << rewritten.error() << "\n";
        ok = false;
      } else {
        std::ofstream(*out_dir / std::filesystem::path(argv[i]).filename(), std::ios::binary)
            .write(reinterpret_cast<const char*>(rewritten->data()), static_cast<std::streamsize>(rewritten->size()));
      }
    }
    ok ? ++compiled : ++failed;
  }
  std::cout << compiled << " compiled, " << refused << " refused by the reader, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
