#pragma once
// The two callers of the service-call dispatch, and the few rules on which they differ.
// Everything else (the request structs, the service calls, the error texts) is shared.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "core/event_bus/delivery_guarantee.hpp"

namespace kyr::core::dispatch {

// The answer of a service call: the payload (possibly empty) or the one error text.
using Bytes = std::vector<std::uint8_t>;
using DispatchResult = ResultOf<Bytes, std::string>;
template <class T>
using CallResult = ResultOf<T, std::string>;

enum class DispatchSide : std::uint8_t { Process, Native };

struct SideRules {
  // Target of the "Module log" events.
  std::string_view log_target;
  // Health reports are kept under this prefix and the module's id.
  std::string_view health_source_prefix;
  // Refusal of watch and watch_module without "storage.watch".
  std::string_view watch_refusal;
  // Cap'n Proto registry methods that only the JSON encoding answers (native side);
  // on the process side they are simply unknown.
  bool refuses_json_only_registry_methods;
  DeliveryGuarantee publish_guarantee;
};

inline constexpr std::string_view kWatchCapability = "storage.watch";
inline constexpr std::string_view kWatchRefusal = "Permission denied: storage.watch capability required";
inline constexpr std::string_view kWatchRefusalWithHint =
    "Permission denied: storage.watch capability required. Add to [capabilities] in kyr.tarn:\n"
    "[capabilities]\nstorage.watch = true";

[[nodiscard]] constexpr SideRules side_rules(DispatchSide side) {
  switch (side) {
    case DispatchSide::Process:
      return {"kyr_core::runtime::process::capnp_service_dispatch", "process:", kWatchRefusal, false,
              DeliveryGuarantee::AtLeastOnce};
    case DispatchSide::Native:
      return {"kyr_core::runtime::native::ffi_service_dispatch", "ffi:", kWatchRefusalWithHint, true,
              DeliveryGuarantee::AtMostOnce};
  }
  return {};
}

}  // namespace kyr::core::dispatch
