/*
 * Reads a manifest's runtime value into a WasmRuntimeConfig, with lookups that treat a missing key
 * and a value of the wrong kind alike. The struct starts with its defaults, and text or numbers
 * replace them when a usable value is found. Two things are errors: no `wasm` object, and no
 * `interface` text. The result is marked as a bundle's, which makes the WASI setup refuse absolute
 * directories and those outside the module directory.
 */
#include "core/runtime/wasm/runtime_config.hpp"

#include <limits>
#include <optional>

namespace kyr::core::runtime::wasm {
namespace {

using Json = nlohmann::ordered_json;

// The pointer leads into `object`, so it is good only while that value lives unchanged. Null also
// covers an `object` that is not an object.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool flag(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A number a signed 64-bit integer holds, as its bit pattern; the caller narrows it
// by keeping the low bits.
std::optional<std::uint64_t> integer(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 is accepted and one more counts as absent, so the default stays. A
    // negative number takes the branch below: -1 becomes the pattern with all 64 bits set.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return u;
  }
  if (v->is_number_integer()) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> texts(const Json& object, const char* key) {
  std::vector<std::string> out;
  const Json* v = member(object, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Items of another kind are skipped, so ["a", 1, "b"] gives "a" and "b".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<WasmRuntimeConfig, std::string> parse_wasm_runtime_section(const Json& runtime) {
  const Json* wasm = member(runtime, "wasm");
  if (!wasm || !wasm->is_object()) return std::unexpected("Missing [runtime.wasm] section");
  WasmRuntimeConfig config;
  if (auto engine = text(*wasm, "engine")) config.engine = *engine;
  auto interface = text(*wasm, "interface");
  if (!interface) return std::unexpected("Missing 'interface' field");
  config.interface = *interface;
  if (auto init = text(*wasm, "init_function")) config.init_function = *init;
  config.component_model = flag(*wasm, "component_model");

  // Stands in for a missing or mistyped `limits` or `wasi`, so the lookups below need no null
  // checks. It is static because references are bound to it.
  static const Json empty = Json::object();
  const Json* limits = member(*wasm, "limits");
  const Json& l = limits && limits->is_object() ? *limits : empty;
  if (auto v = integer(l, "memory_pages")) config.limits.memory_pages = *v;
  if (auto v = integer(l, "max_instances")) config.limits.max_instances = static_cast<std::uint32_t>(*v);
  if (auto v = integer(l, "fuel_per_call")) config.limits.fuel_per_call = *v;

  const Json* wasi = member(*wasm, "wasi");
  const Json& w = wasi && wasi->is_object() ? *wasi : empty;
  config.wasi.inherit_stdio = flag(w, "inherit_stdio");
  config.wasi.inherit_env = flag(w, "inherit_env");
  config.wasi.preopened_dirs = texts(w, "preopened_dirs");
  config.wasi.allowed_hosts = texts(w, "allowed_hosts");
  if (auto v = integer(w, "preview")) config.wasi.preview = static_cast<std::uint8_t>(*v);
  // These settings come from a bundle: its directories are held to the bundle.
  config.wasi.from_bundle = true;
  return config;
}

}  // namespace kyr::core::runtime::wasm
