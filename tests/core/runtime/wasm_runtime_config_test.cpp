/*
 * Pins how a JSON runtime section becomes a WasmRuntimeConfig, and which environment entries a
 * guest inherits. Parsing fails only for a missing section or an absent or non-string interface in
 * the cases here; other ill-typed values still yield a config. The environment test needs no
 * parsing: it fills a WasiConfig directly.
 */
#include "core/runtime/wasm/runtime_config.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kyr::core::runtime::wasm {
namespace {

using Json = nlohmann::ordered_json;

// Each inner pair starts with a string, so the JSON library builds an object here, not an array of
// arrays.
Json section(Json wasm) { return Json{{"type", "wasm"}, {"wasm", std::move(wasm)}}; }

TEST(WasmRuntimeSection, Failures) {
  EXPECT_EQ(parse_wasm_runtime_section(Json("text")).error(), "Missing [runtime.wasm] section");
  EXPECT_EQ(parse_wasm_runtime_section(Json{{"type", "wasm"}}).error(), "Missing [runtime.wasm] section");
  EXPECT_EQ(parse_wasm_runtime_section(section(Json::object())).error(), "Missing 'interface' field");
  EXPECT_EQ(parse_wasm_runtime_section(section({{"interface", 3}})).error(), "Missing 'interface' field");
}

TEST(WasmRuntimeSection, DefaultsAndLenientValues) {
  auto only = parse_wasm_runtime_section(section({{"interface", "kyr:demo"}, {"engine", 7}}));
  ASSERT_TRUE(only.has_value());
  // Engine 7 is not a string, so the default engine must survive.
  WasmRuntimeConfig expected;
  expected.interface = "kyr:demo";
  // Settings read from a manifest are a bundle's, checked as such.
  expected.wasi.from_bundle = true;
  EXPECT_EQ(*only, expected);

  auto odd = parse_wasm_runtime_section(section({
      {"interface", "i"},
      {"component_model", "yes"},
      {"limits", {{"memory_pages", 1.5}, {"max_instances", (1ull << 32) + 1}, {"fuel_per_call", 5}}},
      {"wasi", {{"preview", 257}, {"inherit_env", true}, {"preopened_dirs", {"/a", 1, "/b"}}}},
  }));
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->component_model);
  // The fraction 1.5 is dropped, not rounded.
  EXPECT_EQ(odd->limits.memory_pages, 2048u);
  // 2^32 + 1 reduced to 32 bits is 1, just as 257 below reduced to 8 bits is 1.
  EXPECT_EQ(odd->limits.max_instances, 1u);
  EXPECT_EQ(odd->limits.fuel_per_call, 5u);
  EXPECT_EQ(odd->wasi.preview, 1u);
  EXPECT_TRUE(odd->wasi.inherit_env);
  // The number between the two paths is skipped without losing its neighbours.
  EXPECT_EQ(odd->wasi.preopened_dirs, (std::vector<std::string>{"/a", "/b"}));

  auto negative = parse_wasm_runtime_section(section({{"interface", "i"}, {"limits", {{"memory_pages", -1}}}, {"wasi", "x"}}));
  ASSERT_TRUE(negative.has_value());
  // -1 wraps modulo 2^64 to the largest value.
  EXPECT_EQ(negative->limits.memory_pages, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(negative->wasi, expected.wasi);
  auto too_big = parse_wasm_runtime_section(section({{"interface", "i"}, {"limits", {{"fuel_per_call", 1ull << 63}}}}));
  // 2^63 is one past the signed 64-bit maximum, and the limit comes out as 10'000'000.
  EXPECT_EQ(too_big->limits.fuel_per_call, 10'000'000u);
}

TEST(WasmRuntimeSection, InheritedEnvironmentNeverCarriesHostSettings) {
  const char* env[] = {"PATH=/bin", "KYR_ADMIN_TOKEN=secret", "KYR_=x", "LANG=C.UTF-8", "NOEQUALS", nullptr};
  WasiConfig wasi;
  // Inheritance is opt-in: a default WasiConfig passes nothing on.
  EXPECT_TRUE(inherited_environment(wasi, env).empty());
  wasi.inherit_env = true;
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(inherited_environment(wasi, env), (Vars{{"PATH", "/bin"}, {"LANG", "C.UTF-8"}}));
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
