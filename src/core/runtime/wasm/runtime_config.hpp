#pragma once
// The WebAssembly settings a bundle's manifest carries under `ext.runtime.wasm`.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/wasm/wasi_context.hpp"

namespace kyr::core::runtime::wasm {

// The engine the host embeds, the default of `engine`.
inline constexpr const char* kDefaultEngine = "spidermonkey";

struct WasmLimitsConfig {
  std::uint64_t memory_pages = 2048;
  std::uint32_t max_instances = 1;
  std::uint64_t fuel_per_call = 10'000'000;
  bool operator==(const WasmLimitsConfig&) const = default;
};

struct WasmRuntimeConfig {
  std::string engine = kDefaultEngine;
  std::string interface;
  std::string init_function = "init";
  bool component_model = false;
  WasmLimitsConfig limits;
  WasiConfig wasi;
  bool operator==(const WasmRuntimeConfig&) const = default;
};

// Reads the value found under `ext.runtime`; its WASI settings are marked as a
// bundle's (`from_bundle`). Fails only with "Missing [runtime.wasm] section" or
// "Missing 'interface' field"; a value of the wrong kind elsewhere takes its default.
std::expected<WasmRuntimeConfig, std::string> parse_wasm_runtime_section(const nlohmann::ordered_json& runtime);

}  // namespace kyr::core::runtime::wasm
