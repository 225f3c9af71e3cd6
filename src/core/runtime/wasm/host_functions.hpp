#pragma once
// The thirteen host functions a guest imports from the module `kyr`, with their exact
// signatures. A host function never traps the guest: every failure is a negative code.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/types/module_id.hpp"

namespace kyr::core::runtime::wasm {

class WasmInstance;

inline constexpr std::string_view kHostModule = "kyr";
inline constexpr std::string_view kHostFunctionsLogTarget = "kyr_core::runtime::wasm::host_functions";

struct HostFunctionSignature {
  std::string_view name;
  unsigned params;  // all i32, one i32 result
};

// In registration order.
inline constexpr std::array<HostFunctionSignature, 13> kHostFunctions = {{
    {"message_send", 4},
    {"message_request", 6},
    {"kv_get", 4},
    {"kv_set", 4},
    {"kv_delete", 2},
    {"log", 3},
    {"asset_resolve", 4},
    {"event_subscribe", 2},
    {"event_publish", 4},
    {"kyr_msg_topic", 2},
    {"kyr_msg_sender", 2},
    {"metrics_record", 2},
    {"health_report", 2},
}};

// Codes shared by the functions.
inline constexpr std::int32_t kCapabilityDenied = -1;

// The health table's component of one instance: every instance keeps its own entry,
// as the other runtimes key theirs.
std::string wasm_health_component(const ModuleId& id);

// Runs host function `index` of kHostFunctions for the calling instance.
std::int32_t call_host_function(WasmInstance& instance, std::size_t index, std::span<const std::int32_t> args);

}  // namespace kyr::core::runtime::wasm
